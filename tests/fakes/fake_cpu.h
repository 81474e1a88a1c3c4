// Host side of cpu_ops.h: a processor whose answers a test primes. Reads of anything not primed
// (an MSR, an RDRAND value) fail the test; every write is recorded in order.
#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch/x86/boot/cpu_ops.h"

// Thrown by cpu_halt_forever and cpu_halt_loop so that a test sees the processor stop (boot_fatal,
// failed checks).
struct cpu_halted : std::exception {
    const char* what() const noexcept override { return "processor halted"; }
};

struct fake_cpu_state {
    // Leaves not listed answer all zeros, as for a leaf above the processor's maximum.
    std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> cpuid;
    std::map<uint32_t, uint64_t> msrs;
    uint64_t cr0 = 0, cr2 = 0, cr3 = 0, cr4 = 0;
    uint64_t flags = 0x2;
    // Bits of EFLAGS that writes can change (an i386 cannot set AC, a 486 without CPUID cannot
    // set ID).
    uint64_t flags_writable = ~uint64_t(0);
    // Each RDRAND takes the next entry; nullopt is a failed attempt (carry clear).
    std::deque<std::optional<uint64_t>> rdrand;
    uint64_t tsc = 0;
    uint64_t tsc_step = 0;  // added after every RDTSC
    // "wrmsr 0x...=0x...", "cr3=0x...", "cr4=0x...", "cr0=0x...", "flags=0x..."
    std::vector<std::string> writes;
    int halts = 0;
    // Called after every MSR write, so a test can model a register that changes what CPUID
    // reports (a vendor's feature-enable bits).
    std::function<void(uint32_t msr, uint64_t value)> on_wrmsr;
};

extern fake_cpu_state fake_cpu;

// Back to a processor with nothing primed.
void fake_cpu_reset();
// Convenience: prime one CPUID leaf.
void fake_cpu_set_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs regs);
