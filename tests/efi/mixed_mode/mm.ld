/* The mixed-mode test program: one flat file loaded at 1 MiB by the emulator's multiboot loader.
 * bss_area .. page_table_area is what the 32-bit hand-over entry clears; the stack lies above. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(mm_start)
SECTIONS
{
    . = 0x100000;
    mm_load_start = .;
    .text : { KEEP(*(.multiboot)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    mm_load_end = .;
    .bss : {
        bss_area = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x1000);
        page_table_area = .;
    }
    mm_bss_end = .;
    mm_stack_top = mm_bss_end + 0x8000;
    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.got*) *(.dynamic) *(.dynsym) *(.interp) }
}
