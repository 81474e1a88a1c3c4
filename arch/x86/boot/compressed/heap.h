// The boot heap: one fixed 64 KiB area handed out by a bump pointer. Blocks carry no header and
// heap_free only counts, so the area is reused from its start once every block is released.
// Callers set heap_start/heap_end before the first allocation.
#pragma once
#include <cstdint>

inline constexpr uint64_t HEAP_AREA_SIZE = 0x10000;

// Zero-initialised storage inside the image; 16-byte aligned so the first block is aligned too.
alignas(16) extern uint8_t heap_area[HEAP_AREA_SIZE];

extern uint64_t heap_start;       // first byte; 0 = bounds not set yet
extern uint64_t heap_end;         // exclusive end; 0 = no limit
extern uint64_t heap_next;        // bump pointer; 0 = nothing handed out yet
extern int32_t heap_live_count;   // blocks not yet released

// Returns an 8-byte aligned block of `size` bytes, or null. A failed request leaves heap_next
// advanced, so every later request fails until all live blocks are released.
void* heap_alloc(int32_t size);
// Releases one block (its address is not looked at).
void heap_free(void* block);
