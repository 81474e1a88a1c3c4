/*
 * 32-bit firmware on a 64-bit processor ("mixed mode").
 *
 * The 32-bit entries switch the processor from the firmware's 32-bit protected mode into long
 * mode on an identity map of the first 4 GiB and run the 64-bit stub from there. Each call into
 * the firmware (call_firmware32) leaves long mode for the call and comes back: the firmware's
 * code runs in 32-bit protected mode without paging, as it expects, and the stub's 64-bit code
 * runs with interrupts disabled (the firmware's 32-bit interrupt table cannot serve long mode).
 *
 * Everything here is position-independent: 32-bit code finds its own run-time address with a
 * call/pop pair and reaches its data relative to it.
 */

#define CR0_PG		0x80000000
#define CR4_PAE		0x00000020
#define MSR_EFER	0xc0000080
#define EFER_LME	0x00000100
#define CPUID_LM_BIT	29
#define EFI_UNSUPPORTED32 0x80000003

/* 64-bit code segment appended to the firmware's descriptor table: base 0, limit 0xfffff pages,
 * present, ring 0, execute/read, L set, D clear. */
#define CODE64_DESC_LO	0x0000ffff
#define CODE64_DESC_HI	0x00af9b00

/* Page-table entry flags: present | writable, and | 2 MiB page for the directory entries. */
#define PTE_PW		0x03
#define PDE_LARGE_PW	0x83
#define PAGE		0x1000
#define LARGE_PAGE	0x200000

	.text

/* ------------------------------------------------------------------------------------------ */
	.code32

/*
 * efi_pe32_start(image_handle, system_table): the IA32 entry point, called by 32-bit firmware
 * with arguments on the stack. Returns EFI_UNSUPPORTED only when the processor has no long mode;
 * otherwise it never returns. The firmware's image loader has zeroed the zero-initialised data.
 */
	.globl efi_pe32_start
	.hidden efi_pe32_start
	.type efi_pe32_start, @function
efi_pe32_start:
	pushl	%ebx			/* CPUID writes EBX, which the IA32 convention preserves */
	movl	$0x80000001, %eax
	cpuid
	popl	%ebx
	btl	$CPUID_LM_BIT, %edx
	jc	1f
	movl	$EFI_UNSUPPORTED32, %eax
	ret
1:	addl	$4, %esp		/* drop the return address: image_handle is on top */
	xorl	%ebx, %ebx		/* no boot_params */
	jmp	efi32_to_64_entry
	.size efi_pe32_start, . - efi_pe32_start

/*
 * efi_handover32_start(image_handle, system_table, boot_params): the 32-bit hand-over entry.
 * The loader need not have cleared the zero-initialised data: clear it here.
 */
	.globl efi_handover32_start
	.hidden efi_handover32_start
	.type efi_handover32_start, @function
efi_handover32_start:
	call	1f
