// The VGA card's text modes: which video BIOS calls each mode makes, in which order, and where
// they fall among the direct CRT-controller writes of the 480-line modes (a font load after
// the vertical display end would undo it).
#include "tests/video/video_test.h"

#include <sstream>

namespace {

// One INT 10h call as the card made it, with the port accesses that had happened before it.
struct video_call {
    uint16_t ax;
    uint8_t bl;   // compared for AH = 11h and 12h
    uint16_t cx;  // compared for AH = 01h
    size_t ports_before;
};

std::string describe(const std::vector<video_call>& calls)
{
    std::ostringstream os;
    os << std::hex;
    for (const video_call& c : calls) {
        os << "{" << c.ax;
        const uint8_t ah = uint8_t(c.ax >> 8);
        if (ah == 0x11 || ah == 0x12)
            os << " bl " << unsigned(c.bl);
        if (ah == 0x01)
            os << " cx " << c.cx;
        os << " after " << std::dec << c.ports_before << std::hex << " ports} ";
    }
    return os.str();
}

bool same(const std::vector<video_call>& got, const std::vector<video_call>& want)
{
    if (got.size() != want.size())
        return false;
    for (size_t i = 0; i < got.size(); i++) {
        const uint8_t ah = uint8_t(want[i].ax >> 8);
        if (got[i].ax != want[i].ax || got[i].ports_before != want[i].ports_before)
            return false;
        if ((ah == 0x11 || ah == 0x12) && got[i].bl != want[i].bl)
            return false;
        if (ah == 0x01 && got[i].cx != want[i].cx)
            return false;
    }
    return true;
}

class VideoVga : public VideoTest {
protected:
    std::vector<video_call> made;

