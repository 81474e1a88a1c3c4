// Interrupt lines of the stand-in kernel. A device model reports the level of its line; the
// kernel delivers the line's handler whenever the line is asserted and the interrupt state
// allows it: the line is enabled (disable depth 0), local interrupts are enabled, and the
// line's handler is not already running.
#pragma once

#include <functional>

namespace kernel {

constexpr unsigned NR_IRQ_LINES = 16;

// The device behind `irq` reports its level through `level`.
void irq_set_source(unsigned irq, std::function<bool()> level);
void irq_clear_source(unsigned irq);

// Delivers every asserted line whose state allows it. Called when a line's level may have
// risen, when a line is re-enabled, and after each trapped port access.
void irq_deliver_pending();

struct irq_line_stats {
    unsigned delivered;   // handler calls
    unsigned unhandled;   // calls that returned IRQ_UNHANDLED
    unsigned unbalanced;  // enable_irq without a matching disable
    int depth;            // current disable depth
    bool registered;
};
irq_line_stats irq_stats(unsigned irq);

// Forgets every handler, depth and count (between tests).
void irq_lines_reset();

}  // namespace kernel
