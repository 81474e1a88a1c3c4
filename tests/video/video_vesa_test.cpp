// The VESA card's mode list and graphics modes, and the BIOS card's mode setting.
#include "tests/video/video_test.h"

// Found by argument lookup, so beside the record's own namespace.
inline bool operator==(const video_mode_entry& a, const video_mode_entry& b)
{
    return a.mode == b.mode && a.width == b.width && a.height == b.height && a.depth == b.depth;
}

// Lets a failed comparison print entries readably, such as {308, 80x60x0}. The mode is in hex like
// the numbers in the tests, and the stream is switched back to decimal for the sizes.
inline std::ostream& operator<<(std::ostream& os, const video_mode_entry& e)
{
    return os << std::hex << "{" << e.mode << ", " << std::dec << e.width << "x" << e.height
              << "x" << e.depth << "}";
}

namespace {

class VideoVesa : public VideoTest {
protected:
    // The mode numbers for which AX = 4F01h was called, in order. They tell a mode dropped by its
    // number alone from one dropped after its information was read.
    std::vector<uint16_t> mode_info_queries() const
    {
        std::vector<uint16_t> out;
        for (const bios_regs& r : video_calls(0x4f01))
            out.push_back(r.cx());
        return out;
    }
};

// Each entry of the BIOS list breaks one condition or passes them all. A listed number is the VESA
// number plus 0x200, so 0x108 becomes 0x308, and a text mode is listed with depth 0 although its
// block says 4 bits.
TEST_F(VideoVesa, ProbeListsUsableTextAndLinearGraphicsModes)
{
    vbe = true;
    vbe_modes = {
        {0x108, VBE_TEXT_ATTRS, 80, 60, 1, 4, 0},
        {0x101, VBE_LFB_ATTRS, 640, 480, 1, 8, 4},
        {0x112, VBE_LFB_ATTRS, 640, 480, 1, 32, 6},
        {0x102, VBE_BANKED_ATTRS, 800, 600, 1, 8, 4},  // no linear frame buffer
        {0x10d, VBE_LFB_ATTRS, 320, 200, 4, 4, 3},     // planar
        {0x11a, VBE_LFB_ATTRS, 1280, 1024, 1, 16, 5},  // neither packed nor direct
        {0x10a, 0x0b, 132, 43, 1, 4, 0},               // text without BIOS output
        {0x200, VBE_LFB_ATTRS, 1024, 768, 1, 32, 6},   // number beyond 0x1ff
        {0x103, VBE_LFB_ATTRS, 800, 600, 1, 8, 4, true},  // the BIOS refuses its information
        {0x101, VBE_LFB_ATTRS, 640, 480, 1, 8, 4},     // listed twice by the BIOS
    };
    probe_video_cards(0);
    const video_card& card = video_card_table[VBE_CARD];
    const std::vector<video_mode_entry> listed(card.mode_list, card.mode_list + card.mode_count);
    const std::vector<video_mode_entry> want = {
        {0x308, 80, 60, 0}, {0x301, 640, 480, 8}, {0x312, 640, 480, 32}, {0x301, 640, 480, 8}};
    EXPECT_EQ(listed, want);
    // Nine queries for ten modes: 0x200 is dropped before the BIOS is asked. The repeated 0x101 is
    // asked for and listed again, since the probe doesn't remove duplicates.
    EXPECT_EQ(mode_info_queries(),
              (std::vector<uint16_t>{0x108, 0x101, 0x112, 0x102, 0x10d, 0x11a, 0x10a, 0x103,
                                     0x101}));
    // The list starts at the heap's aligned top, behind the saved screen's place.
    EXPECT_EQ(seg_offset(card.mode_list) % 2, 0u);
    // Four entries of 8 bytes each were taken from the heap; the rejected modes left no gaps.
    EXPECT_EQ(setup_heap_top, seg_offset(card.mode_list) + 4 * 8);
}

// In both cases the mode on offer is usable, so an empty list can only come from the controller
// check. No mode information may be asked for either.
TEST_F(VideoVesa, ProbeRefusesOldOrMissingExtensions)
{
    struct refusal_case {
        const char* name;
        bool vbe;
        uint16_t version;
    };
    const refusal_case cases[] = {
        {"no VESA BIOS", false, 0x0300},
        {"VBE 1.1", true, 0x0101},
    };
    for (const refusal_case& c : cases) {
        SetUp();
        vbe = c.vbe;
        vbe_version = c.version;
        vbe_modes = {{0x101, VBE_LFB_ATTRS, 640, 480, 1, 8, 4}};
        probe_video_cards(0);
        EXPECT_EQ(video_card_table[VBE_CARD].mode_count, 0u) << c.name;
        EXPECT_TRUE(mode_info_queries().empty()) << c.name;
    }

    // A block without the "VESA" signature counts as no extension either.
    SetUp();
    // Replaces the whole VBE handler. Version and status are good here, which leaves the signature
    // as the only reason to refuse.
    fake_bios.on(0x10, 0x4f, [](bios_regs& r) {
        auto* c = static_cast<vbe_controller_block*>(seg_ptr(r.edi));
        memcpy(c->signature, "VBE2", 4);
        c->version = 0x0300;
        r.set_ax(0x004f);
    });
    EXPECT_EQ(vbe_mode_probe(), 0);
}

TEST_F(VideoVesa, ProbeStopsWhenTheHeapIsFull)
{
    vbe = true;
    for (uint16_t n = 0x100; n < 0x108; n++)
        vbe_modes.push_back({n, VBE_TEXT_ATTRS, 80, 25, 1, 4, 0});
    // An odd top makes the alignment visible: one byte is skipped, so that the 16-bit fields of
    // the entries start at an even offset.
    setup_heap_top = 0x7001;  // odd: the list starts at 0x7002
    // Room for two entries of 8 bytes and 7 bytes more, one short of a third.
    setup_heap_end = 0x7002 + 2 * 8 + 7;
    EXPECT_EQ(vbe_mode_probe(), 2);
    EXPECT_EQ(seg_offset(video_card_table[VBE_CARD].mode_list), 0x7002u);
    EXPECT_EQ(setup_heap_top, 0x7012u);
    // Six more modes would qualify, but the probe tests the room before it asks for a mode's
    // information, so the third is never queried.
    EXPECT_EQ(mode_info_queries().size(), 2u);
}

// A BIOS whose list has no end marker: the walk ends after one pass over the list's segment.
TEST_F(VideoVesa, ProbeEndsOnAListWithoutItsEndMarker)
{
    vbe = true;
    vbe_list_terminated = false;
    // The list repeats 0x200, which is outside the VESA range, so nothing is queried or listed.
    // What counts is that the call returns at all.
    EXPECT_EQ(vbe_mode_probe(), 0);
    EXPECT_TRUE(mode_info_queries().empty());
}

// A loader without a heap: nothing is listed and no screen is saved, but a VESA number still
// reaches the card through its range of numbers.
TEST_F(VideoVesa, WithoutAHeapNumbersStillReachTheCard)
{
    vbe = true;
    vbe_modes = {{0x101, VBE_LFB_ATTRS, 640, 480, 1, 8, 4}};
    // With the heap's end at the end of the setup there is no room for a single entry or for a
    // copy of the screen.
    setup_heap_end = fake_setup.setup_end;
    header().vid_mode = 0x301;
    set_video_mode();
    EXPECT_EQ(video_card_table[VBE_CARD].mode_count, 0u);
    EXPECT_EQ(video_state.saved_screen.cells, 0u);
    const std::vector<bios_regs> sets = video_calls(0x4f02);
    ASSERT_EQ(sets.size(), 1u);
    // 0x301 less 0x200 is VESA mode 0x101, and 0x4000 asks for the linear frame buffer.
    EXPECT_EQ(sets[0].bx(), 0x4101);
    EXPECT_EQ(setup_boot_params.display_info.video_type, VIDEO_TYPE_VESA_LFB);
    EXPECT_EQ(setup_heap_top, fake_setup.setup_end);
}

// Sets a graphics mode through the whole of set_video_mode and checks the record left for the
// kernel. The cases differ in where the colour layout comes from: the DAC's width for palette
// modes, the mode's information block for direct colour.
TEST_F(VideoVesa, GraphicsModeReportsTheFrameBuffer)
{
    struct palette_case {
        const char* name;
        uint16_t number;
        uint32_t capabilities;
        bool dac_switch_ok;
        size_t dac_calls;
        uint8_t layout[8];
        uint8_t depth;
        uint8_t dac_width = 8;  // what the BIOS reports after the switch
    };
    // The layout is four pairs of size and position: red, green, blue and reserved. Bit 0 of the
    // capabilities says that the DAC can switch to 8 bits. Without it no switch is tried and the
    // sizes stay 6; a refused switch also leaves 6. The case with width 7 proves that the size is
    // taken from the BIOS's answer, not from the 8 that was requested.
    const palette_case cases[] = {
        {"8-bit palette, fixed DAC", 0x101, 0, true, 0, {6, 0, 6, 0, 6, 0, 6, 0}, 8},
        {"8-bit palette, DAC switched to 8 bits", 0x101, 1, true, 1, {8, 0, 8, 0, 8, 0, 8, 0},
         8},
        {"8-bit palette, DAC switch refused", 0x101, 1, false, 1, {6, 0, 6, 0, 6, 0, 6, 0}, 8},
        {"8-bit palette, DAC reports the width it took", 0x101, 1, true, 1,
         {7, 0, 7, 0, 7, 0, 7, 0}, 8, 7},
        {"direct colour: the block's layout", 0x112, 1, true, 0, {8, 16, 8, 8, 8, 0, 8, 24}, 32},
    };
    for (const palette_case& c : cases) {
        SetUp();
        vbe = true;
        vbe_capabilities = c.capabilities;
        vbe_dac_switch_ok = c.dac_switch_ok;
        vbe_dac_width = c.dac_width;
        vbe_modes = {{0x101, VBE_LFB_ATTRS, 640, 480, 1, 8, 4},
                     {0x112, VBE_LFB_ATTRS, 640, 480, 1, 32, 6}};
        header().vid_mode = uint16_t(c.number + 0x200);
        set_video_mode();

        const std::vector<bios_regs> sets = video_calls(0x4f02);
        ASSERT_EQ(sets.size(), 1u) << c.name;
        EXPECT_EQ(sets[0].bx(), 0x4000 | c.number) << c.name << ": linear frame buffer";
        const display_info& d = setup_boot_params.display_info;
        EXPECT_EQ(d.video_type, VIDEO_TYPE_VESA_LFB) << c.name;
        EXPECT_EQ(d.fb_width, 640) << c.name;
        EXPECT_EQ(d.fb_height, 480) << c.name;
        EXPECT_EQ(d.fb_depth, c.depth) << c.name;
        // 640 bytes for the 8-bit mode and 2560 for the 32-bit one.
        EXPECT_EQ(d.fb_line_length, 640 * c.depth / 8) << c.name;
        EXPECT_EQ(d.fb_base_low, 0xfd000000u) << c.name;
        EXPECT_EQ(d.fb_size, 256u) << c.name << ": 64 KiB units";
        EXPECT_EQ(d.fb_pages, 3) << c.name;
        EXPECT_EQ(d.vbe_mode_attributes, VBE_LFB_ATTRS) << c.name;
        EXPECT_EQ(d.vesa_pm_segment, 0xc000) << c.name;
        EXPECT_EQ(d.vesa_pm_offset, 0x1234) << c.name;
        EXPECT_EQ(memcmp(&d.red_mask_size, c.layout, 8), 0) << c.name;
        const std::vector<bios_regs> dac = video_calls(0x4f08);
        ASSERT_EQ(dac.size(), c.dac_calls) << c.name;
        if (!dac.empty()) {
            EXPECT_EQ(dac[0].bh(), 8) << c.name;
            EXPECT_EQ(dac[0].bl(), 0) << c.name << ": set the format, not read it";
        }

        // The text geometry keeps what was recorded before, and no text is put back.
        EXPECT_EQ(video_state.video_is_graphic, 1) << c.name;
        // The current mode is read once, for the record made before the switch. A second read
        // would mean that the text values were recorded again in graphics mode.
        EXPECT_EQ(fake_bios.calls_to(0x10, 0x0f).size(), 1u) << c.name;
        // Putting the saved text back would move the cursor, so no cursor call may appear.
        EXPECT_TRUE(fake_bios.calls_to(0x10, 0x02).empty()) << c.name;
        EXPECT_EQ(d.text_lines, 25) << c.name;
        EXPECT_EQ(header().vid_mode, c.number + 0x200) << c.name;
    }
}

// Without the protected-mode interface its segment and offset stay 0, whatever the
// registers hold after the refused call.
TEST_F(VideoVesa, ProtectedModeInterfaceOnlyWhenOffered)
{
    for (bool offered : {true, false}) {
        SetUp();
        vbe = true;
        vbe_pm_interface = offered;
        vbe_modes = {{0x112, VBE_LFB_ATTRS, 640, 480, 1, 32, 6}};
        header().vid_mode = 0x312;
        set_video_mode();
        const std::vector<bios_regs> asked = video_calls(0x4f0a);
        // The interface is asked for in both rounds; only the answer differs, and a refusal
        // doesn't spoil the mode set itself.
        ASSERT_EQ(asked.size(), 1u) << offered;
        EXPECT_EQ(asked[0].bl(), 0) << offered;
        const display_info& d = setup_boot_params.display_info;
        EXPECT_EQ(d.vesa_pm_segment, offered ? 0xc000 : 0) << offered;
        EXPECT_EQ(d.vesa_pm_offset, offered ? 0x1234 : 0) << offered;
        EXPECT_EQ(d.video_type, VIDEO_TYPE_VESA_LFB) << offered;
    }
}

// Calls vbe_mode_set directly with modes that must fail at different points: on the attributes, on
// the information call and on the mode set. After each failure the record must look as if no
// graphics mode had been tried.
TEST_F(VideoVesa, RefusedModesReportFailure)
{
    struct refused_case {
        const char* name;
        uint16_t number;
        bool set_fails;
    };
    const refused_case cases[] = {
        {"banked graphics", 0x102, false},
        {"mode information refused", 0x103, false},
        {"mode set refused", 0x101, true},
    };
    for (const refused_case& c : cases) {
        SetUp();
        vbe = true;
        vbe_modes = {{0x101, VBE_LFB_ATTRS, 640, 480, 1, 8, 4},
                     {0x102, VBE_BANKED_ATTRS, 800, 600, 1, 8, 4},
                     {0x103, VBE_LFB_ATTRS, 800, 600, 1, 8, 4, true}};
        if (c.set_fails) {
            // Services are keyed by vector and AH, here INT 10h with AH = 4Fh. The handler is
            // copied before on() replaces it, so the new one can fail AL = 02h and pass the other
            // functions through.
            auto vbe_bios = fake_bios.services[0x104f];
            fake_bios.on(0x10, 0x4f, [vbe_bios](bios_regs& r) {
                if (r.al() == 0x02)
                    r.set_ax(0x014f);
                else
                    vbe_bios(r);
            });
        }
        // The sizes are left at 0; the number alone names the mode.
        video_mode_entry e = {uint16_t(c.number + 0x200), 0, 0, 0};
        EXPECT_EQ(vbe_mode_set(&e), -1) << c.name;
        EXPECT_EQ(video_state.video_is_graphic, 0) << c.name;
        EXPECT_EQ(setup_boot_params.display_info.video_type, 0) << c.name;
    }
}

// The BIOS doesn't report a refused mode, so the function has to compare the mode it asked for
// with the one the BIOS then reports. The expected calls show when it must also go back to the
// recorded mode.
TEST_F(VideoVesa, BiosModeSetChecksWhatTheBiosReports)
{
    struct bios_case {
        const char* name;
        uint8_t current;  // the BIOS's mode before the call (the recorded mode is 3)
        uint8_t mode;
        int result;
        std::vector<uint8_t> modes_set;
    };
    // 0x14 is refused in the last two cases. From mode 3 the screen is still in the recorded mode
    // and nothing more is set; from 0x55 it is in neither, so mode 3 follows.
    const bios_case cases[] = {
        {"taken", 3, 0x54, 0, {0x54}},
        {"refused while in the recorded mode", 3, 0x14, -1, {0x14}},
        {"refused while in a third mode: the recorded one set back", 0x55, 0x14, -1, {0x14, 3}},
    };
    for (const bios_case& c : cases) {
        SetUp();
        bios_modes_taken = {0x54, 0x55};
        bios_mode = c.current;
        setup_boot_params.display_info.video_mode = 3;
        EXPECT_EQ(bios_set_video_mode(c.mode), c.result) << c.name;
        EXPECT_EQ(modes_set(), c.modes_set) << c.name;
        // Expected after a failure too, since the attempt may have disturbed the screen.
        EXPECT_EQ(video_state.screen_restore_needed, 1) << c.name;
    }
}

// A mode that the BIOS accepts is listed only if the adapter's registers show plain text with the
// cursor location at 0. The port accesses are scripted in the order in which the probe must make
// them.
TEST_F(VideoVesa, BiosProbeSkipsGraphicsAndMovedCursors)
{
    struct register_case {
        const char* name;
        uint8_t graphics_misc;
        uint8_t cursor_low;
        uint32_t listed;
        uint8_t adapter = ADAPTER_VGA;
    };
    const register_case cases[] = {
        {"text mode", 0x0e, 0x00, 1},
        {"text mode on an EGA", 0x0e, 0x00, 1, ADAPTER_EGA},
        {"graphics controller in graphics", 0x0f, 0x00, 0},
        {"cursor location not 0", 0x0e, 0x50, 0},
    };
    for (const register_case& c : cases) {
        SetUp();
        // Just one extra mode is accepted, so the script below covers a single pass over the
        // registers.
        bios_modes_taken = {0x20};
        fake_port_io.expect_in(0x3cc, 0x67);
        fake_port_io.expect_out(0x3c0, 0x10);
        fake_port_io.expect_in(0x3c1, 0x00);
        fake_port_io.expect_out(0x3ce, 0x06);
        fake_port_io.expect_in(0x3cf, c.graphics_misc);
        // With bit 0 set the graphics controller is in graphics mode and the probe stops there, so
        // the cursor register must not be read.
        if (!(c.graphics_misc & 1)) {
            fake_port_io.expect_out(0x3d4, 0x0f);
            fake_port_io.expect_in(0x3d5, c.cursor_low);
        }
        video_state.video_adapter = c.adapter;
        setup_boot_params.display_info.video_mode = 3;
        EXPECT_EQ(uint32_t(bios_mode_probe()), c.listed) << c.name;
        // Nothing may be left of the script: the probe went exactly as far as the case expects.
        EXPECT_EQ(fake_port_io.pending(), 0u) << c.name;
        EXPECT_EQ(bios_mode, 3) << c.name << ": the recorded mode is set again";
    }
}

}  // namespace

