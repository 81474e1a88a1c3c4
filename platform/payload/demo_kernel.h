// Shared between the demo kernel's entry code (assembly) and its C++ part: only #defines.
//
// The demo kernel is linked like a real kernel proper: virtual addresses in the top 2 GiB, the
// first byte of text at KERNEL_VIRT_TEXT, loaded (physically) at KERNEL_PHYS_BASE unless the
// boot image moves it, which it may do to any 2 MiB-aligned address, while also choosing a
// different virtual base and applying the relocation table to match.
#pragma once

// Start of the 1 GiB kernel mapping area; the kernel's virtual base is measured from here.
#define KERNEL_MAP_BASE 0xffffffff80000000
#define KERNEL_MAP_SIZE 0x40000000
// Physical link address, also the default virtual base (offset from KERNEL_MAP_BASE).
#define KERNEL_PHYS_BASE 0x1000000
#define KERNEL_VIRT_TEXT 0xffffffff81000000
// Segments, physical placement and virtual base all move in 2 MiB steps (one large page).
#define KERNEL_ALIGN 0x200000

// The identity map the kernel builds for itself: 2 MiB pages over the first 64 GiB, enough for
// the boot_params page, the command line, setup_data and firmware tables wherever a loader puts
// them. 64 GiB / 1 GiB per directory page = 64 directory pages (256 KiB of zero-initialised data).
#define IDENT_MAP_DIRECTORIES 64

// Exit values written to the emulator's isa-debug-exit port. The emulator exits with
// (value << 1) | 1, so none of them is 0 (exit status 1 is also the emulator's own failure).
#define DEMO_EXIT_PORT 0xf4
#define DEMO_EXIT_PASS 0x31             /* emulator exit status 99 */
#define DEMO_EXIT_FAIL 0x30             /* 97: a relocated pointer checked by kernel_main is wrong */
#define DEMO_EXIT_BAD_RELOCATION 0x32   /* 101: the entry code found its base pointers wrong */

#ifdef __cplusplus
#include <cstdint>
struct boot_params;

// Entered on the kernel's own page tables at its virtual address, with the physical (and
// identity-mapped) address of boot_params and RFLAGS as the boot image jumped in. Returns the
// exit value.
extern "C" uint8_t kernel_main(boot_params* bp, uint64_t entry_rflags);

// Counts the relocated references that do not hold the address the code is running at.
unsigned count_bad_relocations();

// What the kernel does once it is running: report and choose the exit value. The default only
// turns the check result into an exit value; a fuller report can replace report.cpp.
uint8_t kernel_report(boot_params* bp, unsigned bad_relocations, uint64_t entry_rflags);
#endif
