/*
 * Implements the processor operations on top of one global, fake_cpu, which tests prime beforehand
 * and inspect afterwards. Writes append a line to its log and then change the state, so later
 * reads see the new value. The halt functions throw cpu_halted, because real ones would not
 * return.
 */
#include "tests/fakes/fake_cpu.h"

#include <gtest/gtest.h>

#include <cstdio>

fake_cpu_state fake_cpu;

void fake_cpu_reset() { fake_cpu = fake_cpu_state{}; }

void fake_cpu_set_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs regs) {
    fake_cpu.cpuid[{leaf, subleaf}] = regs;
}

static std::string hex(uint64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

cpuid_regs cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
    auto it = fake_cpu.cpuid.find({leaf, subleaf});
    if (it == fake_cpu.cpuid.end()) return cpuid_regs{0, 0, 0, 0};
    return it->second;
}

uint64_t cpu_read_msr(uint32_t msr) {
    auto it = fake_cpu.msrs.find(msr);
    if (it == fake_cpu.msrs.end()) {
        // This marks the test as failed without stopping it, so the code under test carries on
        // with 0.
        ADD_FAILURE() << "read of MSR " << hex(msr) << " that the test did not prime";
        return 0;
    }
    return it->second;
}

void cpu_write_msr(uint32_t msr, uint64_t value) {
    fake_cpu.writes.push_back("wrmsr " + hex(msr) + "=" + hex(value));
    fake_cpu.msrs[msr] = value;
    // Runs after the new value is stored, so the hook can read it back or alter CPUID leaves in
    // response.
    if (fake_cpu.on_wrmsr) fake_cpu.on_wrmsr(msr, value);
}

uint64_t cpu_read_cr0() { return fake_cpu.cr0; }
uint64_t cpu_read_cr2() { return fake_cpu.cr2; }
uint64_t cpu_read_cr3() { return fake_cpu.cr3; }
uint64_t cpu_read_cr4() { return fake_cpu.cr4; }

void cpu_write_cr0(uint64_t v) {
    fake_cpu.writes.push_back("cr0=" + hex(v));
    fake_cpu.cr0 = v;
}
void cpu_write_cr3(uint64_t v) {
    fake_cpu.writes.push_back("cr3=" + hex(v));
    fake_cpu.cr3 = v;
}
void cpu_write_cr4(uint64_t v) {
    fake_cpu.writes.push_back("cr4=" + hex(v));
    fake_cpu.cr4 = v;
}

uint64_t cpu_read_flags() { return fake_cpu.flags; }

void cpu_write_flags(uint64_t v) {
    fake_cpu.writes.push_back("flags=" + hex(v));
    // Bits outside the mask keep their old value. With 0x40000 not writable and flags at 0x2,
    // writing 0x40002 leaves 0x2, while the log shows the requested 0x40002.
    fake_cpu.flags = (fake_cpu.flags & ~fake_cpu.flags_writable) | (v & fake_cpu.flags_writable);
}

bool cpu_rdrand(uint64_t* value) {
    if (fake_cpu.rdrand.empty()) {
        ADD_FAILURE() << "RDRAND that the test did not prime";
        *value = 0;
        return false;
    }
    // Copied out before pop_front destroys the entry. A primed nullopt is used up too, and yields
    // false with a value of 0.
    auto next = fake_cpu.rdrand.front();
    fake_cpu.rdrand.pop_front();
    *value = next.value_or(0);
    return next.has_value();
}

uint64_t cpu_rdtsc() {
    // Returns the count from before the step: starting at 100 with a step of 10, calls give 100,
    // then 110.
    uint64_t t = fake_cpu.tsc;
    fake_cpu.tsc += fake_cpu.tsc_step;
    return t;
}

void cpu_halt_forever() {
    fake_cpu.flags &= ~uint64_t{0x200};  // the real one disables interrupts first (cli)
    ++fake_cpu.halts;
    throw cpu_halted{};
}

void cpu_halt_loop() {
    ++fake_cpu.halts;
    throw cpu_halted{};
}
