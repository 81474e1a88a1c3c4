// An entry point in executable pages placed after the kernel's data.
	.section .late.text, "ax"
	.globl late_entry
	.type late_entry, @function
late_entry:
	jmp	startup_64
	.size late_entry, . - late_entry
