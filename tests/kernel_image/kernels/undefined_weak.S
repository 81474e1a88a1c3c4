// A 64-bit absolute reference to a weak symbol that nothing defines: the linker writes 0.
	.weak	optional_hook
	.section .data.optional_hook, "aw"
	.globl optional_hook_reference
optional_hook_reference:
	.quad	optional_hook
