// Paging-level switch at start-up: decide between 4- and 5-level paging for the kernel proper,
// publish the choice, and switch the processor when its current depth differs.
#pragma once

#include <cstdint>

struct boot_params;

extern "C" {
// The decision, read by placement and the identity map. Initialised data: the image copies
// itself after the switch and clears its zero-filled storage, and these must survive that.
extern uint32_t pgtable_l5_enabled;  // 1 when the kernel uses 5-level paging
extern uint32_t pgdir_shift;         // 39 (4-level) or 48 (5-level)
extern uint32_t ptrs_per_p4d;        // 1 (4-level) or 512 (5-level)
// Physical address of the borrowed 8 KiB of low memory; 0 when no switch took place.
extern uint64_t trampoline_32bit;

// The code template run in low memory to toggle the depth (assembly). Its user copies
// LA57_TRAMPOLINE_SIZE bytes and adds the copy's address to the u32 at the patch offset.
extern const uint8_t la57_trampoline[];
extern const uint16_t la57_trampoline_patch_offset;

void switch_paging_levels(boot_params* bp, void* spare_top_level_page);
}

inline constexpr uint32_t LA57_TRAMPOLINE_SIZE = 0xa0;
inline constexpr uint32_t LA57_TRAMPOLINE_CODE_SIZE = 0x66;
inline constexpr uint64_t TRAMPOLINE_AREA_SIZE = 0x2000;  // table page + code page
inline constexpr uint64_t TRAMPOLINE_CODE_OFFSET = 0x1000;

// Ceiling of the trampoline search: the top of conventional memory below the VGA hole, 636 KiB.
inline constexpr uint64_t TRAMPOLINE_LIMIT_MAX = 0x9f000;
// A base-memory size below 128 KiB is not believed.
inline constexpr uint64_t TRAMPOLINE_LIMIT_MIN = 0x20000;
// BIOS data area words: EBDA segment and base-memory size in KiB.
inline constexpr uint64_t BDA_EBDA_SEGMENT = 0x40e;
inline constexpr uint64_t BDA_BASE_MEMORY_KIB = 0x413;

// True when the kernel should run with 5-level paging: the processor has LA57 and the command
// line does not say "no5lvl" (a page without a command line counts as saying it).
bool want_5level_paging();

// Address of the 8 KiB trampoline area below 1 MiB, from the BIOS data area and the E820 list.
// An e820_count above the list's 128 records counts as 128.
uint64_t find_trampoline_placement(const boot_params* bp);

// The top-level table that gives the other depth, written into `table` (4 KiB): for 4 -> 5 a
// single entry pointing at the current top-level table; for 5 -> 4 a copy of the table entry 0
// of the current top level points at.
void build_switched_top_level(void* table, uint64_t cr3, bool to_5level);

// Image side: calls the copied trampoline at `code` with the new table at `table` (both below
// 4 GiB, identity-mapped). Host tests provide a fake that records the call.
void run_la57_trampoline(uint64_t code, uint64_t table);
