// A 64-bit absolute reference that writes the kernel's link address from an absolute constant.
	.section .data.absolute_link_address, "aw"
	.globl absolute_link_address
absolute_link_address:
	.quad	kbase_phys + 0xffffffff80000000
