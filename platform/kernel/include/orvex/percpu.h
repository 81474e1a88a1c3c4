// Per-CPU data: a per-CPU pointer plus the running processor's offset gives its own copy.
#pragma once

#include "orvex/compiler.h"

inline constexpr unsigned int NR_CPUS = 8;

extern "C" {
extern unsigned long __per_cpu_offset[NR_CPUS];
unsigned int debug_smp_processor_id(void);
// Voluntary reschedule point (may sleep).
void __SCT__cond_resched(void);
}

#define __percpu

template <typename T>
inline T* per_cpu_ptr(T __percpu* p, unsigned int cpu) {
    return reinterpret_cast<T*>(reinterpret_cast<unsigned long>(p) + __per_cpu_offset[cpu]);
}
template <typename T>
inline T* this_cpu_ptr(T __percpu* p) {
    return per_cpu_ptr(p, debug_smp_processor_id());
}
inline void cond_resched() { __SCT__cond_resched(); }
