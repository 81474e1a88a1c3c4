// Memory map, keyboard and SpeedStep queries against a fake BIOS.
#include "tests/setup/setup_test.h"

namespace {

// Runs the setup's BIOS queries against handlers registered by interrupt and AH value, then checks
// what they leave in setup_boot_params. Handlers go in after SetUp and before the query, and table
// rows call SetUp again to start from an empty machine. A handler that sets no outcome leaves
// carry set, which means failure to a query that looks at it.
constexpr uint32_t SMAP = 0x534d4150;

class SetupMemoryMap : public SetupTest {
protected:
    // An E820 BIOS with n entries; entry i is {i MiB, 4 KiB, type 1}. Reply `bad_reply`
    // (1-based) answers without the signature, reply `carry_reply` with carry set.
    void e820_bios(unsigned n, unsigned bad_reply = 0, unsigned carry_reply = 0)
    {
        // AH E8h serves both E820h and E801h; this BIOS has no E801h.
        fake_bios.on(0x15, 0xe8, [=, this](bios_regs& r) {
            if (r.ax() == 0xe801)
                return;  // flags untouched: carry stays set
            ASSERT_EQ(r.eax, 0xe820u);
            ASSERT_EQ(r.ecx, 20u);
            ASSERT_EQ(r.edx, SMAP);
            // EBX is the continuation value: 0 asks for the first entry, and a 0 in the reply
            // marks the last. With three entries the requests carry 0, 1, 2 and the replies 1, 2,
            // 0.
            const unsigned i = r.ebx;
            ++replies;
            auto* out = static_cast<e820_record*>(seg_ptr(r.edi));
            *out = e820_record{uint64_t(i) << 20, 0x1000, 1};
            r.eax = replies == bad_reply ? 0 : SMAP;
            r.ebx = i + 1 < n ? i + 1 : 0;
            if (replies == carry_reply)
                bios_fail(r);
            else
                bios_ok(r);
        });
    }
    // Despite its name it installs only the 88h handler; E801h is already refused by the handler
    // from e820_bios, so the two are used together.
    void no_e801_no_88h()
    {
        fake_bios.on(0x15, 0x88, [](bios_regs& r) { r.set_ax(0); });
    }
    unsigned replies = 0;
};

// Calls and kept entries are checked separately because they can differ: carry on reply 5 costs a
// fifth call but keeps four entries. With 129 entries the query stops at the full list although
// the BIOS offers one more.
TEST_F(SetupMemoryMap, E820ListEndsAndFailsAsTheBiosSays)
{
    struct e820_case {
        const char* name;
        unsigned entries, bad_reply, carry_reply;
        unsigned count;
        unsigned calls;
    };
    const e820_case cases[] = {
        {"one entry", 1, 0, 0, 1, 1},
        {"three entries", 3, 0, 0, 3, 3},
        {"129 entries: 128 kept", 129, 0, 0, 128, 128},
        {"carry on the last reply keeps the earlier ones", 5, 0, 5, 4, 5},
        {"no signature in the third reply discards all", 5, 3, 0, 0, 3},
    };
    for (const e820_case& c : cases) {
        SetUp();
        // SetUp does not touch this counter, and bad_reply and carry_reply count from it.
        replies = 0;
        e820_bios(c.entries, c.bad_reply, c.carry_reply);
        no_e801_no_88h();
        query_memory_map();
        EXPECT_EQ(setup_boot_params.e820_count, c.count) << c.name;
        EXPECT_EQ(replies, c.calls) << c.name;
        for (unsigned i = 0; i < c.count; ++i)
            ASSERT_EQ(setup_boot_params.e820_list[i].start, uint64_t(i) << 20) << c.name;
    }
}

// AX and CX count KiB up to 16 MiB, BX and DX count 64 KiB blocks above it. In the first row
// 0x3c00 KiB plus 0x100 * 64 KiB is 0x3c00 + 0x4000 = 0x7c00. The blocks count only when the lower
// part is exactly 15 MiB, since otherwise there is a gap between them.
TEST_F(SetupMemoryMap, E801AndFunction88hLandInTheirOwnFields)
{
    struct e801_case {
        const char* name;
        uint16_t ax, bx, cx, dx;
        bool carry;
        uint32_t ext_kib;
    };
    const e801_case cases[] = {
        {"15 MiB and 0x100 blocks", 0x3c00, 0x100, 0, 0, false, 0x7c00},
        {"CX/DX take over from AX/BX", 0x3c00, 0x100, 0x1000, 0, false, 0x1000},
        {"below 15 MiB: memory above 16 MiB not counted", 0x2000, 0x100, 0, 0, false, 0x2000},
        {"more than 15 MiB below 16 MiB: nothing", 0x3c01, 0x100, 0, 0, false, 0},
        {"carry: nothing", 0x3c00, 0x100, 0, 0, true, 0},
    };
    for (const e801_case& c : cases) {
        SetUp();
        fake_bios.on(0x15, 0xe8, [&](bios_regs& r) {
            if (r.ax() == 0xe820) {
                bios_fail(r);
                return;
            }
            ASSERT_EQ(r.eax, 0xe801u);
            r.set_ax(c.ax);
            r.set_bx(c.bx);
            r.set_cx(c.cx);
            r.set_dx(c.dx);
            c.carry ? bios_fail(r) : bios_ok(r);
        });
        // Function 88h answers without touching the flags; its AX is kept regardless.
        fake_bios.on(0x15, 0x88, [](bios_regs& r) { r.set_ax(0xfc00); });
        query_memory_map();
        EXPECT_EQ(setup_boot_params.extended_memory_kib, c.ext_kib) << c.name;
        EXPECT_EQ(setup_boot_params.display_info.legacy_ext_mem_kib, 0xfc00) << c.name;
        EXPECT_EQ(setup_boot_params.e820_count, 0) << c.name;
    }
}

class SetupBiosQueries : public SetupTest {};

// The rate call carries function 03h with subfunction 05h in AX, and BX 0 asks for the shortest
// delay and the fastest repeat.
TEST_F(SetupBiosQueries, KeyboardFlagsAndTypematicRate)
{
    fake_bios.on(0x16, 0x02, [](bios_regs& r) { r.set_al(0x20); });
    fake_bios.on(0x16, 0x03, [](bios_regs&) {});
    query_keyboard();
    EXPECT_EQ(setup_boot_params.keyboard_flags, 0x20);
    const auto rate = fake_bios.calls_to(0x16, 0x03);
    ASSERT_EQ(rate.size(), 1u);
    EXPECT_EQ(rate[0].eax, 0x0305u);
    EXPECT_EQ(rate[0].ebx, 0u);
}

// Level 5 must make no BIOS call at all and leave the fields zero; level 64 counts as later than 6
// and asks too.
TEST_F(SetupBiosQueries, SpeedStepOnlyFromTheI686Generation)
{
    for (int level : {5, 6, 64}) {
        SetUp();
        cpu_capabilities.level = level;
        fake_bios.on(0x15, 0xe9, [](bios_regs& r) {
            EXPECT_EQ(r.eax, 0xe980u);
            EXPECT_EQ(r.edx, 0x47534943u);
            r.eax = 1;
            r.ebx = 2;
            r.ecx = 3;
            r.edx = 4;  // carry left set: stored all the same
        });
        query_speedstep();
        const bool asked = level > 5;
        EXPECT_EQ(fake_bios.calls.size(), asked ? 1u : 0u) << level;
        EXPECT_EQ(setup_boot_params.speedstep_info[0], asked ? 1u : 0u) << level;
        EXPECT_EQ(setup_boot_params.speedstep_info[3], asked ? 4u : 0u) << level;
    }
}

}  // namespace
