#include "arch/x86/boot/compressed/idt.h"

// Initialised data: limit for 32 gates, base filled in when the table is loaded (the image's
// address is only known at run time).
boot_idt_descriptor_t boot_idt_descriptor = {BOOT_IDT_LIMIT, 0};
// Initialised data, not zero-filled storage: the 64-bit entry loads the table before the image
// has cleared that storage, and from then on the gates must read as not present.
alignas(16) __attribute__((section(".data"))) idt_gate boot_idt_gates[BOOT_IDT_ENTRIES] = {};
uint32_t early_nmi_count;

idt_gate make_boot_gate(uint64_t handler) {
    idt_gate g{};
    g.offset_low = static_cast<uint16_t>(handler);
    g.selector = BOOT_CS64_SELECTOR;
    g.ist = 0;
    g.type_attr = BOOT_GATE_TYPE;
    g.offset_mid = static_cast<uint16_t>(handler >> 16);
    g.offset_high = static_cast<uint32_t>(handler >> 32);
    g.reserved = 0;
    return g;
}

// LIDT takes a linear address; the image runs identity-mapped, so it is the gates' own address.
void load_boot_idt() {
    boot_idt_descriptor.base = reinterpret_cast<uintptr_t>(boot_idt_gates);
    cpu_load_idt(&boot_idt_descriptor);
}

void unload_boot_idt() {
    boot_idt_descriptor.limit = 0;
    boot_idt_descriptor.base = 0;
    cpu_load_idt(&boot_idt_descriptor);
}

void count_spurious_nmi(boot_trap_frame*, uint64_t) { early_nmi_count++; }
