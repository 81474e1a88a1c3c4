// A zero-extended 32-bit absolute reference that writes the kernel's physical link address.
	.text
	.globl physical_address_in_code
	.type physical_address_in_code, @function
physical_address_in_code:
	movl	$(_text - 0xffffffff80000000), %eax
	ret
