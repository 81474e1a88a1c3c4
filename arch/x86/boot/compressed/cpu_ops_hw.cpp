// The real instructions behind cpu_ops.h, for the 64-bit image.
#include "arch/x86/boot/cpu_ops.h"

// ECX is loaded for every leaf because some leaves select their data by it; leaves without
// subleaves ignore it.
cpuid_regs cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                 : "a"(leaf), "c"(subleaf));
    return r;
}

uint64_t cpu_read_msr(uint32_t msr) {
    uint32_t lo, hi;
    // RDMSR returns the value split over EDX:EAX even in 64-bit mode, so the halves are joined by
    // hand. An MSR number the CPU does not implement raises a general protection fault.
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (uint64_t(hi) << 32) | lo;
}

void cpu_write_msr(uint32_t msr, uint64_t value) {
    asm volatile("wrmsr" ::"c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}

uint64_t cpu_read_cr0() { uint64_t v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
uint64_t cpu_read_cr2() { uint64_t v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
uint64_t cpu_read_cr3() { uint64_t v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
uint64_t cpu_read_cr4() { uint64_t v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
void cpu_write_cr0(uint64_t v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
// Loading CR3 also drops the non-global TLB entries. The memory clobber makes the compiler finish
// earlier stores, such as page-table entries, before the load.
void cpu_write_cr3(uint64_t v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
void cpu_write_cr4(uint64_t v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }

uint64_t cpu_read_flags() {
    uint64_t f;
    asm volatile("pushfq; popq %0" : "=r"(f));
    return f;
}

void cpu_write_flags(uint64_t f) { asm volatile("pushq %0; popfq" ::"r"(f) : "memory", "cc"); }

// The carry flag reports whether a random number was available. When the result is false, *value
// holds no random data and must not be used.
bool cpu_rdrand(uint64_t* value) {
    bool ok;
    asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
    return ok;
}

uint64_t cpu_rdtsc() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t(hi) << 32) | lo;
}

// With interrupts masked, only events such as an NMI can end the halt, and the loop then halts
// again.
void cpu_halt_forever() {
    for (;;)
        asm volatile("cli; hlt");
}

void cpu_halt_loop() {
    for (;;)
        asm volatile("hlt");
}
