/* The large test kernel's bulk data, in its initialised data. */
	.section .data.bulk, "aw"
	.balign 4096
	.globl demo_bulk_start, demo_bulk_end
demo_bulk_start:
	.incbin	BULK_FILE
demo_bulk_end:

	.section .note.GNU-stack, "", @progbits