    // Every video BIOS service the VGA card uses, wrapped to log the call before it is served.
    void log_video_calls()
    {
        for (uint8_t ah : {0x00, 0x01, 0x0f, 0x11, 0x12}) {
            auto served = fake_bios.services[uint16_t(0x1000 | ah)];
            fake_bios.on(0x10, ah, [this, served](bios_regs& r) {
                made.push_back({r.ax(), r.bl(), r.cx(), fake_port_io.log.size()});
                served(r);
            });
        }
    }
};

TEST_F(VideoVga, EachModeMakesItsBiosCallsInOrder)
{
    // The base text mode: the current mode read, then colour text mode 3 set.
    const std::vector<video_call> base = {{0x0f00, 0, 0, 0}, {0x0003, 0, 0, 0}};
    auto font_8x8 = [](size_t ports) {
        return std::vector<video_call>{{0x1112, 0x00, 0, ports},
                                       {0x1200, 0x20, 0, ports},
                                       {0x1201, 0x34, 0, ports},
                                       {0x0100, 0, 0x0607, ports}};
    };
    auto font_8x14 = [](size_t ports) {
        return std::vector<video_call>{
            {0x1111, 0x00, 0, ports}, {0x1201, 0x34, 0, ports}, {0x0100, 0, 0x0b0c, ports}};
    };
    // 480 scan lines: a read of the miscellaneous output register, seven CRT writes, its
    // read and write again; the vertical display end then reads it once and writes twice.
    constexpr size_t AFTER_480 = 10;
    constexpr size_t AFTER_END = 13;
    auto join = [](std::vector<video_call> a, const std::vector<video_call>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    struct mode_case {
        uint16_t mode;
        uint16_t width, height;
        std::vector<video_call> calls;
        int vertical_end;  // lines programmed, 0 for none
    };
    const mode_case cases[] = {
        {VGA_MODE_80X25, 80, 25, base, 0},
        {VGA_MODE_8POINT, 80, 50, join(base, font_8x8(0)), 0},
        {VGA_MODE_80X43, 80, 43,
         join(join(base, {{0x1201, 0x30, 0, 0}, {0x0003, 0, 0, 0}}), font_8x8(0)), 0},
        {VGA_MODE_80X28, 80, 28, join(base, font_8x14(0)), 0},
        {VGA_MODE_80X30, 80, 30, base, 480},
        {VGA_MODE_80X34, 80, 34, join(base, font_8x14(AFTER_480)), 476},
        {VGA_MODE_80X60, 80, 60, join(base, font_8x8(AFTER_480)), 480},
    };
    for (const mode_case& c : cases) {
        SetUp();
        made.clear();
        log_video_calls();
        if (c.vertical_end) {
            fake_port_io.expect_in(0x3cc, 0x67);
            for (uint16_t w : {0x0c11, 0x0b06, 0x3e07, 0xea10, 0xdf12, 0xe715, 0x0416})
                fake_port_io.expect_out16(0x3d4, w);
            fake_port_io.expect_in(0x3cc, 0x67);
            fake_port_io.expect_out(0x3c2, 0xe7);
            fake_port_io.expect_in(0x3cc, 0x67);
            fake_port_io.expect_out16(0x3d4, 0x3e07);
            fake_port_io.expect_out16(0x3d4, uint16_t((c.vertical_end - 1) << 8 | 0x12));
        }
        video_mode_entry e = {c.mode, c.width, c.height, 0};
        EXPECT_EQ(vga_mode_set(&e), 0) << std::hex << c.mode;
        EXPECT_TRUE(same(made, c.calls))
            << std::hex << c.mode << ": made " << describe(made) << "\nwanted "
            << describe(c.calls);
        EXPECT_EQ(fake_port_io.pending(), 0u) << std::hex << c.mode;
        EXPECT_EQ(fake_port_io.log.size(), c.vertical_end ? AFTER_END : 0u) << std::hex << c.mode;
        EXPECT_EQ(video_state.forced_columns, c.width) << std::hex << c.mode;
        EXPECT_EQ(video_state.forced_rows, c.height) << std::hex << c.mode;
        EXPECT_EQ(video_state.screen_restore_needed, 1) << std::hex << c.mode;
    }
}

}  // namespace

namespace {

// The vertical display end for rows x font lines: from the rows a text mode forced, else from
// the BIOS data area; bit 8 of the line count into bit 1 of the overflow register, bit 9 into
// bit 6, the register's other bits kept; the CRT controller at 0x3d4 or 0x3b4.
TEST_F(VideoVga, VerticalTimingFollowsRowsAndFont)
{
    struct timing_case {
        const char* name;
        uint16_t forced_rows;
        uint8_t bda_rows;
        uint8_t font;
        uint8_t misc;
        uint8_t protect_in, overflow_in;
        uint8_t end_low, overflow_out;
    };
    const timing_case cases[] = {
        {"rows from the BIOS data area: 43 x 8 - 1 = 0x157", 0, 43, 8, 0x67, 0xff, 0xff, 0x57,
         0xbf},
        {"forced rows over the data area: 64 x 16 - 1 = 0x3ff, monochrome ports", 64, 25, 16,
         0x66, 0x8e, 0x00, 0xff, 0x42},
        {"25 x 16 - 1 = 0x18f: bit 9 cleared", 0, 25, 16, 0x67, 0x0e, 0x42, 0x8f, 0x02},
    };
    for (const timing_case& c : cases) {
        SetUp();
        set_bda(80, c.bda_rows, c.font);
        video_state.forced_rows = c.forced_rows;
        const uint16_t crt = (c.misc & 1) ? 0x3d4 : 0x3b4;
        fake_port_io.expect_in(0x3cc, c.misc);
        fake_port_io.expect_out(crt, 0x11);
        fake_port_io.expect_in(uint16_t(crt + 1), c.protect_in);
        fake_port_io.expect_out16(crt, uint16_t((c.protect_in & 0x7f) << 8 | 0x11));
        fake_port_io.expect_out16(crt, uint16_t(c.end_low << 8 | 0x12));
        fake_port_io.expect_out(crt, 0x07);
        fake_port_io.expect_in(uint16_t(crt + 1), c.overflow_in);
        fake_port_io.expect_out16(crt, uint16_t(c.overflow_out << 8 | 0x07));
        recalc_vertical_timing();
        EXPECT_EQ(fake_port_io.pending(), 0u) << c.name;
    }
}

}  // namespace
