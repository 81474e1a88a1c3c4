/* The demo kernel's layout with its entry in executable pages of a third segment after the data:
 * the EFI stub maps only the code region and the start-up code executable, so on firmware that
 * enforces memory attributes the jump to the entry would fault. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_late_entry)

KERNEL_MAP_BASE = 0xffffffff80000000;

PHDRS
{
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
	late PT_LOAD FLAGS(5);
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
	.bss : AT(ADDR(.bss) - KERNEL_MAP_BASE) {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4096);
		_end = .;
	} :data

	. = ALIGN(0x200000);
	.late.text : AT(ADDR(.late.text) - KERNEL_MAP_BASE) {
		*(.late.text)
	} :late

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.note.*) *(.comment) *(.gnu.hash) *(.dynsym)
		*(.dynstr) *(.interp) *(.dynamic)
	}
}

phys_late_entry = late_entry - KERNEL_MAP_BASE;
