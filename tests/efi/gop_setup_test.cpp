// Graphics output: the "video=efifb:" value, the choice of device and mode, display_info.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "efistub/efi_call.h"
#include "efistub/gop_setup.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"

namespace {

// Checks how a video option string becomes a request in the global video_option, how
// setup_graphics_output picks a device and mode from that request, and how the mode in force is
// described in display_info. The firmware is simulated: fake_gop devices are installed in a
// fake_firmware and record the queries and mode sets made on them, while fake_boot_extras stands
// in for events, timers and stalls. Because video_option outlives a test, it has to be cleared
// before each use. Devices must be installed and the request stored before the setup call, whose
// records, console text and remaining allocations are then compared.
constexpr uint32_t RGB = 0, BGR = 1, MASK = 2, BLT = 3;

// Expected contents of video_option after one string. The request reads 1 for a mode number, 2 for
// a resolution, 3 for auto, 4 for list, and 0 when no item was accepted. A format of -1 marks a
// resolution given without rgb or bgr.
struct parse_case {
    const char *text;
    uint32_t request, mode_or_width, height;
    int32_t format;
    uint8_t depth;
};

TEST(ParseVideoOption, Items)
{
    // Numbers follow the C prefixes, so "0x10" is 16 and "010" is 8, and a bare "mode=" counts as
    // mode 0. An item with trailing characters is dropped whole, but the items around it still
    // count, and the last accepted item decides the request: "auto,list" ends as 4 and
    // "junk,mode=7" as 1.
    const parse_case cases[] = {
        {"mode=", 1, 0, 0, 0, 0},
        {"mode=0x10", 1, 16, 0, 0, 0},
        {"mode=010", 1, 8, 0, 0, 0},
        {"mode=3x", 0, 0, 0, 0, 0},
        {"mode=5,junk", 1, 5, 0, 0, 0},
        {"1024x768", 2, 1024, 768, -1, 0},
        {"1024X768", 0, 0, 0, 0, 0},
        {"1024x", 0, 0, 0, 0, 0},
        {"1024x768-", 0, 0, 0, 0, 0},
        {"1024x768-32", 2, 1024, 768, -1, 32},
        {"1024x768-24", 2, 1024, 768, -1, 24},
        {"1024x768-256", 2, 1024, 768, -1, 0},
        {"1024x768-rgb", 2, 1024, 768, 0, 0},
        {"800x600-bgr", 2, 800, 600, 1, 0},
        {"1024x768-rgbx", 0, 0, 0, 0, 0},
        {"1024x768x", 0, 0, 0, 0, 0},
        {"auto,list", 4, 0, 0, 0, 0},
        {"list,1024x768", 2, 1024, 768, -1, 0},
        {"autox", 0, 0, 0, 0, 0},
        {"list2", 0, 0, 0, 0, 0},
        {",,auto,", 3, 0, 0, 0, 0},
        {"1024x768,mode=3", 1, 3, 768, -1, 0},
        {"junk,mode=7", 1, 7, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // An item writes only its own fields, so leftovers from the previous string would show up
        // here. "1024x768,mode=3" demonstrates it within one string: the height 768 and format -1
        // survive the later mode item.
        video_option = {};
        parse_video_option(c.text);
        EXPECT_EQ(video_option.request, c.request) << c.text;
        // Mode number and width are read through the same field: after "1024x768" it holds 1024,
        // and a following "mode=3" replaces that with 3.
        EXPECT_EQ(video_option.mode, c.mode_or_width) << c.text;
        EXPECT_EQ(video_option.height, c.height) << c.text;
        EXPECT_EQ(video_option.format, c.format) << c.text;
        // The depth is kept in eight bits, so the 256 of "1024x768-256" comes out as 0, just as if
        // no depth had been given.
        EXPECT_EQ(video_option.depth, c.depth) << c.text;
    }
    video_option = {};
}

TEST(GopPixelDepth, MaskSpans)
{
    // The fixed formats give 32 whatever the masks say, BLT included. For bit masks the depth is
    // the distance from the lowest to the highest set bit of all four masks together, so a missing
    // green mask between red and blue still gives 24. In the last case the bits run from 20 to 31,
    // which gives 12. With no bit set the depth is 0.
    struct depth_case {
        uint32_t format, r, g, b, x;
        uint8_t depth;
    } cases[] = {
        {RGB, 0, 0, 0, 0, 32},
        {BGR, 0xff, 0, 0, 0, 32},
        {BLT, 0, 0, 0, 0, 32},
        {MASK, 0xF800, 0x07E0, 0x001F, 0, 16},
        {MASK, 0xff0000, 0xff00, 0xff, 0, 24},
        {MASK, 0xff0000, 0, 0xff, 0, 24},
        {MASK, 0, 0, 0, 0, 0},
        {MASK, 0x3ff00000, 0, 0, 0xc0000000, 12},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gop_pixel_depth(c.format, c.r, c.g, c.b, c.x), c.depth)
            << std::hex << c.r << " " << c.g << " " << c.b << " " << c.x;
}

// Keeps one simulated firmware per test, to which devices are added in the order the setup code is
// meant to find them. The fakes are members because the firmware holds pointers to their
// interfaces for the whole test.
class GraphicsOutput : public ::testing::Test {
protected:
    GraphicsOutput() { extras.install(); video_option = {}; }
    ~GraphicsOutput() override { video_option = {}; }

    // Installs a device on a new handle, with cur as its current mode. The returned reference
    // stays valid when more devices are added, because the vector moves only the owning pointers
    // and not the fakes themselves.
    fake_gop &add_device(std::vector<efi_graphics_output_mode_info> modes, uint32_t cur,
                         bool console = false, uint64_t fb = 0x80000000)
    {
        gops.push_back(std::make_unique<fake_gop>(std::move(modes), cur, fb));
        efi_handle h = fw.install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                           interface_of(*gops.back()));
        // The console mark goes on the same handle as the graphics interface, which is what ties
        // the two together. Its interface value is a dummy, as only the presence of the mark
        // matters here.
        if (console)
            fw.install_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, 0x1234);
        return *gops.back();
    }

