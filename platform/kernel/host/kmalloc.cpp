// The kernel allocator: size caches over the host heap, with a record of live allocations so
// that tests see what a module leaves behind.
#include "orvex/slab.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include "platform/kernel/host/device_model.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/kernel_state.h"

struct kmem_cache {
    std::size_t object_size;
};

namespace kernel {
namespace {

constexpr gfp_t GFP_DIRECT_RECLAIM = 0x400;

kmem_cache caches[KMALLOC_SHIFT_HIGH + 1] = {
    {1}, {2}, {4}, {8}, {16}, {32}, {64}, {128}, {256}, {512}, {1024}, {2048}, {4096}, {8192},
};

std::unordered_map<const void*, std::size_t>& live() {
    static std::unordered_map<const void*, std::size_t> m;
    return m;
}

int g_fail_nth = 0;

}  // namespace

void fail_kmalloc(int nth) { g_fail_nth = nth; }
std::size_t kmalloc_live() { return live().size(); }

}  // namespace kernel

extern "C" {

kmem_cache* kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1] = {
    {&kernel::caches[0], &kernel::caches[1], &kernel::caches[2], &kernel::caches[3],
     &kernel::caches[4], &kernel::caches[5], &kernel::caches[6], &kernel::caches[7],
     &kernel::caches[8], &kernel::caches[9], &kernel::caches[10], &kernel::caches[11],
     &kernel::caches[12], &kernel::caches[13]},
};

void* __kmalloc_cache_noprof(kmem_cache* cache, gfp_t flags, std::size_t size) {
    if (flags & kernel::GFP_DIRECT_RECLAIM) kernel::might_sleep("kmalloc");
    if (!cache || size > cache->object_size) {
        kernel::record_fault("kmalloc of " + std::to_string(size) + " bytes from a smaller cache");
        return nullptr;
    }
    if (kernel::g_fail_nth > 0 && --kernel::g_fail_nth == 0) {
        kernel::trace_event("kmalloc " + std::to_string(size) + " -> NULL");
        return nullptr;
    }
    void* p = std::malloc(cache->object_size);
    // Memory that was not asked zeroed is not: a module relying on it shows.
    std::memset(p, (flags & __GFP_ZERO) ? 0 : 0x6b, cache->object_size);
    kernel::live()[p] = size;
    return p;
}

void kfree(const void* p) {
    if (!p) return;
    if (!kernel::live().erase(p)) {
        kernel::record_fault("kfree of memory not allocated: " + kernel::hex_ptr(p));
        return;
    }
    std::free(const_cast<void*>(p));
}

}  // extern "C"
