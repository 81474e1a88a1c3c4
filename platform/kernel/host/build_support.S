# Build-support entry points that every module imports: the tracing hook called at each
# function's start, the return and indirect-branch thunks, and the module-record layout marker
# (its CRC is what matters; nobody calls it).
	.text
	.globl __fentry__
	.type __fentry__, @function
__fentry__:
	ret
	.size __fentry__, . - __fentry__

	.globl __x86_return_thunk
	.type __x86_return_thunk, @function
__x86_return_thunk:
	ret
	.size __x86_return_thunk, . - __x86_return_thunk

	.globl __x86_indirect_thunk_rax
	.type __x86_indirect_thunk_rax, @function
__x86_indirect_thunk_rax:
	jmp *%rax
	.size __x86_indirect_thunk_rax, . - __x86_indirect_thunk_rax

	.globl module_layout
	.type module_layout, @function
module_layout:
	ret
	.size module_layout, . - module_layout

	.section .note.GNU-stack,"",@progbits
