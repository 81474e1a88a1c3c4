// Preemption counter: non-zero while the running task must not be switched out.
#pragma once

#include "orvex/compiler.h"

extern "C" {
extern int __preempt_count;
void preempt_count_sub(int val);
void __SCT__preempt_schedule(void);
unsigned int debug_smp_processor_id(void);
}

inline void preempt_enable() {
    preempt_count_sub(1);
    if (__preempt_count == 0) __SCT__preempt_schedule();
}
