// A kernel that refers to no symbol at all, not even %rip-relative: linked with --emit-relocs,
// it still has no relocation sections. A data word keeps its data segment in place.
	.section .head.text, "ax"
	.globl startup_64
startup_64:
1:	hlt
	jmp	1b

	.data
	.quad	0
