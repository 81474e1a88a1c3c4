/*
 * Link of the real-mode setup.
 *
 * Addresses are offsets in the setup segment, whose offset 0 holds the image's boot sector.
 * The build turns this link into setup.bin: the image's file bytes from offset 0x200 up to
 * 0x5000, the end of the 39 setup sectors (0x4e00 bytes). Contract with the image assembler,
 * which copies setup.bin to file offset 0x200 and then writes its own pieces over it:
 *
 *   0x200 - 0x201   the `jump` field of boot_header: a short jump (0xeb 0x6a) to setup_start
 *   0x202 - 0x26b   the rest of boot_header: zero here, written by the assembler
 *   0x26c - 0x3fff  the setup's code, read-only data and initialised data, with
 *                   setup_signature as the last initialised item (checked below)
 *   0x4000 - 0x4fff zero here, left to the assembler (the .compat list at 0x4000, the version
 *                   text at 0x4500)
 *
 * The zero-initialised storage follows the initialised data directly and reaches over the
 * .compat and version page into memory beyond the loaded sectors; setup_start clears it, so by
 * then whatever the file holds there (the .compat list and version text, which firmware and
 * loaders read before they start the setup) is gone. setup_end follows it and the heap starts
 * there. A loader that sets CAN_USE_HEAP but keeps the header's heap_end_ptr (0x5c00) gets a
 * heap ending at 0x5e00 and a stack from 0x6000 down to 0x5c00, so setup_end must stay at or
 * below 0x5a00: the heap then has 0x400 bytes and the stack never reaches the storage.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_jump)

SETUP_IMAGE_PIECES = 0x4000;

SECTIONS
{
	. = 0x200;
	.entry : { KEEP(*(.setup.entry)) }
	ASSERT(setup_start == 0x26c, "boot_header must end at 0x26c, where setup_start begins")
	.text : { *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : {
		*(.data .data.*)
		/* The signature comes last: a setup loaded short of it is found out. */
		KEEP(*(.setup.signature))
	}
	setup_loaded_end = .;
	ASSERT(setup_loaded_end <= SETUP_IMAGE_PIECES,
	       "the setup does not fit below the .compat list at 0x4000")

	/* No static constructors: nothing would run them. */
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
	ASSERT(SIZEOF(.init_array) == 0, "the setup must not have static constructors")

	. = ALIGN(16);
	.bss (NOLOAD) : {
		setup_bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(16);
	}
	setup_end = .;
	/* setup_start clears the storage with 16-bit offsets, and the stack and heap lie above. */
	ASSERT(setup_end <= 0x5a00, "the setup's storage reaches the stack of a loader that keeps heap_end_ptr")

	/DISCARD/ : {
		*(.note .note.* .comment .eh_frame .eh_frame_hdr)
	}
}
