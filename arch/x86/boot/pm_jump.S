/*
 * jump_to_32bit(entry, boot_params_linear): enter 32-bit protected mode with the setup's
 * descriptor table (already loaded) and jump to entry with ESI = boot_params_linear.
 *
 * The far jump's 32-bit offset is the continuation's offset in the setup segment plus the
 * segment's linear base, patched at run time; the short jump after the patch makes the
 * processor fetch the new bytes.
 */
#include "arch/x86/boot/setup_layout.h"

	.code16
	.text
	.globl	jump_to_32bit
	.type	jump_to_32bit, @function
jump_to_32bit:
	movl	4(%esp), %eax		/* entry */
	movl	8(%esp), %esi		/* boot_params */
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, far_jump_offset
	jmp	1f
1:
	movw	$SETUP_SEL_DATA32, %cx
	movw	$SETUP_SEL_TSS, %di

	movl	%cr0, %edx
	orb	$1, %dl			/* protection enable */
	movl	%edx, %cr0

	.byte	0x66, 0xea		/* ljmpl $SETUP_SEL_CODE32, $far_jump_offset */
far_jump_offset:
	.long	in_protected_mode
	.word	SETUP_SEL_CODE32

	.code32
	.type	in_protected_mode, @function
in_protected_mode:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp		/* the same stack, now addressed linearly */
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax
	.size	jump_to_32bit, . - jump_to_32bit

	.section .note.GNU-stack, "", @progbits
