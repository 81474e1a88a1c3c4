// The boot heap as the decompressor sets it up before anything allocates: bounded by its own
// 64 KiB area, nothing handed out, no live block.
#pragma once

#include <cstdint>

#include "arch/x86/boot/compressed/heap.h"

inline void reset_boot_heap() {
    heap_start = reinterpret_cast<uint64_t>(heap_area);
    heap_end = heap_start + HEAP_AREA_SIZE;
    heap_next = 0;
    heap_live_count = 0;
}
