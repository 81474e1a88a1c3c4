// The fakes behind the seams behave as the tests of every other unit rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/x86/boot/phys_mem.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/sim_memory.h"

// Writes and reads back simulated physical memory up to its last eight bytes, checks that a reset
// zeroes it and that addresses or pointers outside it throw, and shows that the fake processor
// masks flag writes and turns a halt into an exception.
TEST(SimMemory, PhysicalAddressesRoundTripAndResetClears) {
    const uint64_t addrs[] = {0, 0x1000000, uint64_t(5) << 30, SIM_MEMORY_SIZE - 8};
    for (uint64_t a : addrs) {
        uint64_t v = 0x1122334455667788ull ^ a;
        sim_memory_write(a, &v, sizeof v);
        EXPECT_EQ(*phys_as<uint64_t>(a), v);
        EXPECT_EQ(ptr_to_phys(phys_to_ptr(a)), a);
    }
    sim_memory_reset();
    EXPECT_EQ(*phys_as<uint64_t>(0x1000000), 0u);
}

TEST(SimMemory, AddressesOutsideTheRangeFault) {
    EXPECT_THROW(phys_to_ptr(SIM_MEMORY_SIZE), sim_memory_fault);
    int local = 0;
    EXPECT_THROW(ptr_to_phys(&local), sim_memory_fault);
}

TEST(FakeCpu, FlagsKeepBitsThatCannotChangeAndHaltThrows) {
    fake_cpu_reset();
    fake_cpu.flags_writable = ~(uint64_t(1) << 21);  // the ID bit is stuck
    fake_cpu.flags = 0x2;
    // Bit 18 is writable and sticks; bit 21 keeps its old 0, so writing 0x240002 reads back as
    // 0x40002.
    cpu_write_flags(0x2 | (1u << 21) | (1u << 18));
    EXPECT_EQ(cpu_read_flags(), 0x2u | (1u << 18));
    EXPECT_THROW(cpu_halt_forever(), cpu_halted);
    EXPECT_EQ(fake_cpu.halts, 1);
}
