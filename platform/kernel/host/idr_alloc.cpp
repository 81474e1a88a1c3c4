// The number allocator (lowest free number first) and its preload.
#include "orvex/idr.h"

#include <cstdint>
#include <map>
#include <set>
#include "platform/kernel/host/device_model.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/kernel_state.h"

namespace kernel {
namespace {

constexpr gfp_t GFP_DIRECT_RECLAIM = 0x400;  // the allocation may sleep to find memory

struct idr_table {
    std::map<int, void*> ids;
};

int g_fail_nth = 0;
int g_fail_error = 0;

// Every allocator that holds a table, so that the tables of an unloaded module can be found.
std::set<idr*>& live_allocators() {
    static std::set<idr*> all;
    return all;
}

idr_table* table_of(idr* table) {
    if (!table->kernel_private) {
        table->kernel_private = new idr_table;
        live_allocators().insert(table);
    }
    return static_cast<idr_table*>(table->kernel_private);
}

}  // namespace

void idr_destroy_within(const void* begin, std::size_t size) {
    const auto lo = reinterpret_cast<std::uintptr_t>(begin);
    auto& all = live_allocators();
    for (auto it = all.begin(); it != all.end();) {
        idr* table = *it;
        if (reinterpret_cast<std::uintptr_t>(table) - lo < size) {
            delete static_cast<idr_table*>(table->kernel_private);
            table->kernel_private = nullptr;
            it = all.erase(it);
        } else {
            ++it;
        }
    }
}

void fail_idr_alloc(int nth, int error) {
    g_fail_nth = nth;
    g_fail_error = error;
}

std::vector<int> idr_ids(const idr* table) {
    std::vector<int> out;
    if (table && table->kernel_private)
        for (const auto& [id, ptr] : static_cast<idr_table*>(table->kernel_private)->ids)
            out.push_back(id);
    return out;
}

}  // namespace kernel

extern "C" {

// Disables preemption until idr_preload_end; the memory it reserves is what lets the next
// allocation run under a spinlock.
void idr_preload(gfp_t gfp) {
    if (gfp & kernel::GFP_DIRECT_RECLAIM) kernel::might_sleep("idr_preload");
    ++__preempt_count;
}

int idr_alloc(idr* table, void* ptr, int start, int end, gfp_t gfp) {
    if (gfp & kernel::GFP_DIRECT_RECLAIM) kernel::might_sleep("idr_alloc");
    if (start < 0) return -EINVAL;
    if (kernel::g_fail_nth > 0 && --kernel::g_fail_nth == 0) {
        kernel::trace_event("idr_alloc -> " + std::to_string(kernel::g_fail_error));
        return kernel::g_fail_error;
    }
    auto& ids = kernel::table_of(table)->ids;
    int id = start;
    for (auto it = ids.lower_bound(start); it != ids.end() && it->first == id; ++it) ++id;
    if (end > 0 && id >= end) return -ENOSPC;
    ids[id] = ptr;
    kernel::trace_event("idr_alloc -> " + std::to_string(id));
    return id;
}

void* idr_remove(idr* table, unsigned long id) {
    auto& ids = kernel::table_of(table)->ids;
    auto it = ids.find(int(id));
    if (it == ids.end()) return nullptr;
    void* ptr = it->second;
    ids.erase(it);
    kernel::trace_event("idr_remove " + std::to_string(id));
    return ptr;
}

}  // extern "C"
