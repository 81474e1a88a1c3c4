// A 64-bit absolute reference to a constant one past the kernel mapping area.
	.section .data.modules_base, "aw"
	.globl modules_base_reference
modules_base_reference:
	.quad	modules_base
