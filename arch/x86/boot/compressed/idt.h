// The boot interrupt table: 32 x86-64 gates in the image's data, of which only the page-fault
// gate (vector 14) and the NMI gate (vector 2) are ever filled. Loaded early by the 64-bit entry,
// filled after the image has moved, unloaded just before the kernel proper is entered.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr unsigned BOOT_IDT_ENTRIES = 32;
inline constexpr unsigned VECTOR_NMI = 2;
inline constexpr unsigned VECTOR_PAGE_FAULT = 14;

// Selector of the 64-bit code segment in the image's descriptor table.
inline constexpr uint16_t BOOT_CS64_SELECTOR = 0x10;
// Present, privilege level 0, 64-bit trap gate (type 0xF).
inline constexpr uint8_t GATE_PRESENT = 0x80;
inline constexpr uint8_t GATE_TYPE_TRAP64 = 0x0f;
inline constexpr uint8_t BOOT_GATE_TYPE = GATE_PRESENT | GATE_TYPE_TRAP64;

// The operand of LIDT.
struct [[gnu::packed]] boot_idt_descriptor_t {
    uint16_t limit;
    uint64_t base;
};
static_assert(sizeof(boot_idt_descriptor_t) == 10);
static_assert(offsetof(boot_idt_descriptor_t, base) == 2);

// One gate in the x86-64 interrupt-descriptor format.
struct idt_gate {
    uint16_t offset_low;     // handler bits 0-15
    uint16_t selector;
    uint8_t ist;             // bits 0-2: interrupt-stack-table index
    uint8_t type_attr;
    uint16_t offset_mid;     // handler bits 16-31
    uint32_t offset_high;    // handler bits 32-63
    uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);
static_assert(offsetof(idt_gate, selector) == 2);
static_assert(offsetof(idt_gate, ist) == 4);
static_assert(offsetof(idt_gate, type_attr) == 5);
static_assert(offsetof(idt_gate, offset_mid) == 6);
static_assert(offsetof(idt_gate, offset_high) == 8);
static_assert(offsetof(idt_gate, reserved) == 12);

// 32 gates x 16 bytes - 1.
inline constexpr uint16_t BOOT_IDT_LIMIT = BOOT_IDT_ENTRIES * sizeof(idt_gate) - 1;
static_assert(BOOT_IDT_LIMIT == 0x1ff);

// What both entry stubs build on the stack: the 15 registers they save (lowest address first),
// the error code (the processor's for a page fault, a pushed 0 for an NMI) and the processor's
// interrupt frame.
struct boot_trap_frame {
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    uint64_t error_code;
    uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(boot_trap_frame) == 21 * 8);
static_assert(offsetof(boot_trap_frame, rdi) == 14 * 8);
static_assert(offsetof(boot_trap_frame, error_code) == 15 * 8);
static_assert(offsetof(boot_trap_frame, rip) == 16 * 8);
static_assert(offsetof(boot_trap_frame, ss) == 20 * 8);

extern "C" {
extern boot_idt_descriptor_t boot_idt_descriptor;
extern idt_gate boot_idt_gates[BOOT_IDT_ENTRIES];
extern uint32_t early_nmi_count;

void load_boot_idt();
void install_boot_idt_handlers();
void unload_boot_idt();

// Entry code of gates 14 and 2 (idt_stubs.S).
void page_fault_entry_stub();
void nmi_entry_stub();

// Called by nmi_entry_stub; only counts.
void count_spurious_nmi(boot_trap_frame* frame, uint64_t error_code);
}

// Builds one gate for a handler address as the boot table wants it.
idt_gate make_boot_gate(uint64_t handler);

// The LIDT instruction, behind the CPU seam: idt_lidt_hw.cpp in the image, a recording fake in
// tests/fakes on the host.
void cpu_load_idt(const boot_idt_descriptor_t* descriptor);
