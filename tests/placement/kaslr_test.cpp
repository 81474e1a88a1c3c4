// Randomised placement: the option pass ("memmap", "mem", "hugepagesz", "hugepages"), the main
// road with its messages, the avoided ranges it records and the virtual base.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/kaslr.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/compressed/slot_areas.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/placement/placement_test_support.h"

namespace {

// What memory_limit holds when no option lowers it: 2^46 bytes, or 64 TiB, the value the
// paging-depth test below expects with 4-level paging.
constexpr uint64_t NO_LIMIT = uint64_t{1} << 46;
constexpr uint64_t DEFAULT_OUTPUT = 0x1000000;
constexpr uint64_t DEFAULT_VIRT_BASE = 0x1000000;
// 34 MiB. Slots step by 16 MiB, so a kernel at 464 MiB ends at 498 MiB and one at 480 MiB ends at
// 514 MiB. The slot counts in the tests below follow from this size.
constexpr uint64_t NEEDED = 0x2200000;

// Warnings are framed by two newlines on both sides. The overflow, exactmap and unreadable
// messages are compared without this frame.
std::string warning(const char* message) { return std::string("\n\n") + message + "\n\n"; }

using OptionPassTest = PlacementTest;

// Reasons the option pass records for giving up the physical choice.
constexpr unsigned OVERFLOW = 1, EXACTMAP = 2, UNREADABLE = 4;

// Runs the option pass alone and compares the globals it leaves. Option text gives the size first
// and mem_range the start first, so "1G$3G" is expected as {3 GiB, 1 GiB}. A limit can only go
// down: "mem=4G mem=8G" stays at 4 GiB. Four memmap ranges fit; a fifth item raises the overflow
// flag, even a plain "2G" that would otherwise have lowered the limit.
TEST_F(OptionPassTest, ReadsMemoryLimitsRangesAndGigabytePages) {
    struct {
        const char* cmdline;
        uint64_t limit;
        // Listed in the order the options name them, not sorted by address.
        std::vector<mem_range> ranges;
        unsigned off;  // which reasons to give up physical randomisation were recorded
        // A "hugepages" count is taken when the last "hugepagesz" before it was 1G, and a later
        // count replaces an earlier one: 2 and then 0x5 gives 5, not 7.
        uint64_t budget;
        std::string console;
    } cases[] = {
        {"", NO_LIMIT, {}, 0, 0, ""},
        {"   mem=2G", 2 * GiB, {}, 0, 0, ""},
        {"mem=4G", 4 * GiB, {}, 0, 0, ""},
        {"mem=4G mem=8G", 4 * GiB, {}, 0, 0, ""},
        {"mem=nopentium", NO_LIMIT, {}, 0, 0, ""},
        // A size of 0 sets no limit, and the options after it are still read.
        {"mem=0 memmap=1G$2G mem=1G", GiB, {{2 * GiB, GiB}}, 0, 0, ""},
        {"mem=0 memmap=960M$64M", NO_LIMIT, {{64 * MiB, 960 * MiB}}, 0, 0, ""},
        {"mem memmap hugepagesz mem=2G", 2 * GiB, {}, 0, 0, ""},
        {"mem=1G -- mem=512M", GiB, {}, 0, 0, ""},
        {"--=x mem=512M", 512 * MiB, {}, 0, 0, ""},
        // The administrator's own memory map, which placement cannot see.
        {"memmap=exactmap,1G$3G", NO_LIMIT, {}, EXACTMAP, 0, ""},
        {"memmap=exactmap,640K@0,1500M@1M", NO_LIMIT, {}, EXACTMAP, 0, ""},
        {"memmap=1G$3G,exactmap", NO_LIMIT, {{3 * GiB, GiB}}, EXACTMAP, 0, ""},
        // An item without a size ends the option: with items after it, what they name would
        // be lost; alone or last it drops nothing.
        {"memmap=xyz,1G$3G", NO_LIMIT, {}, UNREADABLE, 0, ""},
        {"memmap=foo,1G$2G", NO_LIMIT, {}, UNREADABLE, 0, ""},
        {"memmap=1G$3G,,1G$4G", NO_LIMIT, {{3 * GiB, GiB}}, UNREADABLE, 0, ""},
        {"memmap=foo", NO_LIMIT, {}, 0, 0, ""},
        {"memmap=foo,", NO_LIMIT, {}, 0, 0, ""},
        {"memmap=1G$3G,foo memmap=2G", 2 * GiB, {{3 * GiB, GiB}}, 0, 0, ""},
        {"memmap=512M$3G,1G@4G,2G", 2 * GiB, {{3 * GiB, 512 * MiB}}, 0, 0, ""},
        {"memmap=1G#4G memmap=2G!6G", NO_LIMIT, {{4 * GiB, GiB}, {6 * GiB, 2 * GiB}}, 0, 0, ""},
        // Start 0 is a range like any other: the lowest memory is reserved, not the rest.
        {"memmap=1G$0", NO_LIMIT, {{0, GiB}}, 0, 0, ""},
        {"memmap=512M!0", NO_LIMIT, {{0, 512 * MiB}}, 0, 0, ""},
        {"memmap=512M#0", NO_LIMIT, {{0, 512 * MiB}}, 0, 0, ""},
        // The type-change form's {offset, size}, whatever the types.
        {"memmap=512M%128M-1+2", NO_LIMIT, {{128 * MiB, 512 * MiB}}, 0, 0, ""},
        {"memmap=1G%4G+12,16M%0-2", NO_LIMIT, {{4 * GiB, GiB}, {0, 16 * MiB}}, 0, 0, ""},
        {"memmap=0$5G", NO_LIMIT, {{5 * GiB, 0}}, 0, 0, ""},
        {"memmap=3G memmap=0", 3 * GiB, {}, 0, 0, ""},
        {"memmap=2G^1G", 2 * GiB, {}, 0, 0, ""},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G", NO_LIMIT,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, OVERFLOW, 0, ""},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G memmap=1M$5G", NO_LIMIT,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, OVERFLOW, 0, ""},
        {"memmap=1M$1G,1M$2G,1M$3G memmap=1M$4G,1M$5G", NO_LIMIT,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, OVERFLOW, 0, ""},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,2G", NO_LIMIT,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, OVERFLOW, 0, ""},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G memmap=2G", NO_LIMIT,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, OVERFLOW, 0, ""},
        {"memmap=1M$1G,1M$2G,1M$3G,1M%4G-1+2,1M%5G-1+2", NO_LIMIT,
         {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, OVERFLOW, 0, ""},
        {"hugepages=4 hugepagesz=1G", NO_LIMIT, {}, 0, 0, ""},
        {"hugepagesz=1G hugepages=2", NO_LIMIT, {}, 0, 2, ""},
        {"hugepagesz=1G hugepagesz=2M hugepages=2", NO_LIMIT, {}, 0, 0, ""},
        {"hugepagesz=1G hugepages=2 hugepages=0x5", NO_LIMIT, {}, 0, 5, ""},
        {"hugepagesz=1G default_hugepagesz=2M hugepages=2", NO_LIMIT, {}, 0, 2, ""},
        {"hugepagesz=1G hugepagesz=1G hugepages=3", NO_LIMIT, {}, 0, 3,
         warning(MSG_HUGEPAGE_REPEATED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        // googletest calls SetUp once per test, so the loop calls it again for a fresh state.
        // Otherwise the ranges, limit and console text of one case would carry over into the next.
        SetUp();
        set_cmdline(c.cmdline);
        parse_placement_options(TEST_CMDLINE);
        EXPECT_EQ(memory_limit, c.limit);
        // An empty range takes an entry as well: "memmap=0$5G" must give a count of 1.
        EXPECT_EQ(memmap_range_count, static_cast<int32_t>(c.ranges.size()));
        EXPECT_EQ(std::vector<mem_range>(avoided_ranges + AVOID_MEMMAP_FIRST,
                                         avoided_ranges + AVOID_MEMMAP_FIRST + c.ranges.size()),
                  c.ranges);
        // The reasons are separate bits, so a mask picks out one. With off = EXACTMAP, which is 2,
        // 2 & 1 is zero and 2 & 2 is not, so of the three flags just memmap_exactmap is expected.
        EXPECT_EQ(memmap_overflow, (c.off & OVERFLOW) != 0);
        EXPECT_EQ(memmap_exactmap, (c.off & EXACTMAP) != 0);
        EXPECT_EQ(memmap_unreadable, (c.off & UNREADABLE) != 0);
        EXPECT_EQ(gigabyte_page_budget, c.budget);
        EXPECT_EQ(console_text(), c.console);
        // The copy is released, and the loader's command line is left as it was.
        EXPECT_EQ(heap_live_count, 0);
        EXPECT_STREQ(phys_as<const char>(TEST_CMDLINE), c.cmdline);
    }
}

TEST_F(OptionPassTest, HaltsWhenTheCopyDoesNotFit) {
    set_cmdline("mem=4G memmap=1G$2G");
    // The command line needs 20 bytes with its terminator, so a heap of 8 bytes cannot hold the
    // copy.
    heap_end = heap_start + 8;
    // The halt surfaces as a C++ exception that halts() turns into true, which lets the test go on
    // and read the console.
    EXPECT_TRUE(halts([] { parse_placement_options(TEST_CMDLINE); }));
    EXPECT_EQ(console_text(),
              std::string("\n\n") + MSG_TMP_CMDLINE_ALLOC + "\n\n -- System halted");
}

// Holds the arguments of one placement run. output and virt_base go in as defaults and come back
// as the chosen addresses, so a second run in the same test needs SetUp first.
class RandomizeTest : public PlacementTest {
protected:
    // Payload at 18 MiB, output buffer 16 MiB + 48 MiB: the decompressor keeps [18, 64) MiB.
    const uint8_t* input = nullptr;
    uint64_t output = DEFAULT_OUTPUT;
    uint64_t virt_base = DEFAULT_VIRT_BASE;

    // The base SetUp must come first because it sets bp, which the last line writes through. The
    // members are assigned again because tests call this between cases, after a run has changed
    // them.
    void SetUp() override {
        PlacementTest::SetUp();
        input = reinterpret_cast<const uint8_t*>(uintptr_t{0x1200000});
        output = DEFAULT_OUTPUT;
        virt_base = DEFAULT_VIRT_BASE;
        bp->boot_header.init_size = 0x3000000;
    }
    void run(uint64_t needed = NEEDED) {
        randomize_kernel_location(input, 0x123456, &output, needed, &virt_base);
    }
    // Works out the virtual base independently of the code under test. For 34 MiB, (1008 - 34) /
    // 16 rounds down to 60, plus one makes 61 slots, so the base lies between 16 and 976 MiB.
    // needed must not exceed 0x3F000000, or the unsigned subtraction wraps. It relies on
    // next_draw() repeating the number that run() drew, so the fake time stamp counter must not be
    // changed in between.
    uint64_t expected_virtual(uint64_t needed = NEEDED) const {
        const uint64_t slots = ((0x3F000000 - needed) >> 24) + 1;
        return (next_draw() % slots + 1) * 0x1000000;
    }
};

TEST_F(RandomizeTest, NokaslrOrNoCommandLineKeepsEverything) {
    for (const char* cmdline : {static_cast<const char*>(nullptr), "console=ttyS0 nokaslr"}) {
        SCOPED_TRACE(cmdline ? cmdline : "(no command line)");
        SetUp();
        set_cmdline(cmdline);
        // Gives placement plenty of memory, so an unchanged output cannot be put down to a lack of
        // slots.
        add_e820(MiB, GiB);
        run();
        EXPECT_EQ(output, DEFAULT_OUTPUT);
        EXPECT_EQ(virt_base, DEFAULT_VIRT_BASE);
        // This flag tells the two outcomes apart: it is set when a virtual base was drawn, even if
        // the physical default was kept.
        EXPECT_EQ(bp->boot_header.loadflags & KASLR_FLAG, 0);
        // Only the warning: no random draw announces itself.
        EXPECT_EQ(console_text(), warning(KASLR_DISABLED_WARNING));
    }
}

TEST_F(RandomizeTest, ChoosesASlotOutsideEverythingInUseAndAVirtualBase) {
    set_cmdline("console=ttyS0 memmap=16M$512M");
    bp->boot_header.ramdisk_image = 0x30000000;  // 768 MiB
    // The ramdisk fills just [768, 769) MiB, but the next 16 MiB boundary after it is 784 MiB,
    // where the last stretch of slots begins.
    bp->boot_header.ramdisk_size = 0x100000;
    add_e820(0, 640 * 1024);
    add_e820(MiB, GiB - MiB);
    run();

    // [16, 18) MiB is too small, [64, 512) MiB, [528, 768) MiB and [784, 1024) MiB hold slots.
    std::vector<uint64_t> slots;
    // Lists the slots in ascending order: 26 in the first stretch and 13 in each of the other two,
    // 52 in all.
    for (const mem_range r : {mem_range{64 * MiB, 448 * MiB}, mem_range{528 * MiB, 240 * MiB},
                              mem_range{784 * MiB, 240 * MiB}})
        for (uint64_t s = r.start; s + NEEDED <= r.start + r.size; s += 16 * MiB) slots.push_back(s);
    // The total must match before the choice is compared, since the draw is reduced modulo it. A
    // remainder of 26, for example, skips the first stretch and lands on 528 MiB.
    ASSERT_EQ(slot_total, slots.size());
    EXPECT_EQ(output, slots[next_draw() % slots.size()]);
    EXPECT_EQ(virt_base, expected_virtual());
    EXPECT_EQ(bp->boot_header.loadflags & KASLR_FLAG, KASLR_FLAG);
    EXPECT_EQ(console_text(), "Physical KASLR using RDTSC...\nVirtual KASLR using RDTSC...\n");
}

// Checks the recorded ranges themselves. No memory map is added, so recording them must not depend
// on finding a slot.
TEST_F(RandomizeTest, RecordsWhatIsStillInUse) {
    std::string long_cmdline(3000, 'x');
    set_cmdline(long_cmdline.c_str());
    bp->boot_header.ramdisk_image = 0x30000000;
    // The high words supply bits 32 and up: image 0x1 and 0x30000000 make 0x130000000, and size
    // 0x2 and 0x100000 make 0x200100000.
    bp->ramdisk_image_high = 0x1;
    bp->boot_header.ramdisk_size = 0x100000;
    bp->ramdisk_size_high = 0x2;
    run();
    EXPECT_EQ(avoided_ranges[AVOID_DECOMPRESSOR], (mem_range{0x1200000, 0x2e00000}));
    EXPECT_EQ(avoided_ranges[AVOID_RAMDISK], (mem_range{0x130000000, 0x200100000}));
    // The text has 3000 characters, but the recorded range stops at 2048 bytes.
    EXPECT_EQ(avoided_ranges[AVOID_CMDLINE], (mem_range{TEST_CMDLINE, 2048}));
    EXPECT_EQ(avoided_ranges[AVOID_BOOT_PARAMS], (mem_range{TEST_BOOT_PARAMS, 4096}));

    SetUp();
    set_cmdline("a");
    run();
    // A short command line is recorded at its real length: one character and the terminator.
    EXPECT_EQ(avoided_ranges[AVOID_CMDLINE], (mem_range{TEST_CMDLINE, 2}));
}

// Giving up the physical choice must not cost the virtual one: each case keeps the default output
// and still expects a drawn virtual base. The message about an invalid physical address belongs to
// the first case alone; the others are expected to report no such failed search.
TEST_F(RandomizeTest, KeepsThePhysicalDefaultWhenNoSlotQualifies) {
    const std::string disabled = warning(MSG_PHYSICAL_DISABLED);
    const std::string virtual_draw = "Virtual KASLR using RDTSC...\n";
    struct {
        const char* name;
        const char* cmdline;
        uint64_t needed;
        std::string console;
    } cases[] = {
        {"needed size larger than every region", "console=ttyS0", 0x10000000,
         warning(MSG_INVALID_PHYSICAL) + disabled + virtual_draw},
        {"memory limit below minimum plus needed size", "mem=48M", NEEDED,
         disabled + virtual_draw},
        {"more than four memmap ranges",
         "memmap=1M$1G,1M$2G,1M$3G memmap=1M$4G,1M$5G", NEEDED,
         std::string(MSG_MEMMAP_OVERFLOW) + disabled + virtual_draw},
        {"the memory map replaced by the command line", "memmap=exactmap,640K@0,1500M@1M",
         NEEDED, std::string(MSG_MEMMAP_EXACTMAP) + disabled + virtual_draw},
        {"a memmap item without a size before another", "memmap=foo,1G$2G", NEEDED,
         std::string(MSG_MEMMAP_UNREADABLE) + disabled + virtual_draw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_cmdline(c.cmdline);
        // Memory ends at 256 MiB. The 255 MiB region is too small for the first case's 256 MiB,
        // while "mem=48M" fails because 16 MiB plus 34 MiB is already 50 MiB.
        add_e820(MiB, 255 * MiB);
        run(c.needed);
        EXPECT_EQ(output, DEFAULT_OUTPUT);
        EXPECT_EQ(virt_base, expected_virtual(c.needed));
        EXPECT_EQ(bp->boot_header.loadflags & KASLR_FLAG, KASLR_FLAG);
        EXPECT_EQ(console_text(), c.console);
    }
}

TEST_F(RandomizeTest, AMemmapItemBeyondTheFourthRangeDisablesPhysicalRandomisation) {
    // The same reserved ranges split over "memmap" options in different ways. The last range,
    // [512, 528) MiB, lies where the kernel would otherwise often land.
    const std::string overflow =
        std::string(MSG_MEMMAP_OVERFLOW) + warning(MSG_PHYSICAL_DISABLED) +
        "Virtual KASLR using RDTSC...\n";
    struct {
        const char* cmdline;
        bool overflow;
    } cases[] = {
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,16M$512M", true},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G memmap=16M$512M", true},
        {"memmap=1M$1G,1M$2G,1M$3G memmap=1M$4G,16M$512M", true},
        {"memmap=1M$1G memmap=1M$2G,1M$3G memmap=1M$4G quiet memmap=16M$512M", true},
        {"memmap=1M$1G memmap=1M$2G memmap=1M$3G memmap=1M$4G memmap=16M$512M", true},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G", false},
        {"memmap=1M$1G,1M$2G memmap=1M$3G,1M$4G mem=4G", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        SetUp();
        set_cmdline(c.cmdline);
        // Memory ends at 1 GiB, so the four 1 MiB ranges lie outside it and merely use up entries.
        // The 16 MiB range at 512 MiB is the one that matters.
        add_e820(MiB, GiB - MiB);
        run();
        EXPECT_EQ(memmap_overflow, c.overflow);
        if (c.overflow) {
            EXPECT_EQ(output, DEFAULT_OUTPUT);
            EXPECT_EQ(console_text(), overflow);
        } else {
            // A successful choice can never equal the default here: a kernel at 16 MiB would run
            // to 50 MiB, into the decompressor's range that starts at 18 MiB.
            EXPECT_NE(output, DEFAULT_OUTPUT);
            EXPECT_EQ(console_text(),
                      "Physical KASLR using RDTSC...\nVirtual KASLR using RDTSC...\n");
        }
        EXPECT_EQ(virt_base, expected_virtual());
    }
}

TEST_F(RandomizeTest, NeverPlacesTheKernelInMemoryTheCommandLineKeepsFromIt) {
    // 2 GiB of RAM; each command line keeps the kernel off one stretch of it, which takes the
    // slots a random draw would otherwise often pick.
    struct {
        const char* cmdline;
        mem_range kept_off;
    } cases[] = {
        {"memmap=512M$0", {0, 512 * MiB}},
        {"memmap=512M!0", {0, 512 * MiB}},
        {"memmap=512M#0", {0, 512 * MiB}},
        {"memmap=512M%128M-1+2", {128 * MiB, 512 * MiB}},
        {"mem=0 memmap=960M$64M", {64 * MiB, 960 * MiB}},
        {"memmap=1G", {GiB, GiB}},
        {"mem=nopentium mem=1G", {GiB, GiB}},
        {"memmap=foo memmap=1G$512M", {512 * MiB, GiB}},
    };
    for (const auto& c : cases) {
        bool moved = false;
        // One draw could miss the forbidden stretch by luck, so each command line is tried with 16
        // different counter values.
        for (uint64_t tsc = 1; tsc <= 16; tsc++) {
            SCOPED_TRACE(testing::Message() << c.cmdline << " tsc " << tsc);
            SetUp();
            set_cmdline(c.cmdline);
            add_e820(MiB, 2 * GiB - MiB);
            // Has to follow SetUp, which puts the counter back to its fixed value.
            fake_cpu.tsc = tsc * 0x2545f4914f6cdd1dull;
            run();
            EXPECT_EQ(console_text(),
                      "Physical KASLR using RDTSC...\nVirtual KASLR using RDTSC...\n");
            // Both ranges exclude their end, so touching is not overlapping. Against [512, 1536)
            // MiB, a kernel at 464 MiB ends at 498 and is clear, while one at 480 MiB ends at 514
            // and overlaps.
            const bool overlaps =
                output < c.kept_off.start + c.kept_off.size && c.kept_off.start < output + NEEDED;
            EXPECT_FALSE(overlaps) << "kernel at 0x" << std::hex << output;
            moved |= output != DEFAULT_OUTPUT;
        }
        // Without this check most cases would pass even if placement always gave up, since the
        // default [16, 50) MiB often lies outside the forbidden stretch.
        EXPECT_TRUE(moved) << c.cmdline;
    }
}

TEST_F(RandomizeTest, MinimumIsTheOutputCappedAt512MiB) {
    struct {
        const char* name;
        uint64_t output;
        uint64_t lowest_slot;
    } cases[] = {
        {"output at 16 MiB", 16 * MiB, 16 * MiB},
        {"output at 40 MiB rounds up to 48 MiB", 40 * MiB, 48 * MiB},
        {"output at 2 GiB", 2 * GiB, 512 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Has no placement option, but it cannot be left out: with no command line at all,
        // randomisation is switched off.
        set_cmdline("console=ttyS0");
        // The payload in the last MiB of the output buffer keeps the decompressor's range small
        // and out of the way of the lowest slot.
        output = c.output;
        // For an output at 16 MiB the decompressor then keeps [63, 64) MiB, which leaves the slot
        // [16, 50) MiB free.
        input = reinterpret_cast<const uint8_t*>(uintptr_t{c.output + 0x3000000 - MiB});
        // Memory starts at 0, so the lowest slot is decided by the minimum and not by where memory
        // begins.
        add_e820(0, 4 * GiB);
        run();
        // Stops the test if no area was stored, because entry 0 would then mean nothing.
        ASSERT_GT(slot_area_count, 0u);
        EXPECT_EQ(slot_areas[0].start, c.lowest_slot);
    }
}

TEST_F(RandomizeTest, MemoryLimitFollowsThePagingDepth) {
    const uint64_t above_4level = uint64_t{1} << 46;
    for (uint32_t l5 : {0u, 1u}) {
        SCOPED_TRACE(l5);
        SetUp();
        // Set after SetUp, which selects 4-level paging again.
        pgtable_l5_enabled = l5;
        set_cmdline("console=ttyS0");
        // The region begins exactly at the 4-level limit, so it is wholly out of reach with 4
        // levels and wholly usable with 5.
        add_e820(above_4level, GiB);
        run();
        if (l5) {
            // SetUp leaves the 4-level limit in place, so run() itself has to raise it.
            EXPECT_EQ(memory_limit, uint64_t{1} << 52);
            // (1024 - 34) / 16 rounds down to 61, plus one for the slot at the start of the
            // region.
            EXPECT_EQ(slot_total, 62u);
            EXPECT_GE(output, above_4level);
            EXPECT_LT(output, above_4level + GiB);
        } else {
            EXPECT_EQ(memory_limit, above_4level);
            EXPECT_EQ(slot_total, 0u);
            EXPECT_EQ(output, DEFAULT_OUTPUT);
        }
    }
}

TEST_F(RandomizeTest, VirtualBaseStaysInsideTheKernelMapping) {
    struct {
        uint64_t needed;
        // Written out by hand as a check on the formula in expected_virtual: 992 MiB leaves room
        // for bases at 16 and 32 MiB, and 1008 MiB for 16 MiB alone.
        uint64_t slots;
    } cases[] = {{0x2200000, 61}, {0x200000, 63}, {0x3E000000, 2}, {0x3F000000, 1}};
    for (const auto& c : cases) {
        for (uint64_t tsc = 1; tsc <= 50; tsc++) {
            SCOPED_TRACE(testing::Message() << "needed 0x" << std::hex << c.needed << " tsc " << tsc);
            SetUp();
            set_cmdline("nothing");
            fake_cpu.tsc = tsc * 0x2545f4914f6cdd1dull;
            run(c.needed);
            // Zero-based slot number. A base below 16 MiB would wrap to a huge value and fail the
            // comparison with c.slots.
            const uint64_t k = (virt_base - 0x1000000) / 0x1000000;
            EXPECT_EQ(virt_base % 0x1000000, 0u);
            EXPECT_LT(k, c.slots);
            // The bound can be met exactly: 16 MiB plus 1008 MiB is 1 GiB.
            EXPECT_LE(virt_base + c.needed, GiB);
            EXPECT_EQ(virt_base, expected_virtual(c.needed));
        }
    }
}

}  // namespace
