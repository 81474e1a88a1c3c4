/*
 * Entry of the real-mode setup.
 *
 * The loader jumps to offset 0x200 of the setup segment with DS = that segment. The two bytes
 * there are the `jump` field of boot_header: a short jump over the rest of the header (filled
 * in by the image assembler) to setup_start at 0x26c. setup_start makes the stack, sets CS to
 * the segment, checks that the whole setup was loaded, clears the zero-initialised storage and
 * calls setup_main.
 */
#include "arch/x86/boot/setup_layout.h"

	.code16

	/* Header jump, setup_start and the signature message share one section, so the jump's
	 * displacement is known here and everything the message needs lies in the first sector
	 * behind the header. */
	.section ".setup.entry", "ax"
	.globl	setup_jump
setup_jump:
	.byte	0xeb
	.byte	setup_start - 1f
1:
	/* The rest of boot_header (0x202 up to 0x26c), written by the image assembler. */
	.skip	0x26c - 0x202, 0

	.globl	setup_start
	.type	setup_start, @function
setup_start:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* Stack end: the loader's SP when its SS is our segment; else 1 KiB above the heap end
	 * the loader announced (or above setup_end without a heap), 0 when that wraps. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$setup_end, %dx
	testb	$SETUP_CAN_USE_HEAP, SETUP_HDR_LOADFLAGS
	jz	1f
	movw	SETUP_HDR_HEAP_END_PTR, %dx
1:	addw	$SETUP_STACK_BYTES, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* CS := DS */
	pushw	%ds
	pushw	$4f
	lretw
4:
	/* A setup loaded short of its last sectors stops here. Nothing beyond this section is
	 * used for the message: the console state and the port table live in storage that is
	 * neither loaded nor cleared yet. */
	cmpl	$SETUP_SIGNATURE_VALUE, setup_signature
	jne	no_signature

	/* Clear the zero-initialised storage, in 32-bit stores. */
	movw	$setup_bss_start, %di
	movw	$setup_end, %cx
	subw	%di, %cx
	addw	$3, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl

	calll	setup_main
	jmp	setup_halt

no_signature:
	movw	$signature_message, %si
5:	lodsb
	testb	%al, %al
	jz	setup_halt
	movb	$0x0e, %ah		/* teletype output, page 0, colour 7 */
	movw	$0x0007, %bx
	movw	$1, %cx
	int	$0x10
	jmp	5b

	.globl	setup_halt
	.type	setup_halt, @function
setup_halt:
	hlt
	jmp	setup_halt

signature_message:
	/* Starts with the bell character (7), written in octal for the assembler. */
	.asciz	"\007No setup signature found...\r\n"

	/* The last item of the initialised data: proof that every setup sector was loaded. */
	.section ".setup.signature", "a"
	.globl	setup_signature
setup_signature:
	.long	SETUP_SIGNATURE_VALUE

	/* The heap: offsets in the setup segment, both starting at setup_end (an empty heap). */
	.data
	.balign	4
	.globl	setup_heap_top, setup_heap_end
setup_heap_top:
	.long	setup_end
setup_heap_end:
	.long	setup_end

	.section .note.GNU-stack, "", @progbits
