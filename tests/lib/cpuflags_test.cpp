/*
 * Exercises the processor feature record against fake CPUID, CR0 and x87 units. A probe takes bit
 * 0 of word 0 from the x87 test, then lets CPUID leaves 1, 7 and 0x80000001 fill the family, model
 * and feature words as far as the reported maximum leaves allow. cpu_has_feature probes if the
 * record is not yet marked as probed and then answers from its bits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/x86/boot/compressed/cpuflags.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_x87.h"

namespace {

class CpuProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_cpu_reset();
        fake_x87_reset();
        // Clearing probed makes the next query probe again; without it, loops that call SetUp
        // between queries would keep reading the first case's record.
        cpu_capabilities = {};
    }
};

struct probe_case {
    const char *name;
    bool x87;
    uint32_t max_leaf;
    // Registers in the order EAX, EBX, ECX, EDX. EDX of leaf 1 becomes word 0 and its ECX word 4;
    // for ext1 they become words 1 and 6.
    cpuid_regs leaf1;
    uint32_t leaf7_ecx;
    uint32_t ext_max;
    cpuid_regs ext1;
    // expected
    int family, model;
    uint32_t word0, word1, word4, word6, word16;
};

TEST_F(CpuProbeTest, FillsTheRecordFromX87AndCpuid)
{
    // Signature 0x000906ea has family 6, model 0xe and extended model 9, giving 0x9e; 0x00010543
    // has family 5, so its extended model 1 is dropped and the model is 4. The 0xdead values sit
    // in leaves above the reported maximum and would show up in the words if read.
    const probe_case cases[] = {
        {"family 6 adds the extended model", true, 0x16, {0x000906ea, 0, 0x7ffafbff, 0xbfebfbff},
         0x40000004, 0x80000008, {0, 0, 0x00000121, 0x2c100800},
         6, 0x9e, 0xbfebfbff, 0x2c100800, 0x7ffafbff, 0x00000121, 0x40000004},
        {"below family 6 the extended model is ignored", true, 1, {0x00010543, 0, 0, 0x000001bf},
         0xdead, 0x80000000, {0, 0, 0xdead, 0xdead},
         5, 4, 0x000001bf, 0, 0, 0, 0},
        {"no basic leaves: x87 bit from the test, extended leaves still read", true, 0,
         {0x906ea, 0, 0xffffffff, 0xffffffff}, 0xdead, 0x80000001, {0, 0, 0x11, 0x22},
         0, 0, 0x1, 0x22, 0, 0x11, 0},
        {"CPUID leaf 1 replaces the x87 bit", true, 1, {0x00000f00, 0, 0, 0x10}, 0, 0, {},
         15, 0, 0x10, 0, 0, 0, 0},
        {"no x87 unit and no basic leaves", false, 0, {}, 0, 0, {},
         0, 0, 0, 0, 0, 0, 0},
        {"a maximum leaf above 0xffff skips leaf 1 but not leaf 7", true, 0x10000,
         {0x906ea, 0, 0x1, 0x1}, 0x77, 0x8000ffff, {0, 0, 0x66, 0x11},
         0, 0, 0x1, 0x11, 0, 0x66, 0x77},
        {"an extended maximum above 0x8000ffff reads no extended leaf", true, 7,
         {0x00000600, 0, 0x4, 0x5}, 0x9, 0x80010000, {0, 0, 0x66, 0x11},
         6, 0, 0x5, 0, 0x4, 0, 0x9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_x87.present = c.x87;
        fake_cpu_set_cpuid(0, 0, {c.max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69});
        fake_cpu_set_cpuid(1, 0, c.leaf1);
        fake_cpu_set_cpuid(7, 0, {0, 0, c.leaf7_ecx, 0});
        fake_cpu_set_cpuid(0x80000000, 0, {c.ext_max, 0, 0, 0});
        fake_cpu_set_cpuid(0x80000001, 0, c.ext1);

        cpu_probe_features_now();
        const cpu_capability_record &r = cpu_capabilities;
        EXPECT_EQ(r.probed, 1);
        EXPECT_EQ(r.vendor_words[0], 0x756e6547u);  // EBX, EDX, ECX order
        EXPECT_EQ(r.vendor_words[1], 0x49656e69u);
        EXPECT_EQ(r.vendor_words[2], 0x6c65746eu);
        EXPECT_EQ(r.family, c.family);
        EXPECT_EQ(r.level, c.family);
        EXPECT_EQ(r.model, c.model);
        const uint32_t want[CPU_CAPABILITY_WORDS] = {
            c.word0, c.word1, 0, 0, c.word4, 0, c.word6, 0, 0, 0, 0,
            0, 0, 0, 0, 0, c.word16, 0, 0, 0, 0, 0};
        for (int w = 0; w < CPU_CAPABILITY_WORDS; w++)
            EXPECT_EQ(r.feature_words[w], want[w]) << "word " << w;
    }
}

TEST_F(CpuProbeTest, X87TestNeedsStatusZeroAndTheInitialisedControlWord)
{
    // The unit counts as present when the status is 0 and control & 0x103f equals 0x3f: 0x037f
    // gives 0x3f, 0x103f keeps bit 12, and the last case is 0x033e, which gives 0x3e.
    struct {
        uint16_t status, control;
        bool present;
    } cases[] = {
        {0x0000, 0x037f, true},
        {0x0000, 0x003f, true},   // only the bits under 0x103f count
        {0x0000, 0x103f, false},
        {0x0001, 0x037f, false},
        {0x0000, 0x033f & 0xffbe, false},
    };
    for (const auto &c : cases) {
        SetUp();
        fake_x87.status = c.status;
        fake_x87.control = c.control;
        EXPECT_EQ(cpu_has_feature(X86_FEATURE_FPU), c.present)
            << std::hex << c.status << " " << c.control;
    }
    // A missing unit stores nothing: the preset 0xffff slots fail the test.
    SetUp();
    fake_x87.present = false;
    EXPECT_FALSE(cpu_has_feature(X86_FEATURE_FPU));
}

TEST_F(CpuProbeTest, ClearsEmulationAndTaskSwitchedBeforeTouchingTheX87)
{
    // EM is bit 2 and TS bit 3 of CR0, so a low byte of 0x3f becomes 0x33 in one write; when both
    // are already clear, CR0 is not written.
    struct {
        uint64_t cr0;
        std::vector<std::string> writes;
    } cases[] = {
        {0x80050033, {}},
        {0x8005003f, {"cr0=0x80050033"}},  // EM and TS both set
        {0x80050037, {"cr0=0x80050033"}},  // EM only
        {0x8005003b, {"cr0=0x80050033"}},  // TS only
    };
    for (const auto &c : cases) {
        SetUp();
        fake_cpu.cr0 = c.cr0;
        cpu_probe_features_now();
        EXPECT_EQ(fake_cpu.writes, c.writes) << std::hex << c.cr0;
        EXPECT_EQ(fake_x87.inits, 1);
    }
}

TEST_F(CpuProbeTest, HasFeatureProbesOnceAndAnswersByBit)
{
    fake_cpu_set_cpuid(0, 0, {1, 0, 0, 0});
    // ECX bit 30 is RDRAND, in word 4, and EDX bit 4 is TSC, in word 0; feature 5 is the next bit
    // of word 0 and stays clear.
    fake_cpu_set_cpuid(1, 0, {0x906ea, 0, 1u << 30, 1u << 4});
    EXPECT_TRUE(cpu_has_feature(X86_FEATURE_RDRAND));
    EXPECT_TRUE(cpu_has_feature(X86_FEATURE_TSC));
    EXPECT_FALSE(cpu_has_feature(5));
    // The record is not refreshed: a processor that changed its answers is not asked again.
    fake_cpu_set_cpuid(1, 0, {0, 0, 0, 0});
    EXPECT_TRUE(cpu_has_feature(X86_FEATURE_RDRAND));
    EXPECT_EQ(fake_x87.inits, 1);
    cpu_probe_features();
    EXPECT_EQ(fake_x87.inits, 1);
}

TEST_F(CpuProbeTest, FeatureNumbersOutsideTheRecordAreAbsent)
{
    // Marked as probed by hand, so that the query does not run a probe over the all-ones words
    // filled in here.
    cpu_capabilities.probed = 1;
    for (uint32_t &w : cpu_capabilities.feature_words)
        w = 0xffffffff;
    // 22 words of 32 bits hold features 0 to 703, so 704 is the first number past the end. With
    // each bit set, a false answer can come only from the range check.
    for (int n : {-1, -32, 704, 705, 1 << 20, INT32_MIN})
        EXPECT_FALSE(cpu_has_feature(n)) << n;
    EXPECT_TRUE(cpu_has_feature(703));
    EXPECT_TRUE(cpu_has_feature(0));
}

TEST_F(CpuProbeTest, CpuidSubleafReturnsAllFourRegisters)
{
    // Four different values, so that two swapped registers would be noticed.
    fake_cpu_set_cpuid(7, 1, {1, 2, 3, 4});
    uint32_t a, b, c, d;
    cpuid_subleaf(7, 1, &a, &b, &c, &d);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(d, 4u);
}

}  // namespace
