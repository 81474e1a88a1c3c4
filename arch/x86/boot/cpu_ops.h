// The processor operations the boot code needs, behind one seam. The image links the real
// instructions (compressed/cpu_ops_hw.cpp); host tests link a fake that a test primes with the
// answers it expects (tests/fakes/fake_cpu.h).
#pragma once
#include <cstdint>

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

cpuid_regs cpu_cpuid(uint32_t leaf, uint32_t subleaf = 0);

uint64_t cpu_read_msr(uint32_t msr);
void cpu_write_msr(uint32_t msr, uint64_t value);

uint64_t cpu_read_cr0();
uint64_t cpu_read_cr2();
uint64_t cpu_read_cr3();
uint64_t cpu_read_cr4();
void cpu_write_cr0(uint64_t value);
void cpu_write_cr3(uint64_t value);
void cpu_write_cr4(uint64_t value);

uint64_t cpu_read_flags();
void cpu_write_flags(uint64_t value);

// One RDRAND attempt; false when the processor reported no value (carry clear).
bool cpu_rdrand(uint64_t* value);
uint64_t cpu_rdtsc();

// Stops the processor for good (interrupts disabled, halt in a loop).
[[noreturn]] void cpu_halt_forever();
// Stops the processor for good with the interrupt flag as it is: halt in a loop, so an
// interrupt that wakes the processor leads straight back to the halt.
[[noreturn]] void cpu_halt_loop();
