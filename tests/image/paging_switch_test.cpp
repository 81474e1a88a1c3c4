// The paging-level switch: the depth decision, the low-memory placement of the trampoline and
// the tables it switches to, run against the fake processor and simulated memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_la57.h"
#include "tests/fakes/sim_memory.h"

namespace {

// The fixed addresses lie well apart, so the boot page, the command line, the borrowed low memory
// around 0x9d000, the loader's table and the spare page never overlap in simulated memory.
constexpr uint64_t BP_ADDR = 0x7000;
constexpr uint64_t CMDLINE_ADDR = 0x20000;
constexpr uint64_t SPARE_PAGE = 0x3000000;  // inside the image copy, far from low memory
constexpr uint64_t CURRENT_TOP = 0x2000000;  // the loader's top-level table
// CR4 bit 12 turns on 5-level paging; tests set it to mimic a loader that already started at that
// depth.
constexpr uint64_t LA57 = 1u << 12;

// Each test describes a machine through the setters, runs the code on the boot page at BP_ADDR,
// then reads the outcome from the paging globals, the fake CR3 and CR4, and the recorded
// trampoline calls.
class PagingSwitch : public ::testing::Test {
protected:
    // The paging variables are globals that outlive a run, so they return to their 4-level values
    // (shift 39, one p4d entry) here. The table-driven tests call this again for each case.
    void SetUp() override {
        sim_memory_reset();
        fake_cpu_reset();
        fake_la57_calls.clear();
        pgtable_l5_enabled = 0;
        pgdir_shift = 39;
        ptrs_per_p4d = 1;
        trampoline_32bit = 0;
        bp = phys_as<boot_params>(BP_ADDR);
        // Both words describe the same boundary: 639 KiB is 0x9fc00, and segment 0x9fc0 times 16
        // is 0x9fc00, where the E820 entry below ends as well.
        set_bios_data(639, 0x9fc0);
        add_e820(0, 0x9fc00, E820_TYPE_RAM);
        fake_cpu.cr3 = CURRENT_TOP;
    }

    // A null text leaves the address itself zero, which differs from an empty string: that one has
    // a valid address with a NUL behind it. The copy includes the terminator.
    void set_cmdline(const char* text) {
        if (!text) {
            bp->boot_header.cmd_line_ptr = 0;
            return;
        }
        sim_memory_write(CMDLINE_ADDR, text, std::strlen(text) + 1);
        bp->boot_header.cmd_line_ptr = uint32_t(CMDLINE_ADDR);
    }
    // CPUID leaf 7 reports LA57 in ECX bit 16. The bit is set even when max_leaf is below 7, so
    // such a case can only pass if the maximum leaf is checked first.
    void set_cpu(uint32_t max_leaf, bool la57) {
        fake_cpu_set_cpuid(0, 0, {max_leaf, 0, 0, 0});
        fake_cpu_set_cpuid(7, 0, {0, 0, la57 ? (1u << 16) : 0u, 0});
    }
    // The BIOS data area holds the base memory size in KiB at 0x413 and the EBDA's segment at
    // 0x40e; the segment times 16 gives the address.
    void set_bios_data(uint16_t base_kib, uint16_t ebda_segment) {
        sim_memory_write(0x413, &base_kib, 2);
        sim_memory_write(0x40e, &ebda_segment, 2);
    }
    // Appends behind the entry SetUp added, so a test that wants its own map must zero e820_count
    // first. There is no bound check here.
    void add_e820(uint64_t start, uint64_t size, uint32_t type) {
        bp->e820_list[bp->e820_count++] = e820_record{start, size, type};
    }

    boot_params* bp = nullptr;
};

}  // namespace