1:	popl	%edx
	leal	(bss_area - 1b)(%edx), %edi
	leal	(page_table_area - 1b)(%edx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	cld
	rep stosl
	addl	$4, %esp		/* drop the return address */
	movl	8(%esp), %ebx		/* boot_params, the third word */
	jmp	efi32_to_64_entry
	.size efi_handover32_start, . - efi_handover32_start

/*
 * efi32_to_64_entry: stack holds image_handle at the top and system_table above it; EBX holds
 * boot_params or 0. Reaches efi_stub_entry in 64-bit mode and never returns.
 */
	.globl efi32_to_64_entry
	.hidden efi32_to_64_entry
	.type efi32_to_64_entry, @function
efi32_to_64_entry:
	movl	%esp, %esi		/* where image_handle and system_table lie */
	call	1f
1:	popl	%ebp			/* run-time address of 1b: the base for all data below */

	/* The firmware's descriptor table: size = limit + 1, cut to whole descriptors. */
	subl	$8, %esp
	sgdtl	(%esp)
	movzwl	(%esp), %ecx
	incl	%ecx
	andl	$~7, %ecx
	movl	2(%esp), %eax		/* the firmware table's base */
	addl	$8, %esp

	/* Room for the copy and one more descriptor, 16-byte aligned, on the firmware's stack;
	 * the copy lives as long as the stub. */
	movl	%esp, %edi
	subl	%ecx, %edi
	subl	$8, %edi
	andl	$~15, %edi
	movl	%edi, %esp
	pushl	%esi			/* [esp+4]: where the arguments lie */
	pushl	%ecx			/* [esp]:   size, the new descriptor's selector */
	movl	%eax, %esi
	cld
	rep movsb			/* EDI ends at the copy's end */
	movl	$CODE64_DESC_LO, (%edi)
	movl	$CODE64_DESC_HI, 4(%edi)
	movl	(%esp), %ecx
	subl	%ecx, %edi		/* the copy's start */
	addl	$7, %ecx		/* new limit: size + 8 - 1 */
	subl	$8, %esp
	movw	%cx, (%esp)
	movl	%edi, 2(%esp)
	lgdtl	(%esp)
	addl	$8, %esp

	/* From here on every firmware call takes the 32-bit form. */
	movb	$0, (firmware_is_64bit - 1b)(%ebp)

	/* The far pointer into firmware32_call_in: absolute offset, the firmware's code segment. */
	leal	(firmware32_far_target - 1b)(%ebp), %eax
	addl	%eax, (%eax)
	movw	%cs, 4(%eax)

	/* Paging off while the identity map is built and CR3 replaced. */
	movl	%cr0, %eax
	andl	$~CR0_PG, %eax
	movl	%eax, %cr0

	/* mixed_mode_page_tables: four directories of 2 MiB pages covering 4 GiB, then the
	 * directory-pointer table, then the top-level table. */
	leal	(mixed_mode_page_tables - 1b)(%ebp), %edi
	pushl	%edi
	movl	$(6 * PAGE / 4), %ecx
	xorl	%eax, %eax
	rep stosl
	popl	%edi
	movl	$PDE_LARGE_PW, %eax
	movl	%edi, %edx
	movl	$2048, %ecx
2:	movl	%eax, (%edx)
	addl	$LARGE_PAGE, %eax
	addl	$8, %edx
	decl	%ecx
	jnz	2b
	leal	PTE_PW(%edi), %eax	/* directory 0 | present, writable */
	movl	%eax, (4 * PAGE + 0)(%edi)
	addl	$PAGE, %eax
	movl	%eax, (4 * PAGE + 8)(%edi)
	addl	$PAGE, %eax
	movl	%eax, (4 * PAGE + 16)(%edi)
	addl	$PAGE, %eax
	movl	%eax, (4 * PAGE + 24)(%edi)
	leal	(4 * PAGE + PTE_PW)(%edi), %eax
	movl	%eax, (5 * PAGE)(%edi)
	leal	(5 * PAGE)(%edi), %eax
	movl	%eax, %cr3

	call	enter_long_mode_paging

	/* Arguments for efi_stub_entry as 32-bit words, read back zero-extended in 64-bit mode. */
	popl	%ecx			/* selector of the 64-bit descriptor */
	popl	%esi			/* where image_handle and system_table lie */
	pushl	%ebx			/* boot_params */
	pushl	4(%esi)			/* system_table */
	pushl	(%esi)			/* image_handle */
	pushl	%ecx
	leal	(efi32_entered_64 - 1b)(%ebp), %eax
	pushl	%eax
	ljmpl	*(%esp)
	.size efi32_to_64_entry, . - efi32_to_64_entry

/*
 * enter_long_mode_paging: from protected mode with paging off and CR3 set, turns on PAE, long
 * mode and paging; returns in compatibility mode with interrupts disabled.
 */
	.type enter_long_mode_paging, @function
enter_long_mode_paging:
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4
	movl	$MSR_EFER, %ecx
	rdmsr
	orl	$EFER_LME, %eax
	wrmsr
	cli
	movl	%cr0, %eax
	orl	$CR0_PG, %eax
	movl	%eax, %cr0
	ret
	.size enter_long_mode_paging, . - enter_long_mode_paging

/*
 * firmware32_call_in: the 32-bit half of call_firmware32, reached by a far call from 64-bit
 * code. EDI = function, ESI, EDX, ECX = w1-w3, EAX = w4, EBX = w5; EBP points at the 64-bit
 * caller's frame, where w6-w8 lie at +24, +32, +40.
 */
	.type firmware32_call_in, @function
firmware32_call_in:
	pushl	40(%ebp)		/* w8 */
	pushl	32(%ebp)		/* w7 */
	pushl	24(%ebp)		/* w6 */
	pushl	%ebx			/* w5 */
	pushl	%eax			/* w4 */
	pushl	%ecx			/* w3 */
	pushl	%edx			/* w2 */
	pushl	%esi			/* w1: on top, as the IA32 convention wants */

	/* Out of long mode: paging off first, then LME. */
	movl	%cr0, %eax
	andl	$~CR0_PG, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	andl	$~EFER_LME, %eax
	wrmsr

	call	*%edi
	movl	%eax, %ebx		/* the 32-bit status */

	call	enter_long_mode_paging	/* CR3 still holds mixed_mode_page_tables */

	addl	$32, %esp		/* the eight argument words */
	movl	%ebx, %eax
	lret
	.size firmware32_call_in, . - firmware32_call_in

/* ------------------------------------------------------------------------------------------ */
	.code64

/* First 64-bit instructions after the switch: the stack holds the far pointer, then
 * image_handle, system_table and boot_params as 32-bit words. */
efi32_entered_64:
	movl	%esp, %esp		/* RSP's upper half is zero: the stack lies below 4 GiB */
	movl	8(%rsp), %edi
	movl	12(%rsp), %esi
	movl	16(%rsp), %edx
	andq	$-16, %rsp
	call	efi_stub_entry
3:	hlt
	jmp	3b

/*
 * call_firmware32(function, w1, ..., w8) -> 32-bit status, from 64-bit code whose stack lies
 * below 4 GiB. System V arguments: EDI function, RSI, RDX, RCX, R8, R9 = w1-w5, stack = w6-w8.
 */
	.globl call_firmware32
	.hidden call_firmware32
	.type call_firmware32, @function
call_firmware32:
	pushq	%rbp
	pushq	%rbx
	movl	%esp, %ebp		/* frame: RBX, RBP, return address, w6, w7, w8 */
	movl	%r8d, %eax		/* w4 */
	movl	%r9d, %ebx		/* w5 */
	lcall	*firmware32_far_target(%rip)
	popq	%rbx
	popq	%rbp
	ret
	.size call_firmware32, . - call_firmware32

/* ------------------------------------------------------------------------------------------ */
	.data
	.balign 8
/* Far pointer {u32 offset, u16 selector}: in the image, the distance from here to
 * firmware32_call_in; efi32_to_64_entry adds its run-time address and the code segment. */
	.globl firmware32_far_target
	.hidden firmware32_far_target
firmware32_far_target:
	.long	firmware32_call_in - .
	.word	0

	.bss
	.balign PAGE
	.globl mixed_mode_page_tables
	.hidden mixed_mode_page_tables
mixed_mode_page_tables:
	.skip	6 * PAGE

	.section .note.GNU-stack, "", @progbits
