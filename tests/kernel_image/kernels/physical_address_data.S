// A 64-bit absolute reference that writes the kernel's physical link address.
	.section .data.physical_address, "aw"
	.globl physical_address_in_data
physical_address_in_data:
	.quad	_text - 0xffffffff80000000
