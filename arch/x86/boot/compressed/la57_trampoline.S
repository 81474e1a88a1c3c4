/*
 * la57_trampoline: code template that toggles the paging depth (4 <-> 5 levels).
 *
 * CR4.LA57 can change only with paging off, which means leaving long mode, so the template is
 * copied into low memory (below 4 GiB, identity-mapped) and called there: it drops into 32-bit
 * compatibility mode, turns paging off, loads the new top-level table, flips LA57 and turns
 * paging back on, then returns to 64-bit mode. The 32-bit part uses no stack and no memory
 * operand, so it runs with paging off at whatever address the copy has.
 *
 * In:  RDI = physical address (below 4 GiB) of the new top-level table.
 * Out: paging depth toggled, CR3 = RDI. Selectors: 0x08 32-bit code, 0x10 64-bit code.
 * The user adds the copy's address to the u32 at la57_trampoline_patch_offset (the far jump's
 * target, which holds an offset inside the template).
 */
#include "arch/x86/boot/compressed/startup_layout.h"

	.section .rodata.la57_trampoline, "a"
	.balign 16
	.globl la57_trampoline
	.hidden la57_trampoline
la57_trampoline:
	.code64
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	/* The 32-bit part cannot keep the upper half of RSP; remember it. */
	movq	%rsp, %rbx
	shrq	$32, %rbx
	pushq	$SEL_CODE32
	leaq	compat_part(%rip), %rax
	pushq	%rax
	lretq

back_in_long_mode:
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	retq

	.code32
compat_part:
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	movl	%edi, %cr3
	/* Long mode stays enabled; set LME only when something cleared it. */
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	jc	1f
	wrmsr
1:	movl	%cr4, %eax
	btcl	$CR4_LA57_BIT, %eax
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	/* EA, 32-bit offset, 16-bit selector: the offset is patched with the copy's address. */
	.byte	0xea
far_jump_target:
	.long	back_in_long_mode - la57_trampoline
	.word	SEL_CODE64
la57_trampoline_code_end:
	.globl la57_trampoline_patch_offset
	.hidden la57_trampoline_patch_offset
la57_trampoline_patch_offset:
	.word	far_jump_target - la57_trampoline
	.org	la57_trampoline + LA57_TEMPLATE_SIZE, 0
	.size	la57_trampoline, LA57_TEMPLATE_SIZE

	.section .note.GNU-stack, "", @progbits
