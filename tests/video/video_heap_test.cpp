// The setup's heap in the video step: reset at its start, then the saved screen (when the
// heap holds it and 512 bytes more) and behind it the VESA card's list.
#include "tests/video/video_test.h"

namespace {

class VideoHeap : public VideoTest {};

TEST_F(VideoHeap, SavedScreenThenTheVesaList)
{
    constexpr uint32_t SCREEN_BYTES = 80 * 25 * 2;
    struct heap_case {
        const char* name;
        uint32_t room;  // setup_heap_end - setup_end
        bool saved;
        uint32_t listed;
    };
    const heap_case cases[] = {
        {"plenty", 0x7000, true, 3},
        {"the screen and exactly 512 bytes more", SCREEN_BYTES + 512, true, 3},
        {"one byte short of the screen's 512 more", SCREEN_BYTES + 511, false, 3},
        {"room for two entries only", 16, false, 2},
        {"no heap", 0, false, 0},
    };
    for (const heap_case& c : cases) {
        SetUp();
        vbe = true;
        vbe_modes = {
            {0x108, VBE_TEXT_ATTRS, 80, 60, 1, 4, 0},
            {0x101, VBE_LFB_ATTRS, 640, 480, 1, 8, 4},
            {0x112, VBE_LFB_ATTRS, 640, 480, 1, 32, 6},
        };
        const uint32_t start = fake_setup.setup_end;
        setup_heap_end = start + c.room;
        // Left over from before the video step: the step starts its heap afresh.
        setup_heap_top = start + 0x301;
        header().vid_mode = MODE_CURRENT;
        set_video_mode();

        EXPECT_EQ(video_state.saved_screen.cells, c.saved ? start : 0u) << c.name;
        const video_card& card = video_card_table[VBE_CARD];
        const uint32_t list = start + (c.saved ? SCREEN_BYTES : 0);
        EXPECT_EQ(seg_offset(card.mode_list), list) << c.name;
        EXPECT_EQ(card.mode_count, c.listed) << c.name;
        EXPECT_EQ(setup_heap_top, list + c.listed * 8) << c.name;
    }
}

}  // namespace
