/* Zero-initialised data far larger than the kernel's file: the kernel clears it at entry,
 * while it still runs on the image's identity map. */
	.section .bss.bulk, "aw", @nobits
	.balign 4096
	.globl demo_big_bss
demo_big_bss:
	.skip	0x4000000

	.section .note.GNU-stack, "", @progbits
