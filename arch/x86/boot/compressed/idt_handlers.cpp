// Filling the boot interrupt table once the image runs in its final place.
#include "arch/x86/boot/compressed/idt.h"

namespace {
void set_boot_gate(unsigned vector, void (*handler)()) {
    // Built whole in a zeroed scratch gate, then copied into the table.
    const idt_gate gate = make_boot_gate(reinterpret_cast<uintptr_t>(handler));
    boot_idt_gates[vector] = gate;
}
}  // namespace

void install_boot_idt_handlers() {
    // The image has moved since load_boot_idt: point the descriptor at this copy's gates.
    boot_idt_descriptor.base = reinterpret_cast<uintptr_t>(boot_idt_gates);
    set_boot_gate(VECTOR_PAGE_FAULT, page_fault_entry_stub);
    set_boot_gate(VECTOR_NMI, nmi_entry_stub);
    cpu_load_idt(&boot_idt_descriptor);
}
