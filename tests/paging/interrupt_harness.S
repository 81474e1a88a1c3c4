/*
 * Enters a boot interrupt stub the way the processor would: a 16-byte aligned interrupt frame
 * (ss, rsp, rflags, cs, rip) and, for a page fault, the error code, with every general register
 * loaded from a test's set. The stub's IRETQ lands back here, and the registers as the stub left
 * them are stored for the test to compare. User-mode IRETQ to the same privilege level works, so
 * the stubs' real instructions run.
 *
 * void test_fire_interrupt(const gpr_set* in, gpr_set* out, uint64_t error_code, int has_error)
 * gpr_set: rax rbx rcx rdx rsi rdi rbp r8 ... r15 (8 bytes each). The stub to enter is in
 * test_interrupt_target.
 */
	.text
	.globl	test_fire_interrupt
	.type	test_fire_interrupt, @function
test_fire_interrupt:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi			/* out, found again after IRETQ */
	movq	%rsp, %rax
	andq	$-16, %rsp
	xorl	%r8d, %r8d
	movw	%ss, %r8w
	pushq	%r8
	pushq	%rax
	pushfq
	movw	%cs, %r8w
	pushq	%r8
	leaq	1f(%rip), %r8
	pushq	%r8
	testl	%ecx, %ecx
	jz	2f
	pushq	%rdx
2:
	movq	0(%rdi), %rax
	movq	8(%rdi), %rbx
	movq	16(%rdi), %rcx
	movq	24(%rdi), %rdx
	movq	32(%rdi), %rsi
	movq	48(%rdi), %rbp
	movq	56(%rdi), %r8
	movq	64(%rdi), %r9
	movq	72(%rdi), %r10
	movq	80(%rdi), %r11
	movq	88(%rdi), %r12
	movq	96(%rdi), %r13
	movq	104(%rdi), %r14
	movq	112(%rdi), %r15
	movq	40(%rdi), %rdi
	jmp	*test_interrupt_target(%rip)
1:
	pushq	%rax
	movq	8(%rsp), %rax
	movq	%rbx, 8(%rax)
	movq	%rcx, 16(%rax)
	movq	%rdx, 24(%rax)
	movq	%rsi, 32(%rax)
	movq	%rdi, 40(%rax)
	movq	%rbp, 48(%rax)
	movq	%r8, 56(%rax)
	movq	%r9, 64(%rax)
	movq	%r10, 72(%rax)
	movq	%r11, 80(%rax)
	movq	%r12, 88(%rax)
	movq	%r13, 96(%rax)
	movq	%r14, 104(%rax)
	movq	%r15, 112(%rax)
	popq	%rcx
	movq	%rcx, 0(%rax)
	popq	%rsi
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
	.size	test_fire_interrupt, . - test_fire_interrupt

	.data
	.globl	test_interrupt_target
test_interrupt_target:
	.quad	0

	.section .note.GNU-stack, "", @progbits
