/* Link layout of the demo kernel proper: text at virtual 0xffffffff81000000 with physical
 * address 0x1000000, data in a second LOAD segment on the next 2 MiB boundary, both aligned to
 * 2 MiB so that the boot image can place each with large pages. e_entry is the physical address
 * of startup_64.
 *
 * _sinittext and _einittext bound the start-up code, the kernel's initialisation code, which
 * the EFI stub has the firmware map read-only and executable (the image's build reads them).
 *
 * KERNEL_VIRT_SHIFT (given with --defsym, 0 for the payload) moves the virtual addresses and
 * keeps the physical ones: a kernel linked with a shift is, byte for byte, what the boot image
 * must make of the payload when it relocates it by that much, which the host tests compare. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_startup_64)

KERNEL_MAP_BASE = 0xffffffff80000000;

PHDRS
{
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
}

SECTIONS
{
	. = 0xffffffff81000000 + KERNEL_VIRT_SHIFT;
	.text : AT(ADDR(.text) - KERNEL_MAP_BASE - KERNEL_VIRT_SHIFT) {
		_text = .;
		_sinittext = .;
		*(.head.text)
		_einittext = .;
		*(.text .text.*)
	} :text
	.rodata : AT(ADDR(.rodata) - KERNEL_MAP_BASE - KERNEL_VIRT_SHIFT) {
		*(.rodata .rodata.*)
	} :text
	_etext = .;

	. = ALIGN(0x200000);
	.data : AT(ADDR(.data) - KERNEL_MAP_BASE - KERNEL_VIRT_SHIFT) {
		_data = .;
		*(.data .data.*)
	} :data
	.bss : AT(ADDR(.bss) - KERNEL_MAP_BASE - KERNEL_VIRT_SHIFT) {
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

phys_startup_64 = startup_64 - KERNEL_MAP_BASE - KERNEL_VIRT_SHIFT;
