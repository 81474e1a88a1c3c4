/*
 * A small boot loader for the boot tests: started by the emulator as a multiboot kernel, it
 * loads boot-image's protected-mode part at an address of its own choosing and enters it the
 * way a 64-bit loader does (long mode, its own identity map, RSI = boot_params, at
 * image_entry64), or, when asked, the way a 32-bit loader does (paging off, ESI = boot_params,
 * at image_entry32). loader_prepare (C++) builds boot_params and the tables.
 *
 * Options follow the image's name in its module string: "entry32" (enter at image_entry32),
 * "init_size=0x..." and "kernel_alignment=0x..." (values handed over in boot_params in place
 * of the header's), "load=0x..." (load address of the protected-mode image), "la57" (enter
 * image_entry64 with 5-level paging on).
 */
#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003	/* page-aligned modules, memory information */
#define CR0_PE 0x1
#define CR0_PG 0x80000000
#define CR4_PAE 0x20
#define CR4_LA57 0x1000
#define MSR_EFER 0xc0000080
#define EFER_LME 0x100

	.section .multiboot, "a"
	.balign 4
	.long	MULTIBOOT_MAGIC
	.long	MULTIBOOT_FLAGS
	.long	-(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	.text
	.code32
	.globl loader_start
loader_start:
	cli
	cld
	movl	$loader_stack_top, %esp
	pushl	%ebx				/* multiboot information */
	pushl	%eax				/* multiboot magic */
	call	loader_prepare
	addl	$8, %esp
	testl	%eax, %eax
	jz	loader_halt
	cmpl	$2, %eax
	je	enter_32bit

	/* 64-bit road: long mode on our own identity map, then image_entry64. The two addresses
	 * travel in ESI and EDI across the switch. */
	movl	loader_boot_params, %esi
	movl	loader_entry_point, %edi
	lgdt	loader_gdt_descriptor
	movl	%cr4, %ecx
	orl	$CR4_PAE, %ecx
	cmpl	$3, %eax
	jne	1f
	orl	$CR4_LA57, %ecx			/* the depth is fixed when paging comes on */
1:	movl	%ecx, %cr4
	movl	loader_top_table, %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	orl	$EFER_LME, %eax
	wrmsr
	movl	%cr0, %eax
	orl	$(CR0_PG | CR0_PE), %eax
	movl	%eax, %cr0
	ljmp	$0x08, $long_mode

enter_32bit:
	movl	loader_boot_params, %esi
	movl	loader_entry_point, %eax
	jmp	*%eax

	.code64
long_mode:
	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%esi, %esi			/* upper halves are undefined after the switch */
	movl	%edi, %eax
	jmp	*%rax

	.code32
loader_halt:
	hlt
	jmp	loader_halt

	.data
	.balign 8
loader_gdt:
	.quad	0
	.quad	0x00af9a000000ffff		/* 0x08: 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x10: data */
loader_gdt_end:
loader_gdt_descriptor:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.bss
	.balign 16
	.skip	0x4000
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
