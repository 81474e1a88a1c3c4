// A zero-extended 32-bit absolute reference to the physical twin of the entry symbol that the
// link script defines (phys_startup_64 = startup_64 - KERNEL_MAP_BASE): GNU ld makes the twin
// absolute, ld.lld relative to startup_64's section.
	.text
	.globl physical_twin_in_code
	.type physical_twin_in_code, @function
physical_twin_in_code:
	movl	$phys_startup_64, %eax
	ret
