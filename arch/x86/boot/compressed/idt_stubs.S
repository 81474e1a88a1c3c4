/*
 * Entry code of the two boot interrupt gates. Each saves the 15 general registers below the
 * error code word so that the stack pointer addresses a boot_trap_frame, calls its handler with
 * (frame, error code), restores the registers and returns with IRETQ. The page fault comes with
 * the processor's error code; for an NMI the stub pushes a 0 in its place.
 */
	.text
	.code64

.macro SAVE_AND_CALL handler
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi		/* the frame */
	movq	15*8(%rsp), %rsi	/* the error code word above the saved registers */
	/* The handler is compiled code: give it a 16-byte aligned stack and a clear direction
	 * flag. RBX survives the call; the interrupted RFLAGS come back with IRETQ. */
	movq	%rsp, %rbx
	andq	$-16, %rsp
	cld
	call	\handler
	movq	%rbx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp		/* drop the error code */
	iretq
.endm

	.globl	page_fault_entry_stub
	.hidden	page_fault_entry_stub
	.type	page_fault_entry_stub, @function
page_fault_entry_stub:
	SAVE_AND_CALL handle_boot_page_fault
	.size	page_fault_entry_stub, . - page_fault_entry_stub

	.globl	nmi_entry_stub
	.hidden	nmi_entry_stub
	.type	nmi_entry_stub, @function
nmi_entry_stub:
	pushq	$0
	SAVE_AND_CALL count_spurious_nmi
	.size	nmi_entry_stub, . - nmi_entry_stub

	.section .note.GNU-stack, "", @progbits
