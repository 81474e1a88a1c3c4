/* The demo kernel's layout with its start-up code apart from the code region: in executable
 * pages of a third segment after the data, bounded by _sinittext and _einittext (one page, so
 * that both bounds stay where they are whatever the start-up code's size), and followed by bytes
 * that are not start-up code. The entry is _sinittext (phys_sinittext);
 * phys_einittext names the first byte past the start-up code. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_sinittext)

KERNEL_MAP_BASE = 0xffffffff80000000;

PHDRS
{
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
	init PT_LOAD FLAGS(5);
}

SECTIONS
{
	. = 0xffffffff81000000;
	.text : AT(ADDR(.text) - KERNEL_MAP_BASE) {
		_text = .;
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
	.bss : AT(ADDR(.bss) - KERNEL_MAP_BASE) {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4096);
		_end = .;
	} :data

	. = ALIGN(0x200000);
	.init.text : AT(ADDR(.init.text) - KERNEL_MAP_BASE) {
		_sinittext = .;
		*(.head.text)
		. = ALIGN(0x1000);
		_einittext = .;
		LONG(0xcccccccc)
	} :init

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.note.*) *(.comment) *(.gnu.hash) *(.dynsym)
		*(.dynstr) *(.interp) *(.dynamic)
	}
}

phys_sinittext = _sinittext - KERNEL_MAP_BASE;
phys_einittext = _einittext - KERNEL_MAP_BASE;