TEST_F(PagingSwitch, DecidesTheDepthFromProcessorAndCommandLine) {
    struct c {
        const char* what;
        uint32_t max_leaf;
        bool la57;
        const char* cmdline;  // nullptr: no command-line address at all
        bool start_5level;
        uint32_t l5, shift, p4d;
        // True exactly when the starting depth differs from the decided one, in either direction.
        bool switched;
    } cases[] = {
        {"LA57, 4-level start", 7, true, "console=ttyS0", false, 1, 48, 512, true},
        {"LA57, already 5-level", 0xd, true, "", true, 1, 48, 512, false},
        {"LA57 with no5lvl", 7, true, "quiet no5lvl", false, 0, 39, 1, false},
        {"no5lvl, loader started 5-level", 7, true, "no5lvl", true, 0, 39, 1, true},
        {"no command line counts as no5lvl", 7, true, nullptr, false, 0, 39, 1, false},
        {"no5lvl only as a whole word", 7, true, "xno5lvl", false, 1, 48, 512, true},
        {"no LA57 bit", 7, false, "", false, 0, 39, 1, false},
        {"leaf 7 beyond the maximum", 6, true, "", false, 0, 39, 1, false},
    };
    for (const c& k : cases) {
        SetUp();
        set_cpu(k.max_leaf, k.la57);
        set_cmdline(k.cmdline);
        // 0x20 is CR4.PAE, which long mode needs at both depths.
        fake_cpu.cr4 = 0x20 | (k.start_5level ? LA57 : 0);
        switch_paging_levels(bp, phys_to_ptr(SPARE_PAGE));
        EXPECT_EQ(pgtable_l5_enabled, k.l5) << k.what;
        EXPECT_EQ(pgdir_shift, k.shift) << k.what;
        EXPECT_EQ(ptrs_per_p4d, k.p4d) << k.what;
        EXPECT_EQ(fake_la57_calls.size(), k.switched ? 1u : 0u) << k.what;
        EXPECT_EQ((fake_cpu.cr4 & LA57) != 0, k.l5 == 1) << k.what;
        // Without a switch, the trampoline address and CR3 must still hold what SetUp gave them.
        if (!k.switched) {
            EXPECT_EQ(trampoline_32bit, 0u) << k.what;
            EXPECT_EQ(fake_cpu.cr3, CURRENT_TOP) << k.what;
        } else {
            // The default map ends at 0x9fc00; rounded down to a page that is 0x9f000, and two
            // pages below it, one for the table and one for the code, is 0x9d000.
            EXPECT_EQ(trampoline_32bit, 0x9d000u) << k.what;
            EXPECT_EQ(fake_cpu.cr3, SPARE_PAGE) << k.what;
        }
    }
}

// The expected area is the chosen end rounded down to a page, less 0x2000. An EBDA at 0x9a000
// gives 0x98000. The entry at 0x60000 of 0x1800 bytes ends at 0x61800, rounds to 0x61000 and would
// start at 0x5f000, below the entry itself, so the earlier one ending at 0x41000 gives 0x3f000.
TEST_F(PagingSwitch, FindsTrampolinePlacementBelowBaseMemoryAndEbda) {
    struct c {
        const char* what;
        uint16_t base_kib, ebda_segment;
        uint32_t signature;
        std::vector<e820_record> e820;
        uint64_t area;
    } cases[] = {
        {"639 KiB, EBDA above the ceiling", 639, 0x9fc0, 0, {{0, 0x9fc00, 1}}, 0x9d000},
        {"EBDA lowers the limit", 632, 0x9a00, 0, {{0, 0x9fc00, 1}}, 0x98000},
        {"base memory below 128 KiB is not believed", 100, 0, 0, {{0, 0x9fc00, 1}}, 0x9d000},
        {"EBDA at 128 KiB or below is ignored", 639, 0x2000, 0, {{0, 0x9fc00, 1}}, 0x9d000},
        {"firmware boot ignores the BIOS data area", 400, 0x5000, FIRMWARE_SIGNATURE_EL64,
         {{0, 0x9fc00, 1}}, 0x9d000},
        {"32-bit firmware too", 400, 0x5000, FIRMWARE_SIGNATURE_EL32, {}, 0x9d000},
        {"no E820 entries", 632, 0x9a00, 0, {}, 0x98000},
        {"reserved entry skipped", 639, 0, 0, {{0, 0x9fc00, 2}}, 0x9d000},
        {"usable entry ending lower", 639, 0, 0, {{0x1000, 0x80000, 1}}, 0x7f000},
        {"last usable entry wins", 639, 0, 0, {{0x1000, 0x40000, 1}, {0x60000, 0x10000, 1}},
         0x6e000},
        {"entry too small is skipped", 639, 0, 0, {{0x1000, 0x40000, 1}, {0x60000, 0x1800, 1}},
         0x3f000},
        {"entry at or above the limit is skipped", 639, 0, 0,
         {{0x10000, 0x20000, 1}, {0x9f000, 0x1000, 1}}, 0x2e000},
        {"entry ending below 8 KiB stops the walk", 639, 0, 0, {{0x1000, 0x40000, 1}, {0, 0x1000, 1}},
         0x9d000},
    };
    for (const c& k : cases) {
        SetUp();
        set_bios_data(k.base_kib, k.ebda_segment);
        bp->firmware_info.loader_signature = k.signature;
        // Drops the default entry from SetUp, or the cases with an empty or lower map would still
        // see RAM up to 0x9fc00.
        bp->e820_count = 0;
        for (const e820_record& e : k.e820) add_e820(e.start, e.size, e.type);
        EXPECT_EQ(find_trampoline_placement(bp), k.area) << k.what;
    }
}

