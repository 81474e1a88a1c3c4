// The decompressor's heap and placement tables as they stand before a boot's placement: shared
// by the placement tests and the placement fuzz target, which run placement many times in one
// process.
#pragma once
#include <cstdint>
#include <cstring>

#include "arch/x86/boot/compressed/kaslr.h"
#include "arch/x86/boot/compressed/slot_areas.h"
#include "tests/lzma/boot_heap_reset.h"

// Empties the heap, zeroes every placement table and count, and lifts the memory limit back to
// the 4-level one. The paging depth is the caller's.
inline void reset_placement_state() {
    reset_boot_heap();
    std::memset(avoided_ranges, 0, sizeof avoided_ranges);
    std::memset(immovable_regions, 0, sizeof immovable_regions);
    std::memset(slot_areas, 0, sizeof slot_areas);
    memory_limit = MEMORY_LIMIT_4LEVEL;
    gigabyte_page_budget = 0;
    immovable_count = 0;
    slot_area_count = 0;
    slot_total = 0;
    memmap_range_count = 0;
    memmap_overflow = false;
    memmap_exactmap = false;
    memmap_unreadable = false;
    gigabyte_page_size_set = false;
    tmp_cmdline = nullptr;
}
