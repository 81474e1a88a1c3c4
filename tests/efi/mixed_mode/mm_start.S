/*
 * A stand-in for 32-bit firmware on a 64-bit processor: started by the emulator as a multiboot
 * kernel (32-bit protected mode, paging off), it loads a descriptor table of five entries and
 * starts the stub with a 32-bit system table, as such firmware would: through the 32-bit
 * hand-over entry, or through the IA32 PE entry when the command line holds "#pe32". Before the
 * call it leaves a marker in the zero-initialised data, which only the hand-over entry clears.
 * When the PE entry returns (a processor without long mode), the stand-in leaves through
 * isa-debug-exit with 0x20 for the expected EFI_UNSUPPORTED, 0x21 for anything else.
 * It also provides the 32-bit firmware functions the test calls.
 */
#define MULTIBOOT_MAGIC	0x1badb002
#define MULTIBOOT_FLAGS	0x00010000	/* load addresses in the header (flat file) */
#define COM1		0x3f8

	.section .multiboot, "a"
	.balign 4
mb_header:
	.long	MULTIBOOT_MAGIC
	.long	MULTIBOOT_FLAGS
	.long	-(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)
	.long	mb_header
	.long	mm_load_start
	.long	mm_load_end
	.long	mm_bss_end
	.long	mm_start

	.text
	.code32
	.globl mm_start
mm_start:
	cli
	movl	$mm_stack_top, %esp
	lgdtl	mm_gdt_desc
	ljmpl	$0x08, $1f
1:	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movl	$0xfeedface, mm_bss_marker
	call	wants_pe32
	testl	%eax, %eax
	jnz	6f
	/* efi_handover32_start(image_handle, system_table, boot_params = 0) */
	movl	$1, mm_entry_kind
	pushl	$0
	pushl	$mm_system_table32
	pushl	$0x1234abcd
	call	efi_handover32_start
	jmp	7f
	/* efi_pe32_start(image_handle, system_table) */
6:	movl	$2, mm_entry_kind
	pushl	$mm_system_table32
	pushl	$0x1234abcd
	call	efi_pe32_start
	addl	$8, %esp
	movw	$0xf4, %dx
	cmpl	$0x80000003, %eax
	movb	$0x20, %al
	je	8f
	movb	$0x21, %al
8:	outb	%al, %dx
7:
	/* Not reached: the stub never returns. */
	movw	$0xf4, %dx
	movb	$0x7e, %al
	outb	%al, %dx
2:	hlt
	jmp	2b

/* EAX = 1 when the multiboot command line (EBX: information, flags bit 2) holds "#pe32". */
wants_pe32:
	xorl	%eax, %eax
	testl	$4, (%ebx)
	jz	2f
	movl	16(%ebx), %ecx
1:	movb	(%ecx), %dl
	testb	%dl, %dl
	jz	2f
	incl	%ecx
	cmpb	$'#', %dl
	jne	1b
	cmpl	$0x32336570, (%ecx)	/* "pe32" */
	jne	1b
	movl	$1, %eax
2:	ret

/* A firmware function of eight parameters: notes them, the paging and long-mode state it runs
 * in, and answers EFI_BUFFER_TOO_SMALL in its 32-bit form. */
	.globl mm_record32
mm_record32:
	movl	%cr0, %eax
	movl	%eax, mm_seen_cr0
	movl	$0xc0000080, %ecx
	rdmsr
	movl	%eax, mm_seen_efer
	xorl	%ecx, %ecx
3:	movl	4(%esp,%ecx,4), %eax
	movl	%eax, mm_words(,%ecx,4)
	incl	%ecx
	cmpl	$8, %ecx
	jne	3b
	incl	mm_record_calls
	movl	$0x80000005, %eax
	ret

/* OutputString(This, Text): each UTF-16 unit's low byte to COM1. */
	.globl mm_output_string32
mm_output_string32:
	pushl	%esi
	movl	12(%esp), %esi
4:	movzwl	(%esi), %eax
	testl	%eax, %eax
	jz	5f
	movw	$COM1, %dx
	outb	%al, %dx
	addl	$2, %esi
	jmp	4b
5:	popl	%esi
	xorl	%eax, %eax
	ret

	.data
	.balign 4
	.globl mm_entry_kind
mm_entry_kind:
	.long	0		/* 1: hand-over entry, 2: PE entry; in initialised data, never cleared */

	.balign 8
/* null, 32-bit code 0x08, data 0x10, two more data descriptors: limit 0x27. */
mm_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff
	.quad	0x00cf92000000ffff
	.quad	0x00cf92000000ffff
	.quad	0x00cf92000000ffff
mm_gdt_end:
mm_gdt_desc:
	.word	mm_gdt_end - mm_gdt - 1
	.long	mm_gdt

	.section .note.GNU-stack, "", @progbits