TEST_F(PagingSwitch, E820CountAboveTheListIsCappedAt128) {
    // Record 200 would lie in the page's disk records; a walk that believed the count would
    // find this usable range there and take it.
    bp->e820_count = 0;
    // These reserved entries fill all 128 places above 1 MiB, so none can supply low memory until
    // entry 10 is replaced.
    for (int i = 0; i < 128; i++) add_e820(0x100000 + i * 0x1000, 0x1000, E820_TYPE_RESERVED);
    // The one valid candidate: its end at 0x50000 less two pages gives the expected 0x4e000.
    bp->e820_list[10] = e820_record{0, 0x50000, E820_TYPE_RAM};
    // If taken, this range would end at 0x70000 and give 0x6e000, so the result tells which record
    // was used.
    const e820_record stray{0x60000, 0x10000, E820_TYPE_RAM};
    sim_memory_write(BP_ADDR + 0x2d0 + 200 * sizeof(e820_record), &stray, sizeof stray);
    bp->e820_count = 255;
    EXPECT_EQ(find_trampoline_placement(bp), 0x4e000u);
}

TEST_F(PagingSwitch, FourToFiveLevelsPutsTheOldTableUnderTheNewTopLevel) {
    set_cpu(7, true);
    set_cmdline("");
    fake_cpu.cr4 = 0x20;
    fake_cpu.cr3 = CURRENT_TOP | 0x18;  // flag bits in CR3 are not part of the address
    // Whatever the loader kept in the borrowed low memory comes back afterwards.
    std::vector<uint8_t> before(0x2000);
    // A varying pattern, so that memory left cleared or still holding the table or code differs
    // from what was there before.
    for (size_t i = 0; i < before.size(); i++) before[i] = uint8_t(i * 7 + 1);
    sim_memory_write(0x9d000, before.data(), before.size());

    switch_paging_levels(bp, phys_to_ptr(SPARE_PAGE));

    ASSERT_EQ(fake_la57_calls.size(), 1u);
    // The fake keeps copies of the table and code pages from the time of the call; by the time the
    // switch returns, the low memory holds the loader's bytes again.
    const fake_la57_call& call = fake_la57_calls[0];
    EXPECT_EQ(call.table, 0x9d000u);
    EXPECT_EQ(call.code, 0x9e000u);
    // The template copied whole, its far-jump target moved by the copy's address.
    uint32_t target;
    std::memcpy(&target, &call.code_bytes[FAKE_LA57_PATCH_OFFSET], 4);
    EXPECT_EQ(target, 0x9e000u + FAKE_LA57_JUMP_TARGET);
    EXPECT_EQ(call.code_bytes[0], 0xcc);
    // The new top level: one entry, present|writable|user|accessed|dirty, at the old table.
    uint64_t entry0;
    std::memcpy(&entry0, call.table_page.data(), 8);
    EXPECT_EQ(entry0, CURRENT_TOP | 0x67);
    for (size_t i = 8; i < 0x1000; i++) ASSERT_EQ(call.table_page[i], 0) << i;
    // The table ends in the spare page, which CR3 now names.
    EXPECT_EQ(*phys_as<uint64_t>(SPARE_PAGE), CURRENT_TOP | 0x67);
    EXPECT_EQ(fake_cpu.cr3, SPARE_PAGE);
    EXPECT_EQ(std::memcmp(phys_to_ptr(0x9d000), before.data(), before.size()), 0);
    EXPECT_EQ(trampoline_32bit, 0x9d000u);
}

