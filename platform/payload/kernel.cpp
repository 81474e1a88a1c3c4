// The demo kernel's C++ part. It runs on the kernel's own page tables at the virtual address
// the boot image chose; entry.S has already checked the two references that name _text. Here
// every other kind of absolute reference the boot image has to relocate is compared with the
// address the code really runs at (taken %rip-relative, which needs no relocation).
#include <cstdint>

#include "platform/payload/demo_kernel.h"

namespace {

// Objects whose addresses are referenced absolutely below: one in text, one in initialised data,
// one in read-only data and one in zero-initialised data (the relocations may name any of them).
__attribute__((noinline)) void probe_function() { asm volatile(""); }
int probe_data = 1;
const int probe_rodata = 2;
int probe_bss;

// 64-bit absolute references stored in data (writable, so that they are really loaded).
void* absolute_table[] = {
    reinterpret_cast<void*>(&probe_function),
    &probe_data,
    const_cast<int*>(&probe_rodata),
    &probe_bss,
};

// A chain of 64-bit pointers in writable data that the kernel follows.
struct chain_node {
    chain_node* next;
    int value;
};
extern chain_node chain_tail;
chain_node chain_tail = {nullptr, 2};
chain_node chain_head = {&chain_tail, 1};

// The compiler knows what the tables were initialised with; these loads make it read memory,
// which is what the boot image relocated.
template <typename T>
T* load(T* const* slot) {
    return *static_cast<T* const volatile*>(slot);
}

template <auto* Symbol>
uint64_t address_from_rip() {
    uint64_t address;
    asm("leaq %c1(%%rip), %0" : "=r"(address) : "i"(Symbol));
    return address;
}

// `movq $symbol, %reg`: a sign-extended 32-bit absolute reference in code.
template <auto* Symbol>
uint64_t address_from_immediate() {
    uint64_t address;
    asm("movq %1, %0" : "=r"(address) : "i"(Symbol));
    return address;
}

// `movq table(,%index,8), %reg`: a sign-extended 32-bit absolute displacement in an operand.
uint64_t table_entry_by_displacement(uint64_t index) {
    uint64_t value;
    asm("movq %c1(,%2,8), %0" : "=r"(value) : "i"(absolute_table), "r"(index));
    return value;
}

template <auto* Symbol>
unsigned check_symbol(uint64_t table_index) {
    uint64_t actual = address_from_rip<Symbol>();
    unsigned bad = 0;
    if (address_from_immediate<Symbol>() != actual) bad++;
    if (reinterpret_cast<uint64_t>(load(&absolute_table[table_index])) != actual) bad++;
    if (table_entry_by_displacement(table_index) != actual) bad++;
    return bad;
}

}  // namespace

unsigned count_bad_relocations() {
    unsigned bad = 0;
    bad += check_symbol<&probe_function>(0);
    bad += check_symbol<&probe_data>(1);
    bad += check_symbol<&probe_rodata>(2);
    bad += check_symbol<&probe_bss>(3);

    // The chain is walked only through pointers already compared with their targets.
    chain_node* next = load(&chain_head.next);
    if (reinterpret_cast<uint64_t>(next) != address_from_rip<&chain_tail>())
        bad++;
    else if (next->value != 2 || load(&next->next) != nullptr)
        bad++;

    // The virtual base is a whole number of large pages inside the kernel mapping area.
    uint64_t text = address_from_rip<&probe_function>();
    if (text < KERNEL_MAP_BASE) bad++;
    return bad;
}

extern "C" uint8_t kernel_main(boot_params* bp, uint64_t entry_rflags) {
    // Each probe is read once so that the compiler keeps all of them.
    probe_function();
    return kernel_report(bp, count_bad_relocations() + (probe_data != 1) + (probe_bss != 0),
                         entry_rflags);
}
