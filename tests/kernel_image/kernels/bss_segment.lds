/* The demo kernel's layout with its zero-initialised data in a LOAD segment of its own, which
 * has no file bytes: ld writes such a segment at a low file offset, below its place, but the
 * image moves nothing for it. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_startup_64)

KERNEL_MAP_BASE = 0xffffffff80000000;

PHDRS
{
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
	bss PT_LOAD FLAGS(6);
}

SECTIONS
{
	. = 0xffffffff81000000;
	.text : AT(ADDR(.text) - KERNEL_MAP_BASE) {
		_text = .;
		_sinittext = .;
		*(.head.text)
		_einittext = .;
		*(.text .text.*)
	} :text
	.rodata : AT(ADDR(.rodata) - KERNEL_MAP_BASE) {
		*(.rodata .rodata.*)
	} :text
	_etext = .;

	. = ALIGN(0x200000);
	.data : AT(ADDR(.data) - KERNEL_MAP_BASE) {
		_data = .;
		*(.data .data.*)
	} :data

	. = ALIGN(0x200000);
	.bss : AT(ADDR(.bss) - KERNEL_MAP_BASE) {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4096);
		_end = .;
	} :bss

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.note.*) *(.comment) *(.gnu.hash) *(.dynsym)
		*(.dynstr) *(.interp) *(.dynamic)
	}
}

phys_startup_64 = startup_64 - KERNEL_MAP_BASE;
