// How a number finds its mode when a card lists entries without a full geometry: an entry
// with no width and no height is hidden (no position, not listed), one with only one of them
// keeps a position though the list does not show it.
#include "tests/video/video_test.h"

namespace {

class VideoLookup : public VideoTest {
protected:
    void with_partial_geometries()
    {
        vbe = true;
        vbe_modes = {
            {0x108, VBE_TEXT_ATTRS, 80, 60, 1, 4, 0},
            {0x109, VBE_TEXT_ATTRS, 0, 0, 1, 4, 0},    // hidden
            {0x10a, VBE_TEXT_ATTRS, 0, 43, 1, 4, 0},   // positioned, not listed
            {0x10b, VBE_TEXT_ATTRS, 132, 25, 1, 4, 0},
        };
    }
};

TEST_F(VideoLookup, PositionsCountEntriesWithEitherDimension)
{
    struct lookup_case {
        uint16_t number;
        uint16_t vbe_set;  // BX of AX = 4F02h
    };
    const lookup_case cases[] = {
        {7, 0x108},       // after the seven VGA modes
        {8, 0x10a},       // the hidden entry has no position
        {9, 0x10b},
        {0x309, 0x109},   // a hidden entry is still found by its number
        {0x2b00, 0x10a},  // and one with a single dimension by its geometry
    };
    for (const lookup_case& c : cases) {
        SetUp();
        with_partial_geometries();
        probe_video_cards(0);
        ASSERT_EQ(video_card_table[VBE_CARD].mode_count, 4u);
        EXPECT_EQ(set_mode_by_number(c.number), 0) << std::hex << c.number;
        const std::vector<bios_regs> sets = video_calls(0x4f02);
        ASSERT_EQ(sets.size(), 1u) << std::hex << c.number;
        EXPECT_EQ(sets[0].bx(), c.vbe_set) << std::hex << c.number;
    }
}

// The list shows only entries with both dimensions, so its keys run ahead of the positions.
TEST_F(VideoLookup, ListShowsOnlyFullGeometries)
{
    with_partial_geometries();
    probe_video_cards(0);
    list_video_modes();
    const std::string& s = screen();
    EXPECT_NE(s.find("7 308   80x60      VESA  "), std::string::npos) << s;
    EXPECT_NE(s.find("8 30B  132x25      VESA  "), std::string::npos) << s;
    EXPECT_EQ(s.find("309"), std::string::npos) << s;
    EXPECT_EQ(s.find("30A"), std::string::npos) << s;
}

TEST_F(VideoLookup, AlreadyListedLooksAtEveryCardsCountedEntries)
{
    with_partial_geometries();
    probe_video_cards(0);
    struct listed_case {
        uint16_t mode;
        int listed;
    };
    const listed_case cases[] = {
        {0x0f00, 1}, {0x0f07, 1}, {0x0f04, 0}, {0x309, 1}, {0x30b, 1}, {0x108, 0}, {0x154, 0},
    };
    for (const listed_case& c : cases)
        EXPECT_EQ(mode_already_listed(c.mode), c.listed) << std::hex << c.mode;
    // Entries past a card's count are not part of its list.
    video_card_table[VBE_CARD].mode_count = 3;
    EXPECT_EQ(mode_already_listed(0x30b), 0);
}

}  // namespace
