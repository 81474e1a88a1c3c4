// The switch to protected mode: quieting the machine, the A20 gate, descriptor tables and the
// jump, against a small PC model behind the port table.
#include <cstdio>

#include <algorithm>

#include "arch/x86/boot/phys_mem.h"
#include "arch/x86/boot/protected_mode.h"
#include "tests/setup/setup_test.h"

namespace {

// The parts of a PC the switch touches: the A20 line and its three gates (BIOS service,
// keyboard controller output port, fast gate at port 0x92). Delay-port writes are counted;
// every other access is logged as "in 64" / "out 70=80".
struct pc_model {
    bool a20 = false;
    bool bios_gate = false;
    bool kbc_present = true;
    bool kbc_gate = false;
    bool fast_gate = false;
    uint8_t kbc_command = 0;
    uint8_t port92 = 0x01;  // reset bit set, to see it cleared
    uint64_t delays = 0;
    std::vector<std::string> log;
};
pc_model pc;

void note(const char* what, uint16_t port, int value = -1)
{
    char buf[32];
    if (value < 0)
        snprintf(buf, sizeof buf, "%s %x", what, port);
    else
        snprintf(buf, sizeof buf, "%s %x=%x", what, port, value);
    pc.log.push_back(buf);
}

uint8_t model_in(uint16_t port)
{
    note("in", port);
    switch (port) {
    case 0x64:
        return pc.kbc_present ? 0x00 : 0xff;
    case 0x92:
        return pc.port92;
    default:
        return 0xff;
    }
}

void model_out(uint8_t v, uint16_t port)
{
    if (port == 0x80) {
        ++pc.delays;
        return;
    }
    note("out", port, v);
    if (port == 0x64)
        pc.kbc_command = v;
    if (port == 0x60 && pc.kbc_command == 0xd1 && (v & 0x02) && pc.kbc_gate)
        pc.a20 = true;
    if (port == 0x92) {
        pc.port92 = v;
        if ((v & 0x02) && pc.fast_gate)
            pc.a20 = true;
    }
}

void model_out16(uint16_t, uint16_t port) { ADD_FAILURE() << "16-bit write to " << port; }

class SetupProtectedMode : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        pc = pc_model{};
        port_io_table = {model_in, model_out, model_out16};
        fake_setup.a20_on = [] { return pc.a20; };
        fake_bios.on(0x15, 0x24, [](bios_regs& r) {
            EXPECT_EQ(r.eax, 0x2401u);
            if (pc.bios_gate)
                pc.a20 = true;
            bios_ok(r);
        });
    }
};

TEST_F(SetupProtectedMode, QuietsTheMachineLoadsTablesAndJumps)
{
    pc.a20 = true;
    header().code32_start = 0x100000;
    const uint32_t vector_0x80 = 0xf000ff53;
    sim_memory_write(0x200, &vector_0x80, 4);

    try {
        enter_protected_mode();
        FAIL() << "enter_protected_mode returned";
    } catch (const setup_jumped& j) {
        EXPECT_EQ(j.entry, 0x100000u);
        EXPECT_EQ(j.boot_params_linear, 0x10000 + seg_offset(&setup_boot_params));
    }
    const std::vector<std::string> ports = {
        "out 70=80",                        // NMI off
        "out f0=0", "out f1=0",             // coprocessor reset
        "out a1=ff", "out 21=fb",           // every line masked but the cascade
    };
    EXPECT_EQ(pc.log, ports);
    EXPECT_EQ(pc.delays, 5u + 1u) << "a delay after each write, one in the A20 test";
    char gdt[48];
    snprintf(gdt, sizeof gdt, "lgdt 0x27 0x%x", 0x10000 + seg_offset(setup_descriptor_table));
    EXPECT_EQ(fake_setup.events, (std::vector<std::string>{"cli", "lidt 0x0 0x0", gdt}));
    EXPECT_TRUE(fake_bios.calls.empty()) << "A20 already on: no BIOS call";
    uint32_t restored;
    memcpy(&restored, phys_to_ptr(0x200), 4);
    EXPECT_EQ(restored, vector_0x80) << "the A20 test restores the interrupt vector";
}

TEST_F(SetupProtectedMode, LoadersHookReplacesCliAndNmiMasking)
{
    pc.a20 = true;
    header().realmode_swtch = 0x9000'0123;
    EXPECT_THROW(enter_protected_mode(), setup_jumped);
    ASSERT_FALSE(fake_setup.events.empty());
    EXPECT_EQ(fake_setup.events[0], "hook 0x9000 0x123");
    EXPECT_EQ(std::count(fake_setup.events.begin(), fake_setup.events.end(), "cli"), 0);
    EXPECT_EQ(std::count(pc.log.begin(), pc.log.end(), "out 70=80"), 0);
}

TEST_F(SetupProtectedMode, DescriptorTable)
{
    EXPECT_EQ(setup_descriptor_table[0], 0u);
    EXPECT_EQ(setup_descriptor_table[1], 0u);
    EXPECT_EQ(setup_descriptor_table[2], 0x00cf9b000000ffffu);
    EXPECT_EQ(setup_descriptor_table[3], 0x00cf93000000ffffu);
    EXPECT_EQ(setup_descriptor_table[4], 0x0000890010000067u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(setup_descriptor_table) % 16, 0u);
}