namespace {

class VideoBiosCard : public VideoTest {};

// Room for one entry: the probe lists the first text mode, tries no further mode, and sets
// the recorded mode back.
TEST_F(VideoBiosCard, ProbeStopsWhenTheHeapIsFull)
{
    // Both modes would qualify, but the ports are scripted for one of them only.
    bios_modes_taken = {0x20, 0x22};
    fake_port_io.expect_in(0x3cc, 0x67);
    fake_port_io.expect_out(0x3c0, 0x10);
    fake_port_io.expect_in(0x3c1, 0x00);
    fake_port_io.expect_out(0x3ce, 0x06);
    fake_port_io.expect_in(0x3cf, 0x0e);
    fake_port_io.expect_out(0x3d4, 0x0f);
    fake_port_io.expect_in(0x3d5, 0x00);
    video_state.video_adapter = ADAPTER_VGA;
    setup_boot_params.display_info.video_mode = 3;
    setup_heap_top = 0x7000;
    // One entry of 8 bytes fits, and the 7 bytes left are too few for a second.
    setup_heap_end = 0x7000 + 8 + 7;
    EXPECT_EQ(bios_mode_probe(), 1);
    const video_card& card = video_card_table[BIOS_CARD];
    EXPECT_EQ(seg_offset(card.mode_list), 0x7000u);
    // BIOS modes are listed as their number plus 0x100, so 0x20 becomes 0x120.
    EXPECT_EQ(card.mode_list[0].mode, 0x120);
    EXPECT_EQ(setup_heap_top, 0x7008u);
    const std::vector<uint8_t> set = modes_set();
    // Modes 0x14 to 0x20 are tried in turn, which makes 13 calls, and one more sets mode 3 again.
    // Trying 0x21 or 0x22 would make the list longer.
    ASSERT_EQ(set.size(), (0x20 - 0x14 + 1) + 1u);
    EXPECT_EQ(set[set.size() - 2], 0x20);
    EXPECT_EQ(set.back(), 3);
}

}  // namespace
