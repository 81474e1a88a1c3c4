// Kernel memory allocation from size caches.
#pragma once

#include "orvex/compiler.h"

struct kmem_cache;

// Size caches of powers of two from 8 bytes (index 3) to 8 KiB (index 13), per allocation type.
inline constexpr unsigned int KMALLOC_SHIFT_LOW = 3;
inline constexpr unsigned int KMALLOC_SHIFT_HIGH = 13;
inline constexpr unsigned int NR_KMALLOC_TYPES = 4;
inline constexpr unsigned int KMALLOC_NORMAL = 0;

extern "C" {
extern kmem_cache* kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
void* __kmalloc_cache_noprof(kmem_cache* cache, gfp_t flags, std::size_t size);
void kfree(const void* p);
}

// Index of the smallest cache that holds `size` bytes; sizes are known at compile time.
inline constexpr unsigned int kmalloc_index(std::size_t size) {
    unsigned int i = KMALLOC_SHIFT_LOW;
    while ((std::size_t(1) << i) < size) ++i;
    return i;
}

template <std::size_t Size>
inline void* kmalloc_sized(gfp_t flags) {
    static_assert(kmalloc_index(Size) <= KMALLOC_SHIFT_HIGH, "too large for the size caches");
    return __kmalloc_cache_noprof(kmalloc_caches[KMALLOC_NORMAL][kmalloc_index(Size)], flags,
                                  Size);
}

// A zero-filled object of type T.
template <typename T>
inline T* kzalloc_obj(gfp_t flags) {
    return static_cast<T*>(kmalloc_sized<sizeof(T)>(flags | __GFP_ZERO));
}