    // Runs the setup and checks that every buffer it took was given back, on failure as well as on
    // success.
    display_info run(efi_status expected = EFI_SUCCESS)
    {
        // Starting from zeros lets NoUsableDevice prove, by comparing the whole structure, that a
        // failed setup writes nothing into it.
        display_info d{};
        EXPECT_EQ(setup_graphics_output(&d), expected);
        EXPECT_TRUE(fw.live_allocations().empty()) << "handle and mode buffers are released";
        return d;
    }

    fake_firmware fw;
    fake_boot_extras extras;
    std::vector<std::unique_ptr<fake_gop>> gops;
};

// A device is usable only if its current mode has a frame buffer. The first device is a console
// but sits in a BLT mode, so its RGB mode 1 does not help it. The second is usable but no console,
// and the third is both, so it wins although it comes last.
TEST_F(GraphicsOutput, DeviceChoice)
{
    fake_gop &blt = add_device({gop_mode(1920, 1080, BLT), gop_mode(1024, 768, RGB)}, 0, true);
    fake_gop &plain = add_device({gop_mode(800, 600, BGR)}, 0);
    fake_gop &console = add_device({gop_mode(640, 480, RGB)}, 0, true);
    // The auto request makes the setup query the modes of the device it chose, so the empty query
    // records of the other two show that they were passed over beforehand.
    video_option.request = VIDEO_REQUEST_AUTO;
    display_info d = run();
    EXPECT_EQ(d.fb_width, 640) << "the usable console device";
    EXPECT_TRUE(blt.queries.empty()) << "judged by its current mode only";
    EXPECT_TRUE(plain.queries.empty());
    EXPECT_EQ(console.queries.size(), 1u);
}

// With no console mark anywhere, the order of the handles decides, so the 800 pixel device
// installed first is taken.
TEST_F(GraphicsOutput, FirstUsableDeviceWithoutConsole)
{
    add_device({gop_mode(800, 600, BGR)}, 0);
    add_device({gop_mode(640, 480, RGB)}, 0);
    EXPECT_EQ(run().fb_width, 800);
}

