/*
 * The protected-mode stand-in that the old-style loader puts at 0x20000: it reports on COM1,
 * one key=value line each, what the setup handed over (registers at entry, the hook's mark,
 * a few boot_params fields), then leaves QEMU through isa-debug-exit with the pass value.
 */
	.code32
	.text
	.globl	_start
_start:
	movl	%eax, entry_eax
	movl	%esp, entry_esp
	orl	%ebx, %ecx
	orl	%edx, %ecx
	orl	%ebp, %ecx
	orl	%edi, %ecx
	movl	%ecx, entry_others
	movl	%esi, entry_esi
	movl	$stack_top, %esp

	movl	$key_eax, %ebx
	movl	entry_eax, %eax
	call	report
	movl	$key_esp, %ebx
	movl	entry_esp, %eax
	call	report
	movl	$key_others, %ebx
	movl	entry_others, %eax
	call	report
	movl	$key_hook, %ebx
	movzbl	0x7e00, %eax
	call	report
	movl	entry_esi, %esi
	movl	$key_cmdline, %ebx
	movl	0x228(%esi), %eax
	call	report
	movl	$key_loadflags, %ebx
	movzbl	0x211(%esi), %eax
	call	report
	movl	$key_mbr, %ebx
	movzbl	0x1ea(%esi), %eax
	call	report
	movl	$key_e820, %ebx
	movzbl	0x1e8(%esi), %eax
	call	report

	movb	$0x31, %al		/* pass: QEMU exits with (0x31 << 1) | 1 = 99 */
	outb	%al, $0xf4
1:	hlt
	jmp	1b

/* Prints the NUL-terminated key at EBX, "=0x", EAX in hexadecimal and a newline; keeps ESI
 * (the boot_params address). */
report:
	pushl	%esi
	pushl	%eax
	movl	%ebx, %esi
2:	lodsb
	testb	%al, %al
	jz	3f
	call	put
	jmp	2b
3:	movb	$'=', %al
	call	put
	movb	$'0', %al
	call	put
	movb	$'x', %al
	call	put
	popl	%edx
	movl	$8, %ecx
4:	roll	$4, %edx
	movl	%edx, %eax
	andl	$0xf, %eax
	movb	digits(%eax), %al
	call	put
	loop	4b
	movb	$'\n', %al
	call	put
	popl	%esi
	ret

put:
	pushl	%edx
	pushl	%eax
	movw	$0x3fd, %dx
5:	inb	%dx, %al
	testb	$0x20, %al
	jz	5b
	popl	%eax
	movw	$0x3f8, %dx
	outb	%al, %dx
	popl	%edx
	ret

digits:		.ascii	"0123456789abcdef"
key_eax:	.asciz	"standin.eax"
key_esp:	.asciz	"standin.esp"
key_others:	.asciz	"standin.other_registers"
key_hook:	.asciz	"standin.hook_mark"
key_cmdline:	.asciz	"standin.cmd_line_ptr"
key_loadflags:	.asciz	"standin.loadflags"
key_mbr:	.asciz	"standin.mbr_signature_count"
key_e820:	.asciz	"standin.e820_count"

	.balign	4
entry_eax:	.long	0
entry_esp:	.long	0
entry_others:	.long	0
entry_esi:	.long	0
	.fill	64, 4, 0
stack_top:
