// The video mode menu: its prompt and time-out, the list of modes, the typed number, "scan".
#include "tests/video/video_test.h"

namespace {

const char PROMPT[] =
    "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n";
const char ENTER_MODE[] = "Enter a video mode or \"scan\" to scan for additional modes: ";
const char HEADER[] = "Mode: Resolution:  Type: \n";
const char VGA_LIST[] =
    "0 F00   80x25      VGA   \n"
    "1 F01   80x50      VGA   \n"
    "2 F02   80x43      VGA   \n"
    "3 F03   80x28      VGA   \n"
    "4 F05   80x30      VGA   \n"
    "5 F06   80x34      VGA   \n"
    "6 F07   80x60      VGA   \n";

class VideoMenu : public VideoTest {
protected:
    // The screen without the "\r" that the console puts before every "\n".
    std::string text() const
    {
        std::string out;
        for (char c : screen())
            if (c != '\r')
                out += c;
        return out;
    }
    void run_menu(uint16_t vid_mode = MODE_ASK)
    {
        header().vid_mode = vid_mode;
        set_video_mode();
        EXPECT_TRUE(keys.empty()) << "keys left unread";
    }
};

TEST_F(VideoMenu, ListsEveryCardsModes)
{
    vbe = true;
    vbe_modes = {
        {0x108, VBE_TEXT_ATTRS, 80, 60, 1, 4, 0},
        {0x101, VBE_LFB_ATTRS, 640, 480, 1, 8, 4},
        {0x112, VBE_LFB_ATTRS, 640, 480, 1, 32, 6},
    };
    type("\r\r");
    run_menu();
    EXPECT_EQ(text(), std::string(PROMPT) + HEADER + VGA_LIST +
                          "7 308   80x60      VESA  \n"
                          "8 301  640x480x8   VESA  \n"
                          "9 312  640x480x32  VESA  \n" +
                          ENTER_MODE + "\n");
    EXPECT_EQ(header().vid_mode, MODE_CURRENT);
    EXPECT_TRUE(modes_set().empty());
}

TEST_F(VideoMenu, TypedNumbersPickTheMode)
{
    struct typed_case {
        const char* name;
        const char* keys;      // after <ENTER> at the first prompt
        const char* echo;      // what the entry line shows
        uint16_t vid_mode;
        uint8_t lines;
        const char* message;   // then the menu again, left with a space
    };
    const typed_case cases[] = {
        {"menu position", "2\r", "2", 2, 43, ""},
        {"geometry", "1950\r", "1950", 0x1950, 25, ""},
        {"VGA mode number, lower case", "f03\r", "f03", 0x0f03, 28, ""},
        {"backspace removes the last key", "1\b2\r", "1\b \b2", 2, 43, ""},
        {"backspace with nothing typed", "\b3\r", "3", 3, 28, ""},
        {"fifth key and other keys ignored", "f!0-351\r", "f035", MODE_CURRENT, 25,
         "Undefined video mode number: f035\n"},
        {"letters beyond f count on", "zzzz\r", "zzzz", MODE_CURRENT, 25,
         "Undefined video mode number: 5553\n"},
        {"position past the list", "a\r", "a", MODE_CURRENT, 25,
         "Undefined video mode number: a\n"},
        {"nothing typed", "\r", "", MODE_CURRENT, 25, ""},
    };
    for (const typed_case& c : cases) {
        SetUp();
        type("\r");
        type(c.keys);
        if (*c.message)
            type(" ");
        run_menu();
        std::string want = std::string(PROMPT) + HEADER + VGA_LIST + ENTER_MODE + c.echo + "\n";
        if (*c.message)
            want += std::string(c.message) + PROMPT;
        EXPECT_EQ(text(), want) << c.name;
        EXPECT_EQ(header().vid_mode, c.vid_mode) << c.name;
        EXPECT_EQ(setup_boot_params.display_info.text_lines, c.lines) << c.name;
    }
}

TEST_F(VideoMenu, FirstPromptTakesEnterOrSpaceAndRingsForOtherKeys)
{
    struct prompt_case {
        const char* keys;
        const char* screen_after_prompt;
    };
    const prompt_case cases[] = {
        {" ", ""},
        {"x ", "\a"},
        {"q1\r\r", "\a\a"},
    };
    for (const prompt_case& c : cases) {
        SetUp();
        type(c.keys);
        run_menu();
        const std::string t = text();
        ASSERT_EQ(t.substr(0, sizeof PROMPT - 1), PROMPT) << c.keys;
        EXPECT_EQ(t.substr(sizeof PROMPT - 1, strlen(c.screen_after_prompt)),
                  c.screen_after_prompt)
            << c.keys;
        EXPECT_EQ(header().vid_mode, MODE_CURRENT) << c.keys;
    }
}

TEST_F(VideoMenu, KeysWaitingBeforeThePromptAreDropped)
{
    keys_waiting = {'7', '\r', ' '};
    // The flush reads every waiting key, the space among them; then the time-out decides.
    run_menu();
    EXPECT_TRUE(keys_waiting.empty());
    EXPECT_EQ(text(), PROMPT);
    EXPECT_EQ(rtc_reads, 91u);
}

// No key: the prompt gives up after the RTC seconds changed 30 times. With three reads per
// second, the first read and 90 more.
TEST_F(VideoMenu, PromptTimesOutAfterThirtySeconds)
{
    run_menu();
    EXPECT_EQ(rtc_reads, 91u);
    EXPECT_EQ(header().vid_mode, MODE_CURRENT);
    EXPECT_EQ(text(), PROMPT);

    // A loader's failing number ends the same way, after its message.
    SetUp();
    run_menu(0x0777);
    EXPECT_EQ(text(), std::string("Undefined video mode number: 777\n") + PROMPT);
    EXPECT_EQ(header().vid_mode, MODE_CURRENT);
}

TEST_F(VideoMenu, ScanAddsTheBiosModes)
{
    bios_modes_taken = {0x54, 0x55, 0x56};
    // The probe reads the attribute, graphics and CRT controllers after each mode that the
    // BIOS takes: mode 0x56 looks like graphics to the attribute controller.
    fake_port_io.expect_in(0x3cc, 0x67);
    for (uint8_t mode_control : {0x00, 0x00, 0x01}) {
        fake_port_io.expect_out(0x3c0, 0x10);
        fake_port_io.expect_in(0x3c1, mode_control);
        if (mode_control & 1)
            continue;
        fake_port_io.expect_out(0x3ce, 0x06);
        fake_port_io.expect_in(0x3cf, 0x0e);
        fake_port_io.expect_out(0x3d4, 0x0f);
        fake_port_io.expect_in(0x3d5, 0x00);
    }
    type("\rscan\r8\r");
    run_menu();
    EXPECT_EQ(text(), std::string(PROMPT) + HEADER + VGA_LIST + ENTER_MODE + "scan\n" + HEADER +
                          VGA_LIST +
                          "7 154   80x25      BIOS  \n"
                          "8 155  132x43      BIOS  \n" +
                          ENTER_MODE + "8\n");
    EXPECT_EQ(header().vid_mode, 8);
    EXPECT_EQ(setup_boot_params.display_info.text_columns, 132);
    EXPECT_EQ(setup_boot_params.display_info.text_lines, 43);
    // The probe tried 0x14 to 0x7f (0x57, refused while in 0x56, also set mode 3 back), set
    // the recorded mode 3 again at its end, then 0x55 was chosen.
    const std::vector<uint8_t> set = modes_set();
    ASSERT_EQ(set.size(), (0x7f - 0x14 + 1) + 3u);
    EXPECT_EQ(set[0x57 - 0x14 + 1], 3);
    EXPECT_EQ(set.front(), 0x14);
    EXPECT_EQ(set[set.size() - 2], 3);
    EXPECT_EQ(set.back(), 0x55);
}

TEST_F(VideoMenu, ScanOnCgaFindsNothingMore)
{
    kind = adapter::cga;
    type("\rscan\r\r");
    run_menu();
    const std::string list = "0 F00   80x25      CGA/MDA/HGC\n";
    EXPECT_EQ(text(), std::string(PROMPT) + HEADER + list + ENTER_MODE + "scan\n" + HEADER +
                          list + ENTER_MODE + "\n");
    EXPECT_TRUE(modes_set().empty());
}

TEST_F(VideoMenu, LongListsTakeThreePerLineAndRunOutOfKeys)
{
    vbe = true;
    for (uint16_t n = 0x100; n < 0x100 + 40; n++)
        vbe_modes.push_back({n, VBE_TEXT_ATTRS, 80, uint16_t(20 + n - 0x100), 1, 4, 0});
    type("\r\r");
    run_menu();
    const std::string t = text();
    const size_t list_start = sizeof PROMPT - 1;
    const std::string header3 = "Mode: Resolution:  Type: Mode: Resolution:  Type: "
                                "Mode: Resolution:  Type: \n";
    ASSERT_EQ(t.substr(list_start, header3.size()), header3);

    // 47 entries of 25 characters, three to a line: 15 full lines and one of two.
    std::string keys_seen;
    size_t pos = list_start + header3.size();
    for (unsigned line = 0; line < 16; line++) {
        const size_t end = t.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const size_t width = end - pos;
        ASSERT_EQ(width, line < 15 ? 75u : 50u) << "line " << line;
        for (size_t e = 0; e < width; e += 25)
            keys_seen += t[pos + e];
        pos = end + 1;
    }
    EXPECT_EQ(keys_seen, "0123456789abcdefghijklmnopqrstuvwxyz" + std::string(11, ' '));
    EXPECT_EQ(t.substr(pos), std::string(ENTER_MODE) + "\n");
}

}  // namespace