// Covers both ways to end without a device: no graphics handle at all, and a single one whose
// current mode is BLT.
TEST_F(GraphicsOutput, NoUsableDevice)
{
    display_info zero{};
    display_info d = run(EFI_NOT_FOUND);
    EXPECT_EQ(std::memcmp(&d, &zero, sizeof d), 0);
    add_device({gop_mode(800, 600, BLT)}, 0);
    d = run(EFI_NOT_FOUND);
    EXPECT_EQ(std::memcmp(&d, &zero, sizeof d), 0);
}

// One device, one option string and the expected outcome. The vector of sets lists the mode
// numbers passed to the device, so an empty one means that the mode in force was kept, and console
// holds the complete text printed.
struct mode_case {
    const char *name;
    const char *option;
    std::vector<efi_graphics_output_mode_info> modes;
    uint32_t cur;
    std::vector<uint32_t> query_fails;
    // Expected
    std::vector<uint32_t> sets;
    const char *console;
};

TEST(GraphicsOutputModes, ModeChoice)
{
    // The two bit mask variants of 1024x768 differ only in the reserved mask: without it the bits
    // span 24, with 0xff000000 they span 32. The BLT mode has the largest area of all, so it would
    // win an auto search if its format were not checked.
    const auto m640 = gop_mode(640, 480, RGB), m800 = gop_mode(800, 600, BGR),
               m1024 = gop_mode(1024, 768, RGB), m1024b = gop_mode(1024, 768, BGR),
               m1024m24 = gop_mode(1024, 768, MASK, 0, 0xff0000, 0xff00, 0xff, 0),
               m1024m32 = gop_mode(1024, 768, MASK, 0, 0xff0000, 0xff00, 0xff, 0xff000000),
               m1080 = gop_mode(1920, 1080, RGB),
               m1080m = gop_mode(1920, 1080, MASK, 0, 0xff0000, 0xff00, 0xff, 0),
               big_blt = gop_mode(4096, 2160, BLT);
    // A current mode that already satisfies a resolution is kept even when a lower-numbered mode
    // matches too. Auto compares the area first and the depth second, so 1920x1080 at 32 bits
    // beats the same size at 24, and a full tie goes to the lower number. Only a bad mode number
    // prints an error; a resolution without a match stays silent.
    const mode_case cases[] = {
        {"mode number", "mode=2", {m640, m800, m1024}, 0, {}, {2}, ""},
        {"mode equal to MaxMode", "mode=3", {m640, m800, m1024}, 0, {}, {},
         "EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode that cannot be queried", "mode=1", {m640, m800}, 0, {1}, {},
         "EFI stub: ERROR: Couldn't get mode information\r\n"},
        {"mode without frame buffer", "mode=1", {m640, big_blt}, 0, {}, {},
         "EFI stub: ERROR: Invalid PixelFormat\r\n"},
        {"mode equal to the current one", "mode=1", {m640, m800}, 1, {}, {}, ""},
        {"resolution, lowest-numbered match", "1024x768", {m640, m1024b, m1024}, 0, {}, {1}, ""},
        {"resolution already current", "1024x768", {m1024, m1024b}, 1, {}, {}, ""},
        {"resolution with format", "1024x768-rgb", {m640, m1024b, m1024}, 0, {}, {2}, ""},
        {"depth 32 matches fixed formats", "1024x768-32", {m640, m1024m24, m1024b}, 0, {}, {2}, ""},
        {"depth 24 only bit masks of that span", "1024x768-24", {m640, m1024, m1024m24}, 0, {},
         {2}, ""},
        {"depth 32 matches a 32-bit mask", "1024x768-32", {m640, m1024m32}, 0, {}, {1}, ""},
        {"no match keeps the mode silently", "1280x1024", {m640, m1024}, 0, {}, {}, ""},
        {"auto: largest area", "auto", {m640, m1080, m800}, 0, {}, {1}, ""},
        {"auto: equal area and depth, lower number", "auto", {m640, m1080, m1080}, 0, {}, {1}, ""},
        {"auto: equal area, greater depth", "auto", {m640, m1080m, m1080}, 0, {}, {2}, ""},
        {"auto: never a BLT-only mode", "auto", {m640, big_blt, m800}, 0, {}, {2}, ""},
        {"auto: unqueryable modes are passed over", "auto", {m640, m1080, m800}, 0, {1}, {2}, ""},
        {"auto: current already best", "auto", {m640, m1080}, 1, {}, {}, ""},
        {"no request", "", {m640, m1080}, 0, {}, {}, ""},
    };
    for (const auto &c : cases) {
        // Each case gets its own firmware, so neither a device nor console text carries over to
        // the next one.
        fake_firmware fw;
        fake_boot_extras extras;
        extras.install();
        fake_gop gop(c.modes, c.cur);
        for (uint32_t n : c.query_fails)
            gop.query_fails.insert(n);
        fw.install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, interface_of(gop));
        video_option = {};
        parse_video_option(c.option);
        display_info d{};
        // A request that cannot be met is no failure of the setup, which goes on with the current
        // mode and still returns success.
        EXPECT_EQ(setup_graphics_output(&d), EFI_SUCCESS) << c.name;
        EXPECT_EQ(gop.sets, c.sets) << c.name;
        EXPECT_EQ(console_ascii(fw), c.console) << c.name;
        // The description has to follow the mode in force after the request was handled. Taking it
        // before the mode set would report the old width, such as 640 instead of 1024 for
        // "mode=2".
        EXPECT_EQ(d.fb_width, gop.current.horizontal_resolution) << c.name;
        EXPECT_TRUE(fw.live_allocations().empty()) << c.name << ": mode buffers are released";
        // This condition picks out the case that asks for the mode already in force, which must be
        // recognised by its number without querying the device.
        if (c.cur == 1 && std::string(c.option) == "mode=1") {
            EXPECT_TRUE(gop.queries.empty()) << c.name;
        }
    }
    video_option = {};
}

