/*
 * Numbers the start-up assembly shares with the C++ side: only #defines, so that .S files can
 * include it. startup_layout_check.cpp checks the boot_params offsets against the structure.
 */
#pragma once

/* boot_params offsets read by the entry code. */
#define BP_SCRATCH_WORD 0x1e4
#define BP_KERNEL_ALIGNMENT 0x230
#define BP_INIT_SIZE 0x260

/* image_gdt selectors. */
#define SEL_CODE32 0x08
#define SEL_CODE64 0x10
#define SEL_DATA 0x18
#define SEL_TSS 0x20
#define IMAGE_GDT_LIMIT 0x2f

/* Output address: at least 16 MiB, a multiple of the kernel alignment, which must be a power of
 * two of at least 2 MiB (one large page); anything else falls back to 16 MiB. */
#define LOWEST_OUTPUT 0x1000000
#define MIN_KERNEL_ALIGNMENT 0x200000
#define DEFAULT_KERNEL_ALIGNMENT 0x1000000

#define STARTUP_STACK_SIZE 0x4000
#define BOOT_PGT_SIZE 0x20000
/* The 32-bit entry's identity map of 0-4 GiB: one top-level page, one third-level page, four
 * directory pages (4 x 512 x 2 MiB). */
#define EARLY_PGT_BYTES 0x6000
#define EARLY_TABLE_FLAGS 0x7    /* present, writable, user */
#define EARLY_LEAF_FLAGS 0x183   /* present, writable, large page, global */
#define LARGE_PAGE_SIZE 0x200000

#define CR0_PG_BIT 31
#define CR4_PAE 0x20
#define CR4_LA57_BIT 12
/* CR4 bits the 64-bit entry keeps: PAE, MCE and LA57. */
#define CR4_KEPT_BITS 0x1060
/* paging, alignment mask, write protect, numeric error, extension type, monitor coprocessor,
 * protection */
#define CR0_LONG_MODE 0x80050033
#define MSR_EFER 0xc0000080
#define EFER_LME_BIT 8

#define LA57_TEMPLATE_SIZE 0xa0