TEST_F(PagingSwitch, FiveToFourLevelsKeepsWhatTopLevelEntryZeroMaps) {
    set_cpu(7, true);
    set_cmdline("no5lvl");
    fake_cpu.cr4 = 0x20 | LA57;
    const uint64_t p4d = 0x2100000;
    // 0x63 is present, writable, accessed and dirty. The flags must be masked off to reach the
    // page at 0x2100000; the second entry names another page, which must not be used.
    const uint64_t top_entries[2] = {p4d | 0x63, 0x2200000 | 0x63};
    sim_memory_write(CURRENT_TOP, top_entries, sizeof top_entries);
    std::vector<uint8_t> p4d_page(0x1000);
    for (size_t i = 0; i < p4d_page.size(); i++) p4d_page[i] = uint8_t(i ^ 0x5a);
    sim_memory_write(p4d, p4d_page.data(), p4d_page.size());

    switch_paging_levels(bp, phys_to_ptr(SPARE_PAGE));

    ASSERT_EQ(fake_la57_calls.size(), 1u);
    // Going down a level, the page that entry 0 names becomes the new top level, so it is copied
    // whole rather than linked from a new entry as in the other direction.
    EXPECT_EQ(fake_la57_calls[0].table_page, p4d_page);
    EXPECT_EQ(std::memcmp(phys_to_ptr(SPARE_PAGE), p4d_page.data(), 0x1000), 0);
    EXPECT_EQ(fake_cpu.cr3, SPARE_PAGE);
    EXPECT_EQ(fake_cpu.cr4 & LA57, 0u);
}

TEST_F(PagingSwitch, StaleLoaderPageIsScrubbedBeforeTheCommandLineIsRead) {
    // A loader that copied the image's first sector leaves the sentinel set; the scrub clears
    // the high half of the command-line address, so the command line at 4 GiB + 0x20000 is
    // not followed and the low half alone points at "no5lvl".
    set_cpu(7, true);
    set_cmdline("no5lvl");
    const char far_line[] = "console=ttyS0";
    // This line lacks "no5lvl", so following the full address 0x100020000 would choose five levels
    // and call the trampoline.
    sim_memory_write((uint64_t(1) << 32) + CMDLINE_ADDR, far_line, sizeof far_line);
    bp->cmd_line_ptr_high = 1;
    // A nonzero sentinel marks the page as one whose fields outside the header were not cleared by
    // the loader.
    bp->sentinel_byte = 0xff;
    fake_cpu.cr4 = 0x20;
    switch_paging_levels(bp, phys_to_ptr(SPARE_PAGE));
    EXPECT_EQ(bp->sentinel_byte, 0);
    EXPECT_EQ(bp->cmd_line_ptr_high, 0u);
    // Staying at four levels shows that the low line was read, after the scrub and not before it.
    EXPECT_EQ(pgtable_l5_enabled, 0u);
    EXPECT_TRUE(fake_la57_calls.empty());
}
