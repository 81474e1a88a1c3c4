/*
 * Exercises the decompressor's console: text drawn into a buffer used as VGA text memory, bytes
 * sent to a serial port, and numbers formatted on top of both. console_write picks its outputs
 * from globals: a non-zero serial_port_base turns on the UART, non-zero console_columns and
 * console_lines together turn on the screen, and the cursor lives in the current boot_params. The
 * fixture resets these and the port fake; a test then sets the geometry or port, primes the port
 * accesses it expects, and writes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/fakes/fake_port_io.h"

namespace {

constexpr uint16_t CRTC = 0x3d4;
constexpr uint16_t COM1 = 0x3f8;

// A console with its text memory in a buffer larger than the 32 KiB window, so that a store
// past the window lands in a guard area the test can check.
class ConsoleTest : public ::testing::Test {
protected:
    // Tests that loop over cases also call this by hand to start each one afresh. The port fake is
    // reset with it, so loops that prime accesses check pending() before the next round; TearDown
    // sees only the final case.
    void SetUp() override
    {
        fake_port_io_reset();
        port_io_install_defaults();
        std::memset(&bp_, 0, sizeof bp_);
        current_boot_params = &bp_;
        screen_.assign(8 * VGA_TEXT_WINDOW, 0xee);  // room for any 255 x 255 cell
        vga_text_base = screen_.data();
        vga_index_port = CRTC;
        console_columns = 0;
        console_lines = 0;
        serial_port_base = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(fake_port_io.pending(), 0u) << "primed port accesses that never happened";
        console_columns = console_lines = serial_port_base = 0;
        current_boot_params = nullptr;
        vga_text_base = nullptr;
    }

    // Every cell of a cols x lines screen holds 'a' + row with attribute 0x10 + row.
    void screen(uint32_t cols, uint32_t lines, uint8_t x, uint8_t y)
    {
        // Must be set before the loop below, because cell() works out its offsets from
        // console_columns.
        console_columns = cols;
        console_lines = lines;
        bp_.display_info.cursor_x = x;
        bp_.display_info.cursor_y = y;
        for (uint32_t r = 0; r < lines; r++)
            for (uint32_t c = 0; c < cols; c++) {
                cell(r, c)[0] = static_cast<uint8_t>('a' + r % 26);
                cell(r, c)[1] = static_cast<uint8_t>(0x10 + r);
            }
    }
    // Two bytes per cell, character first and attribute second: with 80 columns, row 2 column 78
    // starts at 2 * (2 * 80 + 78) = 476.
    uint8_t *cell(uint32_t r, uint32_t c) { return &screen_[2 * (r * console_columns + c)]; }

    // Registers 14 and 15 of the CRT controller take the high and low byte of the cursor's cell
    // number, each selected through the index port first. Position 729 is 0x2d9, so 2 goes to
    // register 14 and 0xd9 to register 15. Prime this before the write under test.
    void expect_cursor_programmed(uint32_t position, uint16_t index = CRTC)
    {
        fake_port_io.expect_out(index, 14);
        fake_port_io.expect_out(index + 1, static_cast<uint8_t>(position >> 8));
        fake_port_io.expect_out(index, 15);
        fake_port_io.expect_out(index + 1, static_cast<uint8_t>(position));
    }

    std::string row_text(uint32_t r)
    {
        std::string s;
        for (uint32_t c = 0; c < console_columns; c++)
            s.push_back(static_cast<char>(cell(r, c)[0]));
        return s;
    }

    boot_params bp_;
    std::vector<uint8_t> screen_;
};

struct screen_case {
    const char *name;
    uint32_t cols, lines;
    uint8_t x, y;          // cursor before
    std::string text;
    uint8_t want_x, want_y;
    int scrolls;           // how far the rows moved up
};

TEST_F(ConsoleTest, ScreenSinkMovesTheCursorWrapsAndScrolls)
{
    // A full line wraps at once instead of waiting for the next character, hence the scroll after
    // exactly 80 characters on the last line. In the two-scroll case "one" goes on row 2 of 3 and
    // its newline scrolls, then "two" does the same, which leaves the cursor at the start of row
    // 2.
    const screen_case cases[] = {
        {"fills the last line", 80, 25, 0, 24, std::string(80, 'x'), 0, 24, 1},
        {"newline on the last line", 80, 25, 7, 24, "\n", 0, 24, 1},
        {"newline mid-screen", 80, 25, 7, 3, "\n", 0, 4, 0},
        {"wraps at the last column", 80, 25, 78, 2, "abc", 1, 3, 0},
        {"fills a line exactly", 80, 25, 78, 2, "ab", 0, 3, 0},
        {"control bytes are characters", 80, 25, 5, 5, "\r\t", 7, 5, 0},
        {"empty text", 80, 25, 9, 9, "", 9, 9, 0},
        {"two scrolls", 10, 3, 0, 2, "one\ntwo\n", 0, 2, 2},
        {"one-line screen", 4, 1, 0, 0, "abcdef", 2, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        screen(c.cols, c.lines, c.x, c.y);
        // One cursor update is expected per console_write, for the final position, even when the
        // text is empty or scrolls.
        expect_cursor_programmed(c.want_y * c.cols + c.want_x);
        console_write(c.text.c_str());
        EXPECT_EQ(bp_.display_info.cursor_x, c.want_x);
        EXPECT_EQ(bp_.display_info.cursor_y, c.want_y);
        // Row r now holds what row r + scrolls held (unless written to): check the first row
        // and the attributes, which the console never writes.
        if (c.y >= c.scrolls + 1 || c.scrolls == 0) {
            // Checked after a scroll only where the row that ends at the top lay above the
            // cursor's line from the start: one scroll leaves row 0 ending in 'b', and without a
            // scroll it still ends in 'a'.
            EXPECT_EQ(cell(0, c.cols - 1)[0], 'a' + c.scrolls);
        }
        for (uint32_t r = 0; r + c.scrolls < c.lines; r++)
            EXPECT_EQ(cell(r, 0)[1], 0x10 + r + c.scrolls) << "row " << r;
        EXPECT_EQ(fake_port_io.pending(), 0u);
    }
}

TEST_F(ConsoleTest, WritesCharactersAtTheCursorAndLeavesAttributes)
{
    screen(80, 25, 78, 2);
    // Four characters from column 78 of row 2: two fill the row and two open row 3, so the cursor
    // stops at column 2.
    expect_cursor_programmed(3 * 80 + 2);
    console_write("ab\r\t");
    EXPECT_EQ(cell(2, 78)[0], 'a');
    EXPECT_EQ(cell(2, 79)[0], 'b');
    EXPECT_EQ(cell(3, 0)[0], 0x0d);
    EXPECT_EQ(cell(3, 1)[0], 0x09);
    EXPECT_EQ(cell(3, 2)[0], 'd');  // untouched
    EXPECT_EQ(cell(2, 78)[1], 0x12);
    EXPECT_EQ(cell(3, 0)[1], 0x13);
}

TEST_F(ConsoleTest, ScrollBlanksTheLastLineKeepingItsAttributes)
{
    screen(80, 25, 0, 24);
    expect_cursor_programmed(1920);  // high byte 7, low 0x80
    console_write(std::string(80, 'x').c_str());
    EXPECT_EQ(row_text(0), std::string(80, 'b'));
    EXPECT_EQ(row_text(23), std::string(80, 'x'));  // the line just written moved up
    EXPECT_EQ(row_text(24), std::string(80, ' '));
    for (uint32_t c = 0; c < 80; c++)
        EXPECT_EQ(cell(24, c)[1], 0x10 + 24) << c;  // the last line's own attributes
    EXPECT_EQ(screen_[2 * 80 * 25], 0xee);           // nothing past the screen
}

TEST_F(ConsoleTest, SerialSinkSendsCarriageReturnBeforeEachNewline)
{
    // A carriage return already in the text is sent as it stands and does not spare the one added
    // before the newline, so "\r\n" becomes three bytes.
    struct {
        const char *text;
        std::string wire;
    } cases[] = {
        {"A\nB", "A\r\nB"},
        {"\r\n", "\r\r\n"},
        {"", ""},
        {"\n\n", "\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SetUp();
        serial_port_base = COM1;
        fake_port_io.expect_serial_bytes(COM1, c.wire);
        console_write(c.text);
        EXPECT_EQ(fake_port_io.pending(), 0u) << c.text;
        EXPECT_EQ(bp_.display_info.cursor_x, 0);  // no screen: display_info untouched
    }
}

TEST_F(ConsoleTest, SerialGoesFirstThenTheScreen)
{
    serial_port_base = COM1;
    screen(80, 25, 0, 0);
    fake_port_io.expect_serial_bytes(COM1, "hi\r\n");
    expect_cursor_programmed(80);
    console_write("hi\n");
    EXPECT_EQ(row_text(0).substr(0, 2), "hi");
}

TEST_F(ConsoleTest, SerialPortBaseUsesItsLowSixteenBits)
{
    // Cut to 16 bits this is port 0x2f8; the upper half must not reach the port access.
    serial_port_base = 0x100002f8;
    fake_port_io.expect_serial_byte(0x2f8, 'x');
    console_write("x");
}

TEST_F(ConsoleTest, AUartThatNeverDrainsCostsBoundedStatusReads)
{
    serial_port_base = COM1;
    // The line status register reads not ready 65535 times, after which the byte is sent
    // regardless, so a dead port slows the output but cannot hang it. The second byte gets its own
    // wait and needs a single read.
    fake_port_io.expect_in(COM1 + 5, 0x00, 65535);
    fake_port_io.expect_out(COM1, 'q');
    fake_port_io.expect_in(COM1 + 5, 0x60);  // the next byte finds it ready at once
    fake_port_io.expect_out(COM1, 'r');
    console_write("qr");
}

TEST_F(ConsoleTest, SilentBeforeActivation)
{
    // No geometry and no serial port: no port access (the fake fails any) and no store.
    bp_.display_info.cursor_x = 3;
    console_write("hello\n");
    console_write_hex(1);
    EXPECT_EQ(fake_port_io.log.size(), 0u);
    EXPECT_EQ(bp_.display_info.cursor_x, 3);
    EXPECT_EQ(screen_[0], 0xee);
    // Columns without lines (or the reverse) is still no screen.
    console_columns = 80;
    console_write("x");
    EXPECT_EQ(screen_[0], 0xee);
}

// A cursor or a geometry that reaches past the 32 KiB text window (a loader's display_info is
// not checked) must not write past it.
TEST_F(ConsoleTest, NeverStoresOutsideTheTextWindow)
{
    // Row 255 of an 80-column screen starts at byte 255 * 160 = 40800, past the 32768-byte window,
    // and row 250 of 255 columns starts at 127500. The second case stays inside the window but
    // begins beyond the right edge.
    struct {
        const char *name;
        uint32_t cols, lines;
        uint8_t x, y;
        std::string text;
    } cases[] = {
        {"cursor row far below an 80x25 screen", 80, 25, 0, 255, "abc\nxyz"},
        {"cursor column far right", 80, 25, 250, 24, "abc"},
        {"geometry larger than the window", 255, 255, 200, 250, std::string(600, 'q')},
        {"scroll of an oversized screen", 255, 255, 0, 254, "\n\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        console_columns = c.cols;
        console_lines = c.lines;
        bp_.display_info.cursor_x = c.x;
        bp_.display_info.cursor_y = c.y;
        fake_port_io.model_uart(0);  // accept the cursor programming without scripting it
        // Index port 0 sends the cursor's writes to ports 0 and 1, inside the modelled UART.
        // serial_port_base is still 0, so no text goes there.
        vga_index_port = 0;
        console_write(c.text.c_str());
        for (size_t i = VGA_TEXT_WINDOW; i < screen_.size(); i++)
            ASSERT_EQ(screen_[i], 0xee) << "store at window offset 0x" << std::hex << i;
    }
}

TEST_F(ConsoleTest, InitScreenPicksTextMemoryAndPortsByVideoMode)
{
    struct {
        uint8_t mode;
        uint64_t base;
        uint32_t index;
    } cases[] = {{7, 0xb0000, 0x3b4}, {3, 0xb8000, 0x3d4}, {0, 0xb8000, 0x3d4}};
    // Mode 7 is the monochrome text mode, with memory at 0xb0000 and the index port at 0x3b4; the
    // other two modes here take the colour addresses.
    for (const auto &c : cases) {
        display_info di{};
        di.video_mode = c.mode;
        di.text_columns = 132;
        di.text_lines = 43;
        console_init_screen(&di);
        EXPECT_EQ(vga_text_base, phys_to_ptr(c.base)) << int(c.mode);
        EXPECT_EQ(vga_index_port, c.index);
        EXPECT_EQ(console_columns, 132u);
        EXPECT_EQ(console_lines, 43u);
    }
}

struct number_case {
    uint64_t value;
    uint32_t base;
    int min_digits;
    std::string text;
};

TEST_F(ConsoleTest, WritesNumbersInAnyBaseWithinTheBuffer)
{
    // Base 36 is the highest, as ten digits and 26 letters run out there; 37, 1 and 0 print
    // nothing. A width of 500 is cut to 79 digits: 78 zeros and the 7.
    const number_case cases[] = {
        {0, 10, 1, "0"},
        {5, 10, 3, "005"},
        {255, 16, 1, "ff"},
        {35, 36, 1, "z"},
        {0, 10, 0, "0"},  // at least one digit
        {1234567890, 10, 1, "1234567890"},
        {UINT64_MAX, 2, 1, std::string(64, '1')},
        {UINT64_MAX, 10, 1, "18446744073709551615"},
        {7, 10, 79, std::string(78, '0') + "7"},
        {7, 10, 500, std::string(78, '0') + "7"},  // at most 79 digits: the buffer's size
        {7, 1, 1, ""},                              // no such base: nothing written
        {7, 0, 1, ""},
        {7, 37, 1, ""},
    };
    serial_port_base = COM1;
    // With no geometry set, the serial port is the only output, and the UART model collects what
    // is sent, so nothing has to be primed.
    fake_port_io.model_uart(COM1);
    for (const auto &c : cases) {
        fake_port_io.uart_output.clear();
        console_write_number(c.value, c.base, c.min_digits);
        EXPECT_EQ(fake_port_io.uart_output, c.text)
            << c.value << " base " << c.base << " min " << c.min_digits;
    }

    struct {
        uint64_t value;
        const char *text;
    } hex[] = {{0, "0000000000000000"},
               {0x0123456789abcdefull, "0123456789abcdef"},
               {UINT64_MAX, "ffffffffffffffff"}};
    for (const auto &h : hex) {
        fake_port_io.uart_output.clear();
        console_write_hex(h.value);
        console_write_hex_alt(h.value);
        // Both functions print all sixteen digits without a prefix, so the two calls give the text
        // twice.
        EXPECT_EQ(fake_port_io.uart_output, std::string(h.text) + h.text);
    }
    fake_port_io.uart_output.clear();
    console_write_decimal(42);
    EXPECT_EQ(fake_port_io.uart_output, "42");
}

}  // namespace
