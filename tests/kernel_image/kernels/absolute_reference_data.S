// A 64-bit absolute reference to kernel_end_aligned from data.
	.section .data.absolute_reference, "aw"
	.globl absolute_reference_in_data
absolute_reference_in_data:
	.quad	kernel_end_aligned
