// Entry of the demo kernel proper.
//
// The boot image jumps here in 64-bit mode on its identity map, at the physical address of
// startup_64 (e_entry is physical), with the boot_params address in %rsi and interrupts off.
// It may have moved the kernel to any 2 MiB-aligned physical address and relocated it for any
// 2 MiB-aligned virtual base, so until the kernel runs on its own page tables this code uses only
// %rip-relative addresses (which give physical addresses here) and the two absolute references
// it checks first. The flags as the boot image left them go to kernel_main, which judges the
// interrupt state it was handed: this code disables interrupts first of all.
#include "platform/payload/demo_kernel.h"

#define PTE_PRESENT 0x1
#define PTE_WRITE 0x2
#define PTE_LARGE 0x80
#define TABLE_ENTRY_FLAGS (PTE_PRESENT | PTE_WRITE)
#define LARGE_PAGE_FLAGS (PTE_PRESENT | PTE_WRITE | PTE_LARGE)
#define CR4_LA57 0x1000
#define PAGE_SIZE 4096
#define ENTRIES_PER_TABLE 512
// Index of the kernel mapping area in its page-directory-pointer table:
// (KERNEL_MAP_BASE >> 30) & 511 = 510.
#define KERNEL_PDPT_INDEX 510

	.section .head.text, "ax"
	.code64
	.globl startup_64
	.type startup_64, @function
startup_64:
	pushfq					/* one word on the boot image's stack */
	popq	%r14				/* RFLAGS at entry, kept for kernel_main */
	cli
	cld
	movq	%rsi, %r15			/* boot_params, identity-mapped */
	leaq	_text(%rip), %rbp		/* physical address of the kernel's first byte */

	/* The virtual base the boot image chose reaches the kernel only through relocated
	 * absolute references. Two of them name _text: check that they agree, that the base is
	 * 2 MiB aligned and that the whole kernel fits the kernel mapping area, before trusting
	 * them to build the mapping. */
	movq	kernel_text_pointer(%rip), %rbx	/* 64-bit absolute reference */
	movq	$_text, %rax			/* sign-extended 32-bit absolute reference */
	cmpq	%rax, %rbx
	jne	bad_relocation
	testl	$(KERNEL_ALIGN - 1), %ebx
	jnz	bad_relocation
	testl	$(KERNEL_ALIGN - 1), %ebp
	jnz	bad_relocation
	movq	$KERNEL_MAP_BASE, %rax
	cmpq	%rax, %rbx
	jb	bad_relocation
	leaq	_end(%rip), %r12
	subq	%rbp, %r12			/* bytes the kernel occupies in memory */
	movq	%rbx, %rax
	addq	%r12, %rax
	jc	bad_relocation
	movq	$(KERNEL_MAP_BASE + KERNEL_MAP_SIZE), %rcx
	cmpq	%rcx, %rax
	ja	bad_relocation

	/* The boot image leaves the zero-initialised data as it found it. */
	leaq	__bss_start(%rip), %rdi
	leaq	_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb

	/* Identity map: IDENT_MAP_DIRECTORIES directories of 2 MiB pages from address 0. */
	leaq	ident_pd(%rip), %rdi
	movl	$LARGE_PAGE_FLAGS, %eax
	movl	$(IDENT_MAP_DIRECTORIES * ENTRIES_PER_TABLE), %ecx
1:	movq	%rax, (%rdi)
	addq	$KERNEL_ALIGN, %rax
	addq	$8, %rdi
	decl	%ecx
	jnz	1b
	leaq	ident_pdpt(%rip), %rdi
	leaq	(ident_pd + TABLE_ENTRY_FLAGS)(%rip), %rax
	movl	$IDENT_MAP_DIRECTORIES, %ecx
2:	movq	%rax, (%rdi)
	addq	$PAGE_SIZE, %rax
	addq	$8, %rdi
	decl	%ecx
	jnz	2b

	/* Kernel range: virtual %rbx onwards -> physical %rbp onwards, in 2 MiB pages. The checks
	 * above keep the last index inside the directory. */
	movq	%rbx, %rax
	movq	$KERNEL_MAP_BASE, %rcx
	subq	%rcx, %rax
	shrq	$21, %rax
	leaq	kernel_pd(%rip), %rdi
	leaq	(%rdi,%rax,8), %rdi
	leaq	LARGE_PAGE_FLAGS(%rbp), %rax
	leaq	(KERNEL_ALIGN - 1)(%r12), %rcx
	shrq	$21, %rcx
3:	movq	%rax, (%rdi)
	addq	$KERNEL_ALIGN, %rax
	addq	$8, %rdi
	decq	%rcx
	jnz	3b

	leaq	(kernel_pd + TABLE_ENTRY_FLAGS)(%rip), %rax
	movq	%rax, (kernel_pdpt + KERNEL_PDPT_INDEX * 8)(%rip)
	leaq	(ident_pdpt + TABLE_ENTRY_FLAGS)(%rip), %rax
	movq	%rax, pml4(%rip)
	leaq	(kernel_pdpt + TABLE_ENTRY_FLAGS)(%rip), %rax
	movq	%rax, (pml4 + (ENTRIES_PER_TABLE - 1) * 8)(%rip)

	/* With 5-level paging on, one more level on top; the same fourth-level table serves the
	 * low (identity) and the top (kernel) end of the address space. */
	leaq	pml4(%rip), %rax
	movq	%cr4, %rcx
	testl	$CR4_LA57, %ecx
	jz	4f
	leaq	(pml4 + TABLE_ENTRY_FLAGS)(%rip), %rax
	movq	%rax, pml5(%rip)
	movq	%rax, (pml5 + (ENTRIES_PER_TABLE - 1) * 8)(%rip)
	leaq	pml5(%rip), %rax
4:	movq	%rax, %cr3

	/* Continue at the virtual address: physical label - physical base + checked virtual base. */
	leaq	virtual_start(%rip), %rax
	subq	%rbp, %rax
	addq	%rbx, %rax
	jmp	*%rax

virtual_start:
	leaq	boot_stack_top(%rip), %rsp
	movq	%r15, %rdi
	movq	%r14, %rsi
	call	kernel_main
	jmp	exit_emulator

bad_relocation:
	movb	$DEMO_EXIT_BAD_RELOCATION, %al
exit_emulator:
	outb	%al, $DEMO_EXIT_PORT
5:	hlt
	jmp	5b
	.size startup_64, . - startup_64

	.section .data, "aw"
	.balign 8
kernel_text_pointer:
	.quad	_text

	.section .bss, "aw", @nobits
	.balign PAGE_SIZE
pml5:		.skip PAGE_SIZE
pml4:		.skip PAGE_SIZE
ident_pdpt:	.skip PAGE_SIZE
ident_pd:	.skip IDENT_MAP_DIRECTORIES * PAGE_SIZE
kernel_pdpt:	.skip PAGE_SIZE
kernel_pd:	.skip PAGE_SIZE
boot_stack:	.skip 4 * PAGE_SIZE
boot_stack_top:

	.section .note.GNU-stack, "", @progbits