// When the device refuses the mode set, the error is printed but setup still succeeds, and the
// width reported is the 640 of mode 0 rather than the 800 that was asked for.
TEST_F(GraphicsOutput, FailedSetModeDescribesTheModeInForce)
{
    fake_gop &gop = add_device({gop_mode(640, 480, RGB), gop_mode(800, 600, RGB)}, 0);
    gop.set_mode_status = EFI_DEVICE_ERROR;
    parse_video_option("mode=1");
    display_info d = run();
    EXPECT_EQ(console_ascii(fw), "EFI stub: ERROR: Failed to set requested mode\r\n");
    EXPECT_EQ(d.fb_width, 640);
}

// A mode and a frame buffer address with the display_info fields expected from them.
struct display_case {
    const char *name;
    efi_graphics_output_mode_info mode;
    uint64_t fb;
    uint16_t width, height, depth, line_length;
    uint32_t size;
    uint8_t positions[4], sizes[4]; // red, green, blue, reserved
    uint32_t base_low, base_high, capabilities;
};

TEST(GraphicsOutputDisplay, FrameBufferDescription)
{
    // The line length is pixels per line times bytes per pixel, and the size is line length times
    // height: 832 * 4 = 3328, not 800 * 4. For 5-6-5 the mask 0x07E0 starts at bit 5 and is 6 bits
    // wide. A base of 0x4000000000 splits into low 0 and high 0x40, and capabilities gain the bit
    // of value 2. In the last case 80000 leaves 14464 in 16 bits, and the size is computed from
    // that cut value.
    const display_case cases[] = {
        {"RGB, 1920 pixels a line", gop_mode(1920, 1080, RGB, 1920), 0x80000000, 1920, 1080, 32,
         7680, 8294400, {0, 8, 16, 24}, {8, 8, 8, 8}, 0x80000000, 0, 1},
        {"BGR above 4 GiB", gop_mode(800, 600, BGR, 832), 0x4000000000, 800, 600, 32, 3328,
         3328 * 600, {16, 8, 0, 24}, {8, 8, 8, 8}, 0, 0x40, 3},
        {"bit mask 5-6-5", gop_mode(1024, 768, MASK, 1024, 0xF800, 0x07E0, 0x001F, 0), 0xc0000000,
         1024, 768, 16, 2048, 2048 * 768, {11, 5, 0, 0}, {5, 6, 5, 0}, 0xc0000000, 0, 1},
        {"line length cut to 16 bits", gop_mode(20000, 10, RGB, 20000), 0x1000000, 20000, 10, 32,
         uint16_t(80000), uint32_t(uint16_t(80000)) * 10, {0, 8, 16, 24}, {8, 8, 8, 8}, 0x1000000,
         0, 1},
    };
    for (const auto &c : cases) {
        fake_firmware fw;
        fake_gop gop({c.mode}, 0, c.fb);
        fw.install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, interface_of(gop));
        video_option = {};
        display_info d{};
        ASSERT_EQ(setup_graphics_output(&d), EFI_SUCCESS) << c.name;
        EXPECT_EQ(d.video_type, VIDEO_TYPE_EFI_FB) << c.name;
        EXPECT_EQ(d.fb_width, c.width) << c.name;
        EXPECT_EQ(d.fb_height, c.height) << c.name;
        EXPECT_EQ(d.fb_depth, c.depth) << c.name;
        EXPECT_EQ(d.fb_line_length, c.line_length) << c.name;
        EXPECT_EQ(d.fb_size, c.size) << c.name;
        EXPECT_EQ(d.fb_base_low, c.base_low) << c.name;
        EXPECT_EQ(d.fb_base_high, c.base_high) << c.name;
        EXPECT_EQ(d.fb_capabilities, c.capabilities) << c.name;
        EXPECT_EQ(d.fb_pages, 1) << c.name;
        const uint8_t pos[4] = {d.red_field_position, d.green_field_position,
                                d.blue_field_position, d.reserved_field_position};
        const uint8_t sz[4] = {d.red_mask_size, d.green_mask_size, d.blue_mask_size,
                               d.reserved_mask_size};
        EXPECT_EQ(std::memcmp(pos, c.positions, 4), 0) << c.name;
        EXPECT_EQ(std::memcmp(sz, c.sizes, 4), 0) << c.name;
        // The values are ORed together, so a single nonzero field among them is enough to fail the
        // check.
        EXPECT_EQ(d.cursor_x | d.video_mode | d.text_columns | d.text_lines, 0) << c.name;
    }
}

