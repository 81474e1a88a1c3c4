// The text screen that the setup records for the kernel, and the heap's room test.
#include "tests/video/video_test.h"

namespace {

class SetupVideo : public VideoTest {};

TEST_F(SetupVideo, RecordsCursorModeAndGeometry)
{
    struct screen_case {
        const char* name;
        uint16_t cursor_shape;  // CH start line, CL end line
        uint8_t mode_al;
        uint8_t flags;
        uint8_t video_mode;
    };
    const screen_case cases[] = {
        {"visible cursor, colour text", 0x0607, 0x03, 0, 3},
        {"disable bit in the start line", 0x2607, 0x03, VIDEO_FLAG_CURSOR_HIDDEN, 3},
        {"start line below the end line", 0x0e0d, 0x03, VIDEO_FLAG_CURSOR_HIDDEN, 3},
        {"monochrome text, bit 7 of AL dropped", 0x0b0c, 0x87, 0, 7},
    };
    for (const screen_case& c : cases) {
        SetUp();
        // A CGA adapter: the rows stay 25 whatever the BIOS data area says.
        kind = adapter::cga;
        bios_mode = c.mode_al;
        video_page = 2;
        cursor_shape = c.cursor_shape;
        const uint16_t columns = 132, font = 8;
        sim_memory_write(0x44a, &columns, 2);
        sim_memory_write(0x485, &font, 2);
        const uint8_t rows_minus_one = 42;  // not read without an EGA or VGA adapter
        sim_memory_write(0x484, &rows_minus_one, 1);
        header().vid_mode = MODE_CURRENT;
        set_video_mode();
        const display_info& d = setup_boot_params.display_info;
        EXPECT_EQ(d.cursor_x, 5) << c.name;
        EXPECT_EQ(d.cursor_y, 23) << c.name;
        EXPECT_EQ(d.video_flags, c.flags) << c.name;
        EXPECT_EQ(d.video_mode, c.video_mode) << c.name;
        EXPECT_EQ(d.video_page, 2) << c.name;
        EXPECT_EQ(d.font_height, 8) << c.name;
        EXPECT_EQ(d.text_columns, 132) << c.name;
        EXPECT_EQ(d.text_lines, 25) << c.name;
        EXPECT_EQ(header().vid_mode, MODE_CURRENT) << c.name;
        EXPECT_TRUE(modes_set().empty()) << c.name << ": the current mode is kept";
    }
}

TEST_F(SetupVideo, HeapRoomIsASignedDifference)
{
    struct room_case {
        uint32_t top, end, n;
        bool room;
    };
    const room_case cases[] = {
        {0x6000, 0x6100, 0x100, true},
        {0x6000, 0x6100, 0x101, false},
        {0x6000, 0x6000, 0, true},
        {0x6100, 0x6000, 0, false},  // end below top: no room at all
    };
    for (const room_case& c : cases) {
        setup_heap_top = c.top;
        setup_heap_end = c.end;
        EXPECT_EQ(heap_has_room(c.n), c.room) << std::hex << c.top << " " << c.end << " " << c.n;
    }
}

}  // namespace
