/*
 * bios_call(int_no, in, out): issue a BIOS software interrupt with every register taken from
 * a bios_regs record and, when out is not null, store every register after it.
 *
 * Called from C++ with 32-bit stack arguments (calll/retl). The INT instruction's vector byte
 * is patched when it differs; the short jump that follows makes the processor fetch the
 * patched byte.
 */
	.code16
	.text
	.globl	bios_call
	.type	bios_call, @function
bios_call:
	/* Caller's state: EFLAGS, FS, GS and the general registers (40 bytes). */
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	movb	40+4(%esp), %al		/* int_no */
	cmpb	%al, int_instruction+1
	je	1f
	movb	%al, int_instruction+1
	jmp	1f
1:
	/* Copy the in-record (argument at 40 + 4 + 4) to 44 bytes of stack and load from it. */
	subl	$44, %esp
	movl	44+48(%esp), %esi
	movw	%sp, %di
	movw	$11, %cx
	rep movsl
	popal				/* EDI ESI EBP (ESP slot skipped) EBX EDX ECX EAX */
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

int_instruction:
	int	$0x00

	/* The registers after the interrupt form a bios_regs image on the stack. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* out at 44 (image) + 40 (saved) + 4 (return) + 8 (int_no, in). */
	movl	44+40+4+8(%esp), %edi
	andl	%edi, %edi
	jz	2f
	movw	%sp, %si
	movw	$11, %cx
	rep movsl
2:
	addl	$44, %esp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size	bios_call, . - bios_call

	.section .note.GNU-stack, "", @progbits
