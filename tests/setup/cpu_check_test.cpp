// The setup's processor check: levels, required features, vendor fix-ups and the messages.
#include "tests/setup/setup_test.h"

namespace {

// Gives the setup's processor check made-up CPUID answers and compares its verdict, its screen
// text and its register writes. The prime helper loads the CPUID leaves after SetUp; the check
// then derives a level and the missing features, and for some vendors writes a register to bring a
// feature back. fake_cpu.writes records those writes in order, so an empty list proves that no
// fix-up ran.
constexpr uint32_t REQUIRED_EDX = 0x07008161;  // fpu msr pae cx8 cmov fxsr sse sse2
constexpr uint32_t LONG_MODE = 1u << 29;
constexpr uint32_t SSE = 1u << 25, SSE2 = 1u << 26, CX8 = 1u << 8;

// CPUID leaf 0 for a vendor name, with a maximum basic leaf.
cpuid_regs vendor_leaf(const char* name, uint32_t max)
{
    // CPUID spreads the vendor name over EBX, EDX and ECX in that order, not in the order of the
    // struct's members. The name must have twelve characters.
    cpuid_regs r{max, 0, 0, 0};
    memcpy(&r.ebx, name, 4);
    memcpy(&r.edx, name + 4, 4);
    memcpy(&r.ecx, name + 8, 4);
    return r;
}

// The fix-up tests reuse this struct only as input for prime and leave name, result and screen as
// fillers.
struct cpu_case {
    const char* name;
    const char* vendor;
    uint32_t max_leaf;
    uint32_t leaf1_eax;  // family and model
    uint32_t leaf1_edx;
    uint32_t ext_edx;    // leaf 0x80000001 EDX (long mode)
    int result;
    const char* screen;
};

class SetupCpuCheck : public SetupTest {
protected:
    // Leaf 1 is loaded even when max_leaf is 0, so those rows show that the check respects the
    // maximum rather than reading whatever answers.
    void prime(const cpu_case& c)
    {
        fake_cpu_set_cpuid(0, 0, vendor_leaf(c.vendor, c.max_leaf));
        fake_cpu_set_cpuid(1, 0, {c.leaf1_eax, 0, 0, c.leaf1_edx});
        fake_cpu_set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
        fake_cpu_set_cpuid(0x80000001, 0, {0, 0, 0, c.ext_edx});
    }
};

TEST_F(SetupCpuCheck, LevelsFeaturesAndMessages)
{
    const cpu_case cases[] = {
        {"modern 64-bit", "GenuineIntel", 0xd, 0x000906ea, 0xbfebfbff, LONG_MODE, 0, ""},
        {"32-bit family 6", "GenuineIntel", 0xd, 0x00000663, REQUIRED_EDX, 0, -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 15 without long mode", "GenuineIntel", 2, 0x00000f29, REQUIRED_EDX, 0, -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 5", "GenuineIntel", 1, 0x00000543, 0x000001bf, 0, -1,
         "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n"},
        {"maximum leaf 0: unprobed level", "GenuineIntel", 0, 0x00000663, REQUIRED_EDX, 0, -1,
         "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"},
        {"maximum leaf 0 with long mode", "GenuineIntel", 0, 0x00000663, REQUIRED_EDX, LONG_MODE,
         -1,
         "This kernel requires the following features not present on the CPU:\r\n"
         "msr pae cx8 cmov fxsr sse sse2 \r\n"},
        {"Intel without SSE2: no fix-up", "GenuineIntel", 0xd, 0x000906ea,
         REQUIRED_EDX & ~SSE2, LONG_MODE, -1,
         "This kernel requires the following features not present on the CPU:\r\n"
         "sse2 \r\n"},
        {"Centaur model 5 without CX8: no fix-up", "CentaurHauls", 1, 0x00000650,
         REQUIRED_EDX & ~CX8, LONG_MODE, -1,
         "This kernel requires the following features not present on the CPU:\r\n"
         "cx8 \r\n"},
    };
    for (const cpu_case& c : cases) {
        SetUp();
        prime(c);
        // With maximum leaf 0 the FPU bit can only come from the x87 test, which is why fpu is
        // absent from that row's list of missing features.
        fake_x87.present = true;
        EXPECT_EQ(setup_cpu_check(), c.result) << c.name;
        EXPECT_EQ(fake_bios.screen, c.screen) << c.name;
        EXPECT_TRUE(fake_cpu.writes.empty()) << c.name << ": no fix-up writes";
    }
}

// Both features come back only through a second CPUID read after the write, so passing proves that
// the features are probed again. The write clears bit 15 alone: 0x8010 becomes 0x10.
TEST_F(SetupCpuCheck, AmdWithSseDisabledIsFixedAndPasses)
{
    prime({"", "AuthenticAMD", 1, 0x00000f48, REQUIRED_EDX & ~(SSE | SSE2), LONG_MODE, 0, ""});
    fake_cpu.msrs[0xc0010015] = 0x8010;
    // Clearing the hardware configuration register's bit 15 makes CPUID report SSE again.
    fake_cpu.on_wrmsr = [](uint32_t msr, uint64_t v) {
        if (msr == 0xc0010015 && !(v & 0x8000))
            fake_cpu_set_cpuid(1, 0, {0x00000f48, 0, 0, REQUIRED_EDX});
    };

    int level = 0, required = 0;
    // Starts out non-null, and the two levels start at 0, so the values checked below must have
    // been written by the call.
    const uint32_t* missing = missing_feature_words;
    EXPECT_EQ(check_cpu_requirements(&level, &required, &missing), 0);
    EXPECT_EQ(level, 64);
    EXPECT_EQ(required, 64);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(fake_cpu.writes, std::vector<std::string>{"wrmsr 0xc0010015=0x10"});
}

// Each fix-up's register sequence, and the check's verdict when the processor does not
// change its answer.
TEST_F(SetupCpuCheck, VendorFixupsWriteTheirRegisters)
{
    struct fixup_case {
        const char* name;
        cpu_case cpu;
        uint32_t msr;
        uint64_t before;
        std::vector<std::string> writes;
        int result;
    };
    const fixup_case cases[] = {
        {"AMD, CPUID unchanged: still missing",
         {"", "AuthenticAMD", 1, 0x00000f48, REQUIRED_EDX & ~SSE2, LONG_MODE, 0, ""},
         0xc0010015, 0x8000, {"wrmsr 0xc0010015=0x0"}, -1},
        {"AMD missing CMOV too: no fix-up",
         {"", "AuthenticAMD", 1, 0x00000f48, REQUIRED_EDX & ~(SSE2 | (1u << 15)), LONG_MODE,
          0, ""},
         0, 0, {}, -1},
        {"Centaur model 6 without CX8: enabled and passes",
         {"", "CentaurHauls", 1, 0x00000660, REQUIRED_EDX & ~CX8, LONG_MODE, 0, ""},
         0x1107, 0x100000001ull, {"wrmsr 0x1107=0x100000083"}, 0},
        {"Transmeta: mask opened, CPUID read, mask restored",
         {"", "GenuineTMx86", 1, 0x00000543, REQUIRED_EDX & ~CX8, LONG_MODE, 0, ""},
         0x80860004, 0x12345678'00000000ull,
         {"wrmsr 0x80860004=0x12345678ffffffff", "wrmsr 0x80860004=0x1234567800000000"}, -1},
        {"long mode and word 0 missing (mask 3): no fix-up",
         {"", "CentaurHauls", 1, 0x00000660, REQUIRED_EDX & ~CX8, 0, 0, ""},
         0, 0, {}, -1},
    };
    for (const fixup_case& c : cases) {
        SetUp();
        prime(c.cpu);
        // A zero register number marks the rows where no fix-up may run, so there is no starting
        // value to load.
        if (c.msr)
            fake_cpu.msrs[c.msr] = c.before;
        // All three outputs are optional; the verdict alone is wanted here.
        EXPECT_EQ(check_cpu_requirements(nullptr, nullptr, nullptr), c.result) << c.name;
        EXPECT_EQ(fake_cpu.writes, c.writes) << c.name;
    }
}

// Output goes by word and then by bit, which puts 0:1 before sse (bit 25), and each entry ends
// with a space, the last one too.
TEST_F(SetupCpuCheck, BitsWithoutANameArePrintedAsWordAndBit)
{
    uint32_t missing[FEATURE_WORD_COUNT] = {};
    missing[0] = SSE | (1u << 1);
    missing[3] = 1u << 20;
    missing[21] = 1u << 31;
    print_missing_features(missing);
    EXPECT_EQ(fake_bios.screen, "0:1 sse nopl 21:31 ");
}

TEST_F(SetupCpuCheck, X87TestSetsTheFpuBitOnlyWithoutCpuidLeafOne)
{
    fake_cpu_set_cpuid(0, 0, vendor_leaf("GenuineIntel", 0));
    // Clearing bits 2 and 3 turns 0x1c into 0x10. Left set, they would make x87 instructions trap
    // instead of reaching the unit.
    fake_cpu.cr0 = 0x1c;  // EM and TS set: cleared before the test
    cpu_probe_features_now();
    EXPECT_EQ(cpu_capabilities.feature_words[0], 1u);
    EXPECT_EQ(fake_cpu.writes, std::vector<std::string>{"cr0=0x10"});
}

}  // namespace
