/* The demo kernel's objects in a common layout the image cannot carry: the start-up code
 * (.head.text) follows the data in one writable and executable segment, on the same page as the
 * end of .data. The EFI stub makes the start-up code's pages read-only, and with them that data. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_startup_64)

KERNEL_MAP_BASE = 0xffffffff80000000;

PHDRS
{
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(7);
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

	. = ALIGN(0x200000);
	.data : AT(ADDR(.data) - KERNEL_MAP_BASE) {
		_data = .;
		*(.data .data.*)
	} :data
	.init.text : AT(ADDR(.init.text) - KERNEL_MAP_BASE) {
		_sinittext = .;
		*(.head.text)
		_einittext = .;
	} :data
	.bss : AT(ADDR(.bss) - KERNEL_MAP_BASE) {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4096);
		_end = .;
	} :data

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.note.*) *(.comment) *(.gnu.hash) *(.dynsym)
		*(.dynstr) *(.interp) *(.dynamic)
	}
}

phys_startup_64 = startup_64 - KERNEL_MAP_BASE;
