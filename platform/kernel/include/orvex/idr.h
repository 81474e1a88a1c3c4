// Number allocator: maps the lowest free number to a pointer.
#pragma once

#include "orvex/compiler.h"
#include "orvex/preempt.h"

struct idr {
    void* kernel_private;  // the kernel's table, created on first use
    unsigned int idr_base;
    unsigned int idr_next;
};

#define DEFINE_IDR(name) idr name = {nullptr, 0, 0}

extern "C" {
// Reserves memory for one allocation on this CPU and disables preemption, so that the next
// idr_alloc may run under a spinlock without sleeping. Ends with idr_preload_end.
void idr_preload(gfp_t gfp);
// The lowest free number in [start, end) (end <= 0: no limit), or a negative error number.
int idr_alloc(idr* table, void* ptr, int start, int end, gfp_t gfp);
void* idr_remove(idr* table, unsigned long id);
}

inline void idr_preload_end() {
    (void)debug_smp_processor_id();  // the preload is released on the CPU that took it
    preempt_enable();
}