TEST_F(SetupProtectedMode, A20GateTriesBiosThenControllerThenFastGate)
{
    struct gate_case {
        const char* name;
        bool bios, kbc_present, kbc, fast;
        std::vector<std::string> log;
        size_t bios_calls;
    };
    const gate_case cases[] = {
        {"BIOS service works", true, true, false, false, {}, 1},
        {"keyboard controller works", false, true, true, false,
         {"in 64", "in 64", "out 64=d1", "in 64", "out 60=df", "in 64", "out 64=ff", "in 64"},
         1},
        {"no controller, fast gate works", false, false, false, true,
         [] {
             // An absent controller reads 0xff, "output full" included: 31 status and data
             // reads, then the 32nd status read gives up.
             std::vector<std::string> l;
             for (int i = 0; i < 31; ++i) {
                 l.push_back("in 64");
                 l.push_back("in 60");
             }
             l.push_back("in 64");
             l.push_back("in 92");
             l.push_back("out 92=2");
             return l;
         }(),
         1},
    };
    for (const gate_case& c : cases) {
        SetUp();
        pc.bios_gate = c.bios;
        pc.kbc_present = c.kbc_present;
        pc.kbc_gate = c.kbc;
        pc.fast_gate = c.fast;
        EXPECT_EQ(enable_a20_gate(), 0) << c.name;
        EXPECT_TRUE(pc.a20) << c.name;
        EXPECT_EQ(pc.log, c.log) << c.name;
        EXPECT_EQ(fake_bios.calls_to(0x15, 0x24).size(), c.bios_calls) << c.name;
    }
}

// A machine whose A20 line never opens (no controller, gates that do nothing): every one of the
// 255 passes tries the BIOS and the fast gate and waits out the long test, then the setup says
// so and halts before touching anything else. The delay port only counts, so the half a billion
// delays of the long tests cost no time.
TEST_F(SetupProtectedMode, A20ThatNeverOpensHaltsAfter255Passes)
{
    pc.kbc_present = false;
    try {
        enter_protected_mode();
        FAIL() << "enter_protected_mode went on with A20 off";
    } catch (const setup_halted&) {
    }
    EXPECT_EQ(fake_bios.screen, "A20 gate not responding, unable to boot...\r\n");
    EXPECT_EQ(fake_bios.calls_to(0x15, 0x24).size(), 255u);
    EXPECT_EQ(std::count(pc.log.begin(), pc.log.end(), "out 92=2"), 255);
    // Per pass: three short tests of 32, the drain's 63 delays until it gives up on the absent
    // controller, and the long test after the fast gate; one delay after masking NMI before.
    constexpr uint64_t per_pass = 3 * 32 + 63 + 0x200000;
    EXPECT_EQ(pc.delays, 1 + 255 * per_pass);
    EXPECT_EQ(std::count(pc.log.begin(), pc.log.end(), "out a1=ff"), 0)
        << "the interrupt controllers are left alone";
    EXPECT_EQ(std::count(fake_setup.events.begin(), fake_setup.events.end(), "cli"), 1);
}

TEST_F(SetupProtectedMode, A20TestCountsItsPassesAndRestoresTheVector)
{
    const uint32_t saved = 0x12345678;
    sim_memory_write(0x200, &saved, 4);
    EXPECT_EQ(a20_is_on(32), 0);
    EXPECT_EQ(pc.delays, 32u);
    uint32_t now;
    memcpy(&now, phys_to_ptr(0x200), 4);
    EXPECT_EQ(now, saved);

    pc.a20 = true;
    pc.delays = 0;
    EXPECT_NE(a20_is_on(32), 0);
    EXPECT_EQ(pc.delays, 1u) << "seen on at the first pass";
}

TEST_F(SetupProtectedMode, KeyboardControllerDrain)
{
    // A scripted status sequence for port 0x64.
    static std::vector<uint8_t> statuses;
    static size_t next;
    struct drain_case {
        const char* name;
        std::vector<uint8_t> status;
        int result;
        int data_reads;
    };
    const drain_case cases[] = {
        {"idle controller", {0x00}, 0, 0},
        {"input buffer busy, then idle", {0x02, 0x02, 0x00}, 0, 0},
        {"pending output is read and dropped", {0x01, 0x03, 0x00}, 0, 2},
        {"no controller: 32 reads of 0xff", std::vector<uint8_t>(40, 0xff), -1, 31},
    };
    for (const drain_case& c : cases) {
        statuses = c.status;
        next = 0;
        int data_reads = 0;
        static int* reads;
        reads = &data_reads;
        port_io_table.in_byte = [](uint16_t port) -> uint8_t {
            if (port == 0x60) {
                ++*reads;
                return 0;
            }
            return next < statuses.size() ? statuses[next++] : 0x00;
        };
        port_io_table.out_byte = [](uint8_t, uint16_t port) { EXPECT_EQ(port, 0x80); };
        EXPECT_EQ(kbc_drain(), c.result) << c.name;
        EXPECT_EQ(data_reads, c.data_reads) << c.name;
    }
}

}  // namespace
