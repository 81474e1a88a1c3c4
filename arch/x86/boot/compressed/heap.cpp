#include "arch/x86/boot/compressed/heap.h"

alignas(16) uint8_t heap_area[HEAP_AREA_SIZE];
uint64_t heap_start;
uint64_t heap_end;
uint64_t heap_next;
int32_t heap_live_count;

void* heap_alloc(int32_t size) {
    if (size < 0)
        return nullptr;
    uint64_t base = heap_next ? heap_next : heap_start;
    uint64_t result = (base + 7) & ~uint64_t{7};
    heap_next = result + static_cast<uint32_t>(size);
    // A block may not end exactly at heap_end: the test is >=, so 65,535 bytes fit an empty heap
    // of 65,536 and 65,536 do not.
    if (heap_end && heap_next >= heap_end)
        return nullptr;
    heap_live_count++;
    return reinterpret_cast<void*>(result);
}

void heap_free(void*) {
    if (--heap_live_count == 0)
        heap_next = heap_start;
}
