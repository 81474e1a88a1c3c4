// Spinning locks and the local interrupt state. A holder of a spinlock must not sleep; the
// stand-in kernel records every violation.
#pragma once

#include "orvex/compiler.h"

// 4 bytes, as in the kernel's records that embed one (the 8390 state has room for exactly that).
struct spinlock_t {
    volatile u32 raw;
};
static_assert(sizeof(spinlock_t) == 4);

inline void spin_lock_init(spinlock_t* lock) { lock->raw = 0; }

// The kernel's operations table; modules reach the local-interrupt entries through it.
struct pv_irq_ops {
    unsigned long (*save_fl)(void);
    void (*irq_disable)(void);
    void (*irq_enable)(void);
};
struct pv_ops_table {
    void* reserved[4];
    pv_irq_ops irq;
};

extern "C" {
extern pv_ops_table pv_ops;

void _raw_spin_lock(spinlock_t* lock);
void _raw_spin_unlock(spinlock_t* lock);
unsigned long _raw_spin_lock_irqsave(spinlock_t* lock);
void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags);
void _raw_spin_lock_irq(spinlock_t* lock);
void _raw_spin_unlock_irq(spinlock_t* lock);
}

inline void spin_lock(spinlock_t* lock) { _raw_spin_lock(lock); }
inline void spin_unlock(spinlock_t* lock) { _raw_spin_unlock(lock); }
#define spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(lock))
inline void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) {
    _raw_spin_unlock_irqrestore(lock, flags);
}
inline void spin_lock_irq(spinlock_t* lock) { _raw_spin_lock_irq(lock); }
inline void spin_unlock_irq(spinlock_t* lock) { _raw_spin_unlock_irq(lock); }

// Each call site of an interrupt entry carries a patch record: a direct call to BUG_func, kept
// out of line, that a kernel rewriting its call sites would replace with the entry's target.
// This kernel keeps the indirect call and never runs the record; the record is why a module
// that switches interrupts imports BUG_func.
#define PV_IRQ_CALL_SITE()                                         \
    asm volatile(".pushsection .altinstr_replacement,\"ax\"\n\t" \
                 "call BUG_func\n\t"                                \
                 ".popsection")

inline void local_irq_disable() {
    pv_ops.irq.irq_disable();
    PV_IRQ_CALL_SITE();
}
inline void local_irq_enable() {
    pv_ops.irq.irq_enable();
    PV_IRQ_CALL_SITE();
}

// Flag word returned by save_fl: the interrupt-enable bit of RFLAGS.
inline constexpr unsigned long X86_EFLAGS_IF = 0x200;
