#include "irq_lines.h"

#include "orvex/irq_lines.h"
#include "orvex/spinlock.h"
#include "kernel_sim.h"
#include "portio_trap.h"

namespace kernel {
namespace {

struct irq_line {
    irq_handler_t handler = nullptr;
    void* dev_id = nullptr;
    const char* name = nullptr;
    int depth = 0;
    bool running = false;
    std::function<bool()> level;
    irq_line_stats stats{};
};

irq_line lines[NR_IRQ_LINES];
bool delivering;

bool local_irqs_enabled() { return !irqs_disabled(current_cpu()); }

// A level-triggered line that stays asserted after its handler said "not mine" would
// interrupt for ever; stop after a bounded number of calls in one round.
constexpr unsigned MAX_CALLS_PER_ROUND = 64;

void deliver(unsigned irq) {
    irq_line& l = lines[irq];
    for (unsigned n = 0; n < MAX_CALLS_PER_ROUND; ++n) {
        if (!l.handler || l.depth > 0 || l.running || !local_irqs_enabled()) return;
        if (!l.level || !l.level()) return;
        l.running = true;
        // Interrupt context: local interrupts stay disabled while the handler runs.
        pv_ops.irq.irq_disable();
        irqreturn_t r = l.handler(static_cast<int>(irq), l.dev_id);
        pv_ops.irq.irq_enable();
        l.running = false;
        ++l.stats.delivered;
        if (r == IRQ_UNHANDLED) {
            ++l.stats.unhandled;
            return;
        }
    }
}

}  // namespace

void irq_set_source(unsigned irq, std::function<bool()> level) {
    if (irq >= NR_IRQ_LINES) return;
    lines[irq].level = std::move(level);
    portio_set_after_access([] { irq_deliver_pending(); });
}

void irq_clear_source(unsigned irq) {
    if (irq < NR_IRQ_LINES) lines[irq].level = nullptr;
}

void irq_deliver_pending() {
    if (delivering) return;  // a handler's own port accesses do not nest deliveries
    delivering = true;
    for (unsigned i = 0; i < NR_IRQ_LINES; ++i) deliver(i);
    delivering = false;
}

irq_line_stats irq_stats(unsigned irq) {
    irq_line_stats s = lines[irq].stats;
    s.depth = lines[irq].depth;
    s.registered = lines[irq].handler != nullptr;
    return s;
}

void irq_lines_reset() {
    for (auto& l : lines) l = irq_line{};
    delivering = false;
}

}  // namespace kernel

using kernel::lines;
using kernel::NR_IRQ_LINES;

extern "C" int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                           const char* name, void* dev_id) {
    (void)flags;
    if (irq >= NR_IRQ_LINES || !handler) return -22;
    if (lines[irq].handler) return -16;  // one handler per line in this kernel
    lines[irq].handler = handler;
    lines[irq].dev_id = dev_id;
    lines[irq].name = name;
    kernel::irq_deliver_pending();
    return 0;
}

extern "C" const void* free_irq(unsigned int irq, void* dev_id) {
    if (irq >= NR_IRQ_LINES || lines[irq].dev_id != dev_id || !lines[irq].handler) return nullptr;
    const char* name = lines[irq].name;
    lines[irq].handler = nullptr;
    lines[irq].dev_id = nullptr;
    lines[irq].name = nullptr;
    return name;
}

extern "C" void disable_irq_nosync(unsigned int irq) {
    if (irq < NR_IRQ_LINES) ++lines[irq].depth;
}

extern "C" void disable_irq(unsigned int irq) {
    // One processor: a handler of this line cannot be running elsewhere, so there is
    // nothing to wait for.
    disable_irq_nosync(irq);
}

extern "C" void enable_irq(unsigned int irq) {
    if (irq >= NR_IRQ_LINES) return;
    if (lines[irq].depth == 0) {
        ++lines[irq].stats.unbalanced;
        return;
    }
    if (--lines[irq].depth == 0) kernel::irq_deliver_pending();
}
