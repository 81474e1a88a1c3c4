/*
 * Exercises the clearing of a stale boot_params page and the joining of the command line address.
 * Pages are filled with a known pattern and passed to scrub_boot_params: a non-zero sentinel byte
 * makes it zero what lies outside preserved_boot_ranges, while a zero one leaves the page alone.
 * The table is also compared with a literal copy, since the first test takes its expectation from
 * it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "arch/x86/boot/boot_params.h"

namespace {

// Linear search through the library's own table. Ranges are half-open: 0x040 with length 20 covers
// 0x040 to 0x053, and 0x054 is already outside.
bool preserved(size_t offset)
{
    for (const boot_params_range &r : preserved_boot_ranges)
        if (offset >= r.offset && offset < r.offset + r.length)
            return true;
    return false;
}

TEST(ScrubBootParams, KeepsOnlyThePreservedRangesOfAStalePage)
{
    alignas(8) uint8_t page[BOOT_PARAMS_SIZE];
    std::memset(page, 0xff, sizeof page);
    scrub_boot_params(reinterpret_cast<boot_params *>(page));

    size_t kept = 0, cleared = 0;
    for (size_t i = 0; i < sizeof page; i++) {
        if (preserved(i)) {
            EXPECT_EQ(page[i], 0xff) << "offset 0x" << std::hex << i;
            kept++;
        } else {
            EXPECT_EQ(page[i], 0) << "offset 0x" << std::hex << i;
            cleared++;
        }
    }
    // preserved() reads the library's table, so a wrong length there could pass the loop above;
    // the literal totals catch it. The twenty lengths add up to 3459, and 4096 - 3459 leaves 637.
    EXPECT_EQ(kept, 3459u);
    EXPECT_EQ(cleared, 637u);
    EXPECT_EQ(reinterpret_cast<boot_params *>(page)->sentinel_byte, 0);
}

TEST(ScrubBootParams, FieldsTheSystemReadsSurviveAndTheOthersGo)
{
    boot_params bp;
    std::memset(&bp, 0x5a, sizeof bp);
    bp.sentinel_byte = 1;
    scrub_boot_params(&bp);

    // Kept: the loader's header, memory map, screen and firmware hand-off.
    EXPECT_EQ(bp.boot_header.cmd_line_ptr, 0x5a5a5a5au);
    EXPECT_EQ(bp.e820_count, 0x5a);
    // The last element is checked to show up a range cut short: 128 entries of 20 bytes fill the
    // 2560 bytes from 0x2d0.
    EXPECT_EQ(bp.e820_list[127].type, 0x5a5a5a5au);
    EXPECT_EQ(bp.display_info.cursor_y, 0x5a);
    EXPECT_EQ(bp.firmware_info.memory_map_high, 0x5a5a5a5au);
    EXPECT_EQ(bp.disk_info[5].drive_parameters[73], 0x5a);
    EXPECT_EQ(bp.mbr_signatures[15], 0x5a5a5a5au);
    // Cleared: the address fields a stale sector must not hand on, EDID, keyboard, sentinel.
    EXPECT_EQ(bp.rsdp_address, 0u);
    EXPECT_EQ(bp.ramdisk_image_high, 0u);
    EXPECT_EQ(bp.ramdisk_size_high, 0u);
    EXPECT_EQ(bp.cmd_line_ptr_high, 0u);
    EXPECT_EQ(bp.edid_info[0], 0);
    EXPECT_EQ(bp.keyboard_flags, 0);
    EXPECT_EQ(bp.sentinel_byte, 0);

    // The sentinel is gone, so a second scrub changes nothing.
    bp.rsdp_address = 0x1234;
    scrub_boot_params(&bp);
    EXPECT_EQ(bp.rsdp_address, 0x1234u);
}

TEST(ScrubBootParams, LeavesAPageWithoutSentinelUntouched)
{
    uint8_t page[BOOT_PARAMS_SIZE];
    for (size_t i = 0; i < sizeof page; i++)
        page[i] = static_cast<uint8_t>(i * 13 + 7);
    // The pattern gives 42 at this offset (495 * 13 + 7 = 6442, modulo 256), which would start the
    // scrub.
    page[0x1ef] = 0;
    uint8_t before[BOOT_PARAMS_SIZE];
    std::memcpy(before, page, sizeof page);
    scrub_boot_params(reinterpret_cast<boot_params *>(page));
    EXPECT_EQ(0, std::memcmp(page, before, sizeof page));
}

TEST(PreservedBootRanges, AreTheTwentyDisjointRangesInTableOrder)
{
    // Not in ascending order: 0x290 stands before 0x1ec and 0x13c comes last, and the comparison
    // goes index by index.
    const boot_params_range want[] = {
        {0x000, 64},  {0x040, 20},  {0x058, 8},    {0x060, 16},  {0x080, 16},
        {0x090, 16},  {0x0a0, 16},  {0x0b0, 16},   {0x1c0, 32},  {0x1e0, 4},
        {0x1e4, 4},   {0x1e8, 1},   {0x1e9, 1},    {0x1ea, 1},   {0x290, 64},
        {0x1ec, 1},   {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
    };
    for (unsigned i = 0; i < PRESERVED_BOOT_RANGE_COUNT; i++) {
        EXPECT_EQ(preserved_boot_ranges[i].offset, want[i].offset) << i;
        EXPECT_EQ(preserved_boot_ranges[i].length, want[i].length) << i;
        for (unsigned j = 0; j < i; j++) {
            const auto &a = preserved_boot_ranges[i], &b = preserved_boot_ranges[j];
            // Ranges may touch, as 0x1e0 + 4 = 0x1e4 does, but must not share a byte.
            EXPECT_TRUE(a.offset + a.length <= b.offset || b.offset + b.length <= a.offset)
                << i << " overlaps " << j;
        }
    }
}

TEST(BootParams, CommandLineAddressJoinsBothHalves)
{
    struct {
        uint32_t low, high;
        uint64_t address;
    } cases[] = {
        {0, 0, 0},
        {0, 1, 0x100000000ull},  // not absent: only both halves zero mean no command line
        {0x20000, 0, 0x20000},
        {0x89abcdef, 0x01234567, 0x0123456789abcdefull},
    };
    for (const auto &c : cases) {
        boot_params bp{};
        bp.boot_header.cmd_line_ptr = c.low;
        bp.cmd_line_ptr_high = c.high;
        EXPECT_EQ(boot_cmdline_address(&bp), c.address);
    }
}

}  // namespace
