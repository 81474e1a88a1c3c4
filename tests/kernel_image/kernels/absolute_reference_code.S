// A sign-extended 32-bit absolute reference to kernel_end_aligned from code.
	.text
	.globl absolute_reference_in_code
	.type absolute_reference_in_code, @function
absolute_reference_in_code:
	movq	$kernel_end_aligned, %rax
	ret
