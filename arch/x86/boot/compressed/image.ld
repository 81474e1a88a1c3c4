/*
 * Link of the protected-mode image. Linked at address 0 so that an address is a distance from
 * _head; the code is position-independent and the link is a PIE so that any absolute address
 * would show up as a run-time relocation, which the image assembler refuses.
 *
 * Memory layout, from _head: entry code (32-bit entry first, 64-bit entry 0x200 further), the
 * payload, the rest of the code and read-only data; then, page aligned, the initialised data
 * (the 64-bit GDT descriptor first); then the zero-filled storage: bss_area (start-up stack
 * first), page_table_area (BOOT_PGT_SIZE bytes), spare_top_level_page (the image's last
 * 4 KiB) and image_end.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(image_entry32)

STARTUP_STACK_SIZE = 0x4000;
BOOT_PGT_SIZE = 0x20000;

PHDRS
{
    image PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0;
    _head = .;
    .head.text : {
        KEEP(*(.head.text))
    } :image
    .rodata.payload : {
        KEEP(*(.rodata.payload))
    } :image
    .text : {
        *(.text .text.*)
    } :image
    .rodata : {
        *(.rodata .rodata.*)
        *(.data.rel.ro .data.rel.ro.*)
    } :image
    .got : { *(.got) *(.got.plt) } :image

    . = ALIGN(0x1000);
    _data = .;
    .data : {
        KEEP(*(.data.startup_gdt))
        *(.data .data.*)
        . = ALIGN(64);
    } :image
    _edata = .;

    /* The zero-filled storage starts right behind the last initialised byte, not at the next
     * page: the file ends there, nothing lies between the two that a loader would have to
     * clear, and the image copy (up to bss_area) moves exactly the file's bytes. Given as an
     * address, the section keeps this start whatever its inputs' alignment; they are aligned
     * inside it. */
    .bss . (NOLOAD) : {
        bss_area = .;
        . += STARTUP_STACK_SIZE;
        startup_stack_top = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x1000);
        page_table_area = .;
        . += BOOT_PGT_SIZE;
        /* The paging-level switch's new top-level table: outside the page-table pool, which
         * the identity map clears and hands out while this table is in use. */
        spare_top_level_page = .;
        . += 0x1000;
    } :image
    image_end = .;

    .rela.dyn : { *(.rela.*) }
    .dynamic : { *(.dynamic) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }

    /DISCARD/ : {
        *(.eh_frame) *(.note.*) *(.comment) *(.interp)
    }
}

ASSERT(image_entry64 == 0x200, "image_entry64 must be 0x200 after _head")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image must not need run-time relocation")
/* The start-up code copies the image up to bss_area and clears bss_area up to page_table_area
 * in 8-byte words, counting them as the length shifted right by 3: an end off an 8-byte
 * boundary would leave up to 7 bytes uncopied or uncleared. Its first 64-bit calls run on
 * startup_stack_top, which calls expect 16-byte aligned; the copy lies a whole number of pages
 * from the link address (init_size and image_end are page multiples), so link-time alignment
 * is run-time alignment. */
ASSERT(ABSOLUTE(bss_area) % 8 == 0, "bss_area must be 8-byte aligned (copy and clear in words)")
ASSERT(ABSOLUTE(page_table_area) % 8 == 0, "page_table_area must be 8-byte aligned")
ASSERT(ABSOLUTE(startup_stack_top) % 16 == 0, "startup_stack_top must be 16-byte aligned")
