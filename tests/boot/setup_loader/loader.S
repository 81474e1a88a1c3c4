/*
 * A boot-sector loader of the old kind, to start the setup on roads that QEMU's own loader
 * never takes: it loads the image's first 40 sectors to segment 0x9000 (SETUP_SEG) and a small
 * protected-mode stand-in to 0x20000, announces no heap (CAN_USE_HEAP clear), passes the
 * command line through the old protocol (magic 0xa33f and offset 0x7000 in the boot sector),
 * installs a real-mode switch hook, and enters the setup with SS (0) different from DS.
 *
 * Built with WITH_HEAP, it loads the setup to segment 0x8000 and announces a heap ending at
 * 0xfe00 instead: the setup's stack end (0xfe00 + 1 KiB) then wraps to 0 and becomes 0xfffc,
 * the top of the segment, still below the BIOS's extended data area at 0x9fc00.
 *
 * Disk layout: LBA 0 this sector, LBA 1-40 the image's boot sector and setup, LBA 41-42 the
 * stand-in.
 */
#ifdef WITH_HEAP
#define SETUP_SEG 0x8000
#else
#define SETUP_SEG 0x9000
#endif

	.code16
	.text
	.globl	_start
_start:
	cli
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %ss
	movw	$0x7c00, %sp
	sti
	movb	%dl, boot_drive

	movw	$setup_packet, %si
	call	read_sectors
	movw	$standin_packet, %si
	call	read_sectors

	/* Header fields of a loader that knows nothing of heaps or command-line pointers. */
	movw	$SETUP_SEG, %ax
	movw	%ax, %es
	movb	$0xff, %es:0x210		/* type_of_loader */
#ifdef WITH_HEAP
	orb	$0x80, %es:0x211		/* loadflags: CAN_USE_HEAP */
	movw	$0xfe00, %es:0x224		/* heap_end_ptr */
#else
	andb	$0x7f, %es:0x211		/* loadflags: no CAN_USE_HEAP */
#endif
	movl	$0x20000, %es:0x214		/* code32_start */
	movl	$0, %es:0x228			/* cmd_line_ptr */
	movw	$realmode_hook, %es:0x208	/* realmode_swtch = 0000:realmode_hook */
	movw	$0, %es:0x20a
	movw	$0xa33f, %es:0x20		/* old command-line protocol */
	movw	$0x7000, %es:0x22

	movw	$command_line, %si
	movw	$0x7000, %di
	movw	$command_line_end - command_line, %cx
	rep movsb

	movw	$SETUP_SEG, %ax
	movw	%ax, %ds
	movw	%ax, %es
	ljmpw	$SETUP_SEG + 0x20, $0

read_sectors:
	movb	$0x42, %ah
	movb	boot_drive, %dl
	int	$0x13
	jc	stop
	ret

stop:
	hlt
	jmp	stop

/* The switch hook: interrupts and NMI off, as the boot protocol asks, and a mark at 0:0x7e00
 * so that the stand-in can tell it ran. */
realmode_hook:
	cli
	movb	$0x80, %al
	outb	%al, $0x70
	pushw	%ds
	xorw	%ax, %ax
	movw	%ax, %ds
	movb	$0x5a, 0x7e00
	popw	%ds
	lretw

	.balign	4
setup_packet:			/* 40 sectors from LBA 1 to SETUP_SEG:0000 */
	.byte	0x10, 0
	.word	40, 0x0000, SETUP_SEG
	.quad	1
standin_packet:			/* 2 sectors from LBA 41 to 0x2000:0000 */
	.byte	0x10, 0
	.word	2, 0x0000, 0x2000
	.quad	41
boot_drive:
	.byte	0
command_line:
	.asciz	"earlyprintk=serial,ttyS0,115200 debug"
command_line_end:

	.org	510
	.word	0xaa55
