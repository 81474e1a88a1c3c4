/*
 * Routes the drivers' pin line calls to the attached chip model, translating board line numbers
 * into numbers relative to the attached range.
 */
#include "platform/kernel/host/pin_lines.h"

#include <vector>

#include "orvex/pin_lines.h"

namespace kernel {
namespace {

struct wiring {
    unsigned first;
    unsigned count;
    pin_line_backend* backend;
};

std::vector<wiring>& wires() {
    static std::vector<wiring> w;
    return w;
}

const wiring* find(unsigned line) {
    for (const wiring& w : wires())
        if (line >= w.first && line - w.first < w.count) return &w;
    return nullptr;
}

}  // namespace

void pin_lines_attach(unsigned first, unsigned count, pin_line_backend* backend) {
    // Only the pointer is kept, so the backend must outlive the wiring.
    wires().push_back(wiring{first, count, backend});
}

void pin_lines_reset() { wires().clear(); }

}  // namespace kernel

extern "C" {

void pin_line_set(unsigned int line, int level) {
    if (const auto* w = kernel::find(line)) w->backend->set_level(line - w->first, level);
}

int pin_line_get(unsigned int line) {
    if (const auto* w = kernel::find(line)) return w->backend->get_level(line - w->first);
    return 1;
}

void pin_line_direction(unsigned int line, int input) {
    if (const auto* w = kernel::find(line)) w->backend->set_direction(line - w->first, input);
}

}  // extern "C"