// Declared ahead because the constructor of fake_con_in takes its address, while its body needs
// the complete structure.
EFIAPI efi_status read_key(efi_simple_text_input64 *self, efi_input_key *key);

// An arbitrary value that is only compared, so that KeyWait can tell the key event from the timer
// event.
const efi_event KEY_EVENT = reinterpret_cast<efi_event>(uintptr_t(0x4242));

// ConIn whose key event is KEY_EVENT and whose every read returns 'y', counted.
struct fake_con_in {
    // Has to stay the first member, because read_key turns the pointer to it back into a pointer
    // to the whole fake.
    efi_simple_text_input64 in{};
    int reads = 0;
    fake_con_in()
    {
        in.read_key_stroke = read_key;
        in.wait_for_key = KEY_EVENT;
    }
};

EFIAPI efi_status read_key(efi_simple_text_input64 *self, efi_input_key *key)
{
    reinterpret_cast<fake_con_in *>(self)->reads++;
    key->unicode_char = u'y';
    return EFI_SUCCESS;
}

// Twelve modes give the range 0-11. Mode 5 cannot be queried and is left out, so the row for mode
// 6 follows that of mode 4. The BLT mode and the one with format 7 are listed but marked unusable,
// and the bit mask mode shows its depth of 24 in place of a format name.
TEST_F(GraphicsOutput, ListPrintsTheModeTableAndWaits)
{
    std::vector<efi_graphics_output_mode_info> modes = {
        gop_mode(640, 480, RGB), gop_mode(800, 600, MASK, 0, 0xff0000, 0xff00, 0xff, 0),
        gop_mode(1024, 768, BGR), gop_mode(1280, 1024, BLT), gop_mode(1600, 1200, 7)};
    for (int i = 0; i < 7; i++)
        modes.push_back(gop_mode(320, 200, RGB));
    fake_gop &gop = add_device(modes, 2);
    gop.query_fails.insert(5);
    fake_con_in con_in;
    efi_st64()->con_in = &con_in.in;
    parse_video_option("auto,list");
    stub_log_threshold = 4; // "quiet": the table prints anyway
    run();
    stub_log_threshold = 5;

    const std::string text = console_ascii(fw);
    const std::string expected_start =
        "Available graphics modes are 0-11\r\n"
        "  * = current mode\r\n  - = unusable mode\r\n"
        "Mode   0   : Resolution 640x480-rgb\r\n"
        "Mode   1   : Resolution 800x600-24\r\n"
        "Mode   2 * : Resolution 1024x768-bgr\r\n"
        "Mode   3  -: Resolution 1280x1024-blt\r\n"
        "Mode   4  -: Resolution 1600x1200-xxx\r\n"
        "Mode   6   : Resolution 320x200-rgb\r\n";
    EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
    // The last row must be followed by an empty line and the prompt, which also shows that the
    // table runs through to mode 11.
    EXPECT_NE(text.find("Mode  11   : Resolution 320x200-rgb\r\n\r\n"
                        "Press any key to continue (or wait 10 seconds)\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(extras.timer_triggers, std::vector<uint64_t>{100000000}) << "10 s in 100 ns units";
    EXPECT_EQ(extras.events_created, extras.events_closed);
    EXPECT_TRUE(gop.sets.empty()) << "the listing keeps the current mode";
    EXPECT_TRUE(extras.stalls.empty());
}

// The index is what the simulated wait reports as signalled: 0 for the key, 1 for the timer. The
// reads field counts key reads, which may happen only after a successful wait that ended on index
// 0.
struct wait_case {
    const char *name;
    bool con_in;
    uint64_t index;
    efi_status wait_status, create_status;
    efi_status result;
    int reads;
    efi_status set_timer_status = EFI_SUCCESS;
};

// Walks through each step of the wait that can fail, and checks that its status is returned and
// that the timer event is closed again, even when setting the timer failed.
TEST_F(GraphicsOutput, KeyWait)
{
    const wait_case cases[] = {
        {"key pressed", true, 0, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 1},
        {"time ran out", true, 1, EFI_SUCCESS, EFI_SUCCESS, EFI_TIMEOUT, 0},
        {"wait fails", true, 0, EFI_INVALID_PARAMETER, EFI_SUCCESS, EFI_INVALID_PARAMETER, 0},
        {"no timer", true, 0, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 0},
        {"no ConIn", false, 0, EFI_SUCCESS, EFI_SUCCESS, EFI_UNSUPPORTED, 0},
        {"timer not set", true, 0, EFI_SUCCESS, EFI_SUCCESS, EFI_INVALID_PARAMETER, 0,
         EFI_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        fake_con_in con_in;
        efi_st64()->con_in = c.con_in ? &con_in.in : nullptr;
        extras.wait_index = c.index;
        extras.wait_status = c.wait_status;
        extras.create_event_status = c.create_status;
        extras.set_timer_status = c.set_timer_status;
        // The extras are shared by all cases, so their records start afresh here. A timer left
        // over from an earlier case would break the check for exactly one.
        extras.events_created = extras.events_closed = 0;
        extras.timers_set.clear();
        extras.waited.clear();
        efi_input_key key{};
        EXPECT_EQ(wait_key_or_timeout(5, &key), c.result) << c.name;
        EXPECT_EQ(con_in.reads, c.reads) << c.name;
        EXPECT_EQ(extras.events_created, extras.events_closed) << c.name;
        // The wait is on the key first (index 0 reads it), then on the timer that was set.
        if (!extras.waited.empty()) {
            ASSERT_EQ(extras.timers_set.size(), 1u) << c.name;
            EXPECT_EQ(extras.waited, (std::vector<efi_event>{KEY_EVENT, extras.timers_set[0]}))
                << c.name;
        } else {
            EXPECT_TRUE(c.set_timer_status != EFI_SUCCESS || c.create_status != EFI_SUCCESS ||
                        !c.con_in)
                << c.name << ": no wait without a set timer";
        }
    }
    extras.set_timer_status = EFI_SUCCESS;
    // The last fake_con_in was destroyed with its loop pass, so the system table must not keep
    // pointing at it.
    efi_st64()->con_in = nullptr;
}

// With no console input to wait on, the listing prints an error and falls back to a plain stall.
// Stall counts microseconds, so ten seconds are 10000000, unlike the 100 ns units of the timer.
TEST_F(GraphicsOutput, ListWithoutConInStallsTenSeconds)
{
    add_device({gop_mode(640, 480, RGB)}, 0);
    parse_video_option("list");
    run();
    const std::string text = console_ascii(fw);
    EXPECT_NE(text.find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"),
              std::string::npos);
    EXPECT_EQ(extras.stalls, std::vector<uint64_t>{10000000});
}

} // namespace
