// Interrupt lines of devices: handlers, and disabling a line with a nesting depth.
#pragma once

#include "orvex/compiler.h"

enum irqreturn : int {
    IRQ_UNHANDLED = 0,
    IRQ_HANDLED = 1,
};
using irqreturn_t = irqreturn;
using irq_handler_t = irqreturn_t (*)(int irq, void* dev_id);

// Flags of request_irq.
inline constexpr unsigned long IRQF_SHARED = 0x80;

extern "C" {
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                void* dev_id);
const void* free_irq(unsigned int irq, void* dev_id);
// Masks the line; waits for a handler running elsewhere to finish.
void disable_irq(unsigned int irq);
// Masks the line at once, without waiting.
void disable_irq_nosync(unsigned int irq);
// Undoes one disable; the line is live again when every disable has been undone.
void enable_irq(unsigned int irq);
}
