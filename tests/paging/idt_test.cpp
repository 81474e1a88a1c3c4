// Boot interrupt table: gate layout, the LIDT operands of load and unload, the NMI counter.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/x86/boot/compressed/idt.h"
#include "tests/fakes/fake_cpu.h"

namespace {

std::string lidt(uint16_t limit, uint64_t base) {
    char buf[64];
    snprintf(buf, sizeof buf, "lidt limit=0x%x base=0x%llx", unsigned{limit},
             static_cast<unsigned long long>(base));
    return buf;
}

class BootIdt : public ::testing::Test {
protected:
    void SetUp() override {
        fake_cpu_reset();
        boot_idt_descriptor = {BOOT_IDT_LIMIT, 0};
        memset(boot_idt_gates, 0, sizeof boot_idt_gates);
        early_nmi_count = 0;
    }
};

TEST_F(BootIdt, GateBytesSplitTheHandlerAddress) {
    const idt_gate g = make_boot_gate(0x1122334455667788ull);
    const uint8_t expected[16] = {0x88, 0x77, 0x10, 0x00, 0x00, 0x8f, 0x66, 0x55,
                                  0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(&g, expected, 16), 0);
}

TEST_F(BootIdt, LoadPointsAtTheGatesAndUnloadLeavesAnEmptyTable) {
    load_boot_idt();
    unload_boot_idt();
    const std::vector<std::string> expected = {
        lidt(0x1ff, reinterpret_cast<uint64_t>(boot_idt_gates)), lidt(0, 0)};
    EXPECT_EQ(fake_cpu.writes, expected);
    EXPECT_EQ(boot_idt_descriptor.limit, 0);
    EXPECT_EQ(boot_idt_descriptor.base, 0u);
}

TEST_F(BootIdt, NmiCounterOnlyCounts) {
    boot_trap_frame frame{};
    for (int i = 0; i < 3; i++) count_spurious_nmi(&frame, 0);
    EXPECT_EQ(early_nmi_count, 3u);
    EXPECT_TRUE(fake_cpu.writes.empty());
}

}  // namespace
