// Mode numbers from the loader, the VGA card's modes and registers, the saved screen, the
// EDID read.
#include "tests/video/video_test.h"

namespace {

// Checks the video step against a simulated adapter whose kind, VESA modes, cursor and BIOS
// answers are fixture fields. Most tests put a number into header().vid_mode, call set_video_mode
// and compare the BIOS calls, port accesses, text cells and display_info with what a table
// expects; the adapter test calls probe_video_cards directly. with_vbe and fill_screen prepare the
// mode list and the old screen, so they belong between SetUp and the call. The table loops repeat
// SetUp because cards, calls and screen carry over from one run to the next.
class VideoMode : public VideoTest {
protected:
    // The VESA modes most tests see: text 80x60, 8-bit and 32-bit linear graphics.
    void with_vbe()
    {
        vbe = true;
        // The order counts: the VESA card lists its modes behind the seven VGA ones, so 0x108 gets
        // menu position 7.
        vbe_modes = {
            {0x108, VBE_TEXT_ATTRS, 80, 60, 1, 4, 0},
            {0x101, VBE_LFB_ATTRS, 640, 480, 1, 8, 4},
            {0x112, VBE_LFB_ATTRS, 640, 480, 1, 32, 6},
        };
    }
    void fill_screen(unsigned cells)
    {
        // The low byte of the index serves as the character, so a cell that lands in the wrong row
        // or column shows up. Attribute 0x1f keeps filled cells apart from blanks, which are
        // 0x0720.
        for (unsigned i = 0; i < cells; i++)
            set_text_cell(i, uint16_t(0x1f00 | (i & 0xff)));
    }
};

TEST_F(VideoMode, LoaderNumbersPickTheMode)
{
    struct number_case {
        const char* name;
        uint16_t vid_mode;
        std::vector<uint8_t> modes_set;  // INT 10h AH = 0
        uint16_t vbe_set;                // BX of AX = 4F02h, 0 for none
        uint8_t lines;
        // A number that worked is kept as given; one that failed ends in the menu prompt, whose
        // time-out leaves MODE_CURRENT.
        uint16_t vid_mode_after;
        const char* message;
    };
    // A geometry has the rows in the high byte and the columns in the low one: 0x1c50 is 28 rows
    // of 80. VESA modes are numbered from 0x200 above their own number (0x108 becomes 0x308), BIOS
    // modes from 0x100 (0x54 becomes 0x154).
    const number_case cases[] = {
        {"normal", MODE_NORMAL, {3}, 0, 25, MODE_NORMAL, ""},
        {"extended: 8-point font", MODE_EXTENDED, {3}, 0, 50, MODE_EXTENDED, ""},
        {"current: nothing set", MODE_CURRENT, {}, 0, 25, MODE_CURRENT, ""},
        {"menu position 2: 80x43", 2, {3, 3}, 0, 43, 2, ""},
        {"VGA number 0x0f03: 80x28", 0x0f03, {3}, 0, 28, 0x0f03, ""},
        {"geometry 80x28", 0x1c50, {3}, 0, 28, 0x1c50, ""},
        {"geometry 80x25 is the first such entry", 0x1950, {3}, 0, 25, 0x1950, ""},
        {"menu position 7: the first VESA mode", 7, {}, 0x108, 60, 7, ""},
        {"VESA text mode by number", 0x308, {}, 0x108, 60, 0x308, ""},
        {"VESA number outside the list", 0x3ff, {}, 0, 25, MODE_CURRENT,
         "Undefined video mode number: 3ff\n"},
        {"BIOS mode by number", 0x154, {0x54}, 0, 25, 0x154, ""},
        {"BIOS mode the BIOS refuses", 0x155, {0x55}, 0, 25, MODE_CURRENT,
         "Undefined video mode number: 155\n"},
        {"number naming nothing", 0x5553, {}, 0, 25, MODE_CURRENT,
         "Undefined video mode number: 5553\n"},
    };
    const std::string menu_prompt =
        "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n";
    for (const number_case& c : cases) {
        SetUp();
        with_vbe();
        // The BIOS takes 0x54 only. Mode 0x55 is still tried, so it appears in modes_set()
        // although the number fails.
        bios_modes_taken = {0x54};
        header().vid_mode = c.vid_mode;
        set_video_mode();

        const display_info& d = setup_boot_params.display_info;
        EXPECT_EQ(modes_set(), c.modes_set) << c.name;
        const std::vector<bios_regs> vbe_sets = video_calls(0x4f02);
        if (c.vbe_set) {
            // Asserted rather than expected, since the next line indexes the first call.
            ASSERT_EQ(vbe_sets.size(), 1u) << c.name;
            EXPECT_EQ(vbe_sets[0].bx(), c.vbe_set) << c.name;
        } else {
            EXPECT_TRUE(vbe_sets.empty()) << c.name;
        }
        EXPECT_EQ(d.text_lines, c.lines) << c.name;
        EXPECT_EQ(d.text_columns, 80) << c.name;
        EXPECT_EQ(header().vid_mode, c.vid_mode_after) << c.name;
        const std::string expected_screen =
            *c.message ? std::string(c.message) + menu_prompt : std::string();
        // The console sends "\r" before each "\n"; dropping it lets the screen compare with the
        // plain text.
        std::string normalised;
        for (char ch : screen())
            if (ch != '\r')
                normalised += ch;
        EXPECT_EQ(normalised, expected_screen) << c.name;
    }
}

TEST_F(VideoMode, VgaProbeNamesTheAdapterAndItsModes)
{
    struct adapter_case {
        adapter a;
        const char* name;
        uint32_t count;
        uint8_t video_type;
        uint16_t ega_info;
    };
    // ega_info is the BX that came back: 0x0010 for the CGA, which does not know the service and
    // leaves BL as it was.
    const adapter_case cases[] = {
        {adapter::cga, "CGA/MDA/HGC", 1, 0, 0x0010},
        {adapter::ega, "EGA", 2, 0, 0x0003},
        {adapter::vga, "VGA", 7, VIDEO_TYPE_VGA_TEXT, 0x0003},
    };
    for (const adapter_case& c : cases) {
        SetUp();
        kind = c.a;
        // Group 0 covers the VGA and VESA cards; the BIOS card is left out until the menu's scan.
        probe_video_cards(0);
        const video_card& vga = video_card_table[VGA_CARD];
        EXPECT_STREQ(vga.card_name, c.name);
        ASSERT_EQ(vga.mode_count, c.count) << c.name;
        EXPECT_EQ(vga.mode_list[0].mode, VGA_MODE_80X25) << c.name;
        EXPECT_EQ(setup_boot_params.display_info.video_type, c.video_type) << c.name;
        EXPECT_EQ(setup_boot_params.display_info.ega_info, c.ega_info) << c.name;
        // The cast ties the fixture's adapter enum to the numbers in video_adapter, so both must
        // keep the same values.
        EXPECT_EQ(video_state.video_adapter, uint8_t(c.a)) << c.name;
        EXPECT_EQ(video_card_table[VBE_CARD].mode_count, 0u) << "no VESA BIOS";
        EXPECT_EQ(video_card_table[BIOS_CARD].mode_count, 0u) << "the BIOS card waits for a scan";
    }
    // A second probe of the same group does nothing.
    const size_t calls = fake_bios.calls.size();
    probe_video_cards(0);
    EXPECT_EQ(fake_bios.calls.size(), calls);
}

TEST_F(VideoMode, EgaEightPointFontGives43Rows)
{
    kind = adapter::ega;
    // 350 scan lines hold 43 whole rows of 8 lines (344), where the VGA's 400 lines hold 50.
    scan_lines = 350;
    header().vid_mode = MODE_EXTENDED;
    set_video_mode();
    const display_info& d = setup_boot_params.display_info;
    EXPECT_EQ(d.text_lines, 43);
    EXPECT_EQ(d.video_type, 0);
    const std::vector<bios_regs> font = video_calls(0x1112);
    ASSERT_EQ(font.size(), 1u);
    EXPECT_EQ(font[0].bl(), 0);
    EXPECT_EQ(cursor_shape, 0x0607) << "cursor on scan lines 6 to 7";
}

// The 480-line modes program the CRT controller and the miscellaneous output register; the
// CRT controller sits at 0x3d4 or 0x3b4 after bit 0 of that register.
TEST_F(VideoMode, FourHundredEightyLineModesProgramTheRegisters)
{
    struct lines_case {
        uint16_t mode;
        uint8_t misc;
        uint8_t vertical_end_low;
        uint16_t font_ax;  // 0: no font load
        uint8_t lines;
    };
    // The vertical end is the last displayed line, rows times font height less one. 30 rows of 16
    // or 60 of 8 make 480, so 479 = 0x1df and the low byte is 0xdf; 34 rows of 14 make 476, so 475
    // = 0x1db and 0xdb.
    const lines_case cases[] = {
        {VGA_MODE_80X30, 0x67, 0xdf, 0, 30},
        {VGA_MODE_80X34, 0x67, 0xdb, 0x1111, 34},
        {VGA_MODE_80X60, 0x67, 0xdf, 0x1112, 60},
        {VGA_MODE_80X30, 0x66, 0xdf, 0, 30},
    };
    for (const lines_case& c : cases) {
        SetUp();
        const uint16_t crt = (c.misc & 1) ? 0x3d4 : 0x3b4;
        fake_port_io.expect_in(0x3cc, c.misc);
        // Each word carries the register index in its low byte and the value in its high byte.
        // Register 0x11 goes first because its bit 7, cleared here, write-protects registers 0 to
        // 7, among them 6 and 7, which follow.
        const uint16_t crt_480[] = {0x0c11, 0x0b06, 0x3e07, 0xea10, 0xdf12, 0xe715, 0x0416};
        for (uint16_t w : crt_480)
            fake_port_io.expect_out16(crt, w);
        fake_port_io.expect_in(0x3cc, c.misc);
        // The mask keeps bit 0, so the CRT controller stays at the port it was found at: 0x67
        // becomes 0xe7, and 0x66 becomes 0xe6.
        fake_port_io.expect_out(0x3c2, uint8_t((c.misc & 0x0d) | 0xe2));
        fake_port_io.expect_in(0x3cc, c.misc);
        fake_port_io.expect_out16(crt, 0x3e07);
        // Replaces the low byte of the vertical end that the common 480-line values set, 0xdf,
        // with the one for this mode's rows.
        fake_port_io.expect_out16(crt, uint16_t(c.vertical_end_low << 8 | 0x12));

        header().vid_mode = c.mode;
        set_video_mode();
        // Checked inside the loop, as the next SetUp resets the port fake and with it any access
        // still pending.
        EXPECT_EQ(fake_port_io.pending(), 0u) << std::hex << c.mode;
        EXPECT_EQ(video_calls(0x1111).size(), c.font_ax == 0x1111 ? 1u : 0u) << std::hex << c.mode;
        EXPECT_EQ(video_calls(0x1112).size(), c.font_ax == 0x1112 ? 1u : 0u) << std::hex << c.mode;
        EXPECT_EQ(setup_boot_params.display_info.text_lines, c.lines);
    }
}

// Bit 15 of the number: after the 8-point font, the vertical display end is recomputed for
// 50 rows of 8 lines (399 = 0x18f: low byte 0x8f, bit 8 into bit 1 of the overflow register).
TEST_F(VideoMode, RecalcBitReprogramsTheVerticalTiming)
{
    // Without protection off, the write to register 7 would not take full effect, so register 0x11
    // is read and written back with bit 7 cleared first: 0x8e becomes 0x0e. In register 7, 0xbd
    // clears bits 1 and 6, which hold bits 8 and 9 of the vertical end; for 399 only bit 8 is set.
    fake_port_io.expect_in(0x3cc, 0x67);
    fake_port_io.expect_out(0x3d4, 0x11);
    fake_port_io.expect_in(0x3d5, 0x8e);
    fake_port_io.expect_out16(0x3d4, 0x0e11);  // write protection off
    fake_port_io.expect_out16(0x3d4, 0x8f12);
    fake_port_io.expect_out(0x3d4, 0x07);
    fake_port_io.expect_in(0x3d5, 0x5d);
    fake_port_io.expect_out16(0x3d4, 0x1f07);  // 0x5d & 0xbd = 0x1d, | 0x02
    // Bit 15 on top of 0x0f01, the 80x50 mode; the whole number, that bit included, stays in
    // vid_mode.
    header().vid_mode = 0x8f01;
    set_video_mode();
    EXPECT_EQ(header().vid_mode, 0x8f01);
    EXPECT_EQ(setup_boot_params.display_info.text_lines, 50);
}

TEST_F(VideoMode, ScreenIsCarriedIntoTheNewMode)
{
    struct screen_case {
        const char* name;
        uint16_t columns_before;
        uint16_t cursor_before;  // DH row, DL column
        uint16_t vid_mode;
        bool heap_room;
        int cursor_after;  // DX of the cursor set, -1: not set
    };
    // The cursor is clamped to the new screen: column 0x64 = 100 becomes 0x4f = 79 in 80 columns,
    // and row 0x2a = 42 becomes 0x1b = 27 in 28 rows.
    const screen_case cases[] = {
        {"80x25 into 80x50: rows below blank", 80, 0x1705, MODE_EXTENDED, true, 0x1705},
        {"132 columns into 80: rows cut, cursor column clamped", 132, 0x0564, MODE_NORMAL, true,
         0x054f},
        {"40 columns into 80: blank to the right", 40, 0x0203, MODE_NORMAL, true, 0x0203},
        {"row below the new screen clamped", 80, 0x2a00, 0x0f03, true, 0x1b00},
        {"no heap for the copy", 80, 0x1705, MODE_EXTENDED, false, -1},
        {"current mode: nothing restored", 80, 0x1705, MODE_CURRENT, true, -1},
    };
    for (const screen_case& c : cases) {
        SetUp();
        set_bda(c.columns_before, 25, 16);
        cursor_position = c.cursor_before;
        const unsigned old_cells = c.columns_before * 25u;
        fill_screen(old_cells);
        // A cell takes two bytes and the copy needs 512 bytes beyond the screen, so 511 is one too
        // few.
        if (!c.heap_room)
            setup_heap_end = fake_setup.setup_end + old_cells * 2 + 511;
        header().vid_mode = c.vid_mode;
        set_video_mode();

        const display_info& d = setup_boot_params.display_info;
        const std::vector<bios_regs> cursor_sets = fake_bios.calls_to(0x10, 0x02);
        if (c.cursor_after < 0) {
            EXPECT_TRUE(cursor_sets.empty()) << c.name;
            // Separates the two cases without a restore: lacking heap room nothing was saved,
            // while in the current mode the copy exists but is not written back.
            EXPECT_EQ(video_state.saved_screen.cells != 0, c.heap_room) << c.name;
            continue;
        }
        ASSERT_EQ(cursor_sets.size(), 1u) << c.name;
        EXPECT_EQ(cursor_sets[0].dx(), c.cursor_after) << c.name;
        EXPECT_EQ(d.cursor_x, c.cursor_after & 0xff) << c.name;
        for (unsigned y = 0; y < d.text_lines; y++) {
            for (unsigned x = 0; x < d.text_columns; x++) {
                // The old index uses the old width and text_cell the new one, so rows must be laid
                // out again, not copied in one run. From 132 to 80 columns, the start of row 1
                // moves from cell 132 to cell 80.
                const unsigned old = y * c.columns_before + x;
                // Cells outside the old screen are blanks, a space with attribute 7.
                const uint16_t want = y < 25 && x < c.columns_before
                                          ? uint16_t(0x1f00 | (old & 0xff))
                                          : uint16_t(0x0720);
                ASSERT_EQ(text_cell(y * d.text_columns + x), want)
                    << c.name << " row " << y << " column " << x;
            }
        }
    }
}

TEST_F(VideoMode, MonochromeTextIsSavedFromItsOwnSegment)
{
    bios_mode = 7;
    fill_screen(80 * 25);
    header().vid_mode = MODE_NORMAL;
    set_video_mode();
    // MODE_NORMAL does set the mode again, but on a monochrome screen that is mode 7, not 3.
    EXPECT_EQ(modes_set(), std::vector<uint8_t>{7}) << "mode 7 stays monochrome";
    EXPECT_EQ(video_state.text_segment, 0xb000);
    // The last cell, 1999 = 0x7cf, must hold 0x1fcf, which shows that the copy reached the end of
    // the screen.
    EXPECT_EQ(text_cell(80 * 25 - 1), 0x1f00 | ((80 * 25 - 1) & 0xff));
}

TEST_F(VideoMode, EdidIsReadWhenTheVesaBiosOffersIt)
{
    struct edid_case {
        const char* name;
        bool vbe;
        uint16_t version;
        bool ddc;
        size_t ddc_calls;
        bool read;
    };
    // The first DDC call asks what the service can do and the second reads the block, so a refusal
    // stops after one. VBE 1.2 gets no call even though the fixture would answer it.
    const edid_case cases[] = {
        {"no VESA BIOS", false, 0, true, 0, false},
        {"VBE 1.2: no DDC service", true, 0x0102, true, 0, false},
        {"VBE 2.0 without DDC", true, 0x0200, false, 1, false},
        {"VBE 3.0 with DDC", true, 0x0300, true, 2, true},
    };
    for (const edid_case& c : cases) {
        SetUp();
        vbe = c.vbe;
        vbe_version = c.version;
        ddc = c.ddc;
        // No mode has to be set for the EDID to be read.
        header().vid_mode = MODE_CURRENT;
        set_video_mode();
        const std::vector<bios_regs> calls = video_calls(0x4f15);
        ASSERT_EQ(calls.size(), c.ddc_calls) << c.name;
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].bx(), 0) << c.name;
            EXPECT_EQ(calls[0].es, 0) << c.name;
            EXPECT_EQ(calls[0].edi, 0u) << c.name;
        }
        if (calls.size() == 2) {
            // BL = 1 asks for the read; DX = 0 selects the first EDID block.
            EXPECT_EQ(calls[1].bx(), 1) << c.name;
            EXPECT_EQ(calls[1].cx(), 0) << c.name;
            EXPECT_EQ(calls[1].dx(), 0) << c.name;
        }
        // Bytes that were not read hold the filler 0x13. A read block has i ^ 0x5a at byte i, 0x5a
        // and then 0x5b, so a shifted or short copy fails.
        for (unsigned i = 0; i < 128; i++)
            ASSERT_EQ(setup_boot_params.edid_info[i], c.read ? uint8_t(i ^ 0x5a) : 0x13)
                << c.name << " byte " << i;
    }
}

}  // namespace
