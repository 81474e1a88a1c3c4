// The setup's formatted print: conversions, flags, widths and precisions.
#include <cstdarg>
#include <functional>
#include <string>

#include "tests/setup/setup_test.h"

namespace {

// Formats through setup_vsprintf with 32-bit argument slots, as the setup passes them (no
// format checking here: "%p" takes a 32-bit value).
std::string fmt(const char* format, ...)
{
    char buf[256];
    memset(buf, 0x5a, sizeof buf);
    va_list args;
    va_start(args, format);
    const int n = setup_vsprintf(buf, format, args);
    va_end(args);
    EXPECT_EQ(buf[n], '\0') << "no NUL behind the " << n << " characters";
    return std::string(buf, size_t(n));
}

struct format_case {
    const char* name;
    std::string got;
    std::string want;
};

TEST(SetupPrintf, ConversionsFlagsWidthsAndPrecisions)
{
    const format_case cases[] = {
        {"%03X", fmt("%03X", 0x4f), "04F"},
        {"%4d", fmt("%4d", 640), " 640"},
        {"%-7s", fmt("%-7s", "480x8"), "480x8  "},
        {"%#x", fmt("%#x", 255), "0xff"},
        {"%#X", fmt("%#X", 255), "0XFF"},
        {"%5c", fmt("%5c", 'x'), "    x"},
        {"%-5c", fmt("%-5c|", 'x'), "x    |"},
        {"%.3s", fmt("%.3s", "abcdef"), "abc"},
        {"%s stops at NUL", fmt("[%s]", "ab\0cd"), "[ab]"},
        {"%08p", fmt("%08p", 0x1234u), "00001234"},
        {"%p", fmt("%p", 0x1234u), "00001234"},
        {"%hd", fmt("%hd", 0x0001ffff), "-1"},
        {"%hu", fmt("%hu", 0x0001ffff), "65535"},
        {"%+d", fmt("%+d", 5), "+5"},
        {"% d", fmt("% d", 5), " 5"},
        {"%d negative", fmt("%d", -5), "-5"},
        {"%u of -1", fmt("%u", -1), "4294967295"},
        {"%#o", fmt("%#o", 8), "010"},
        {"%o", fmt("%o", 8), "10"},
        {"%#o of the widest value", fmt("%#o", 0xffffffffu), "037777777777"},
        {"%i", fmt("%i", -2147483647 - 1), "-2147483648"},
        {"%ld", fmt("%ld", 7), "7"},
        {"%k unknown", fmt("%k"), "%k"},
        {"% at the end", fmt("ab%"), "ab%"},
        {"%-08d ignores zero pad", fmt("%-08d|", 12), "12      |"},
        {"%08d", fmt("%08d", -12), "-0000012"},
        {"%8.4x", fmt("%8.4x", 0xab), "    00ab"},
        {"%*d", fmt("%*d", 5, 42), "   42"},
        {"%*d negative width", fmt("%*d|", -5, 42), "42   |"},
        {"%.*s", fmt("%.*s", 2, "xyz"), "xy"},
        {"%.*d negative precision", fmt("%.*d", -3, 7), "7"},
        {"%. then conversion", fmt("%.s|", "xyz"), "|"},
        {"%%", fmt("100%%"), "100%"},
        {"%x of 0", fmt("%x", 0), "0"},
        // A field wider than the print buffer, up to the largest int, as digits or as an
        // argument, is as wide as the buffer holds.
        {"%*d of the widest field", fmt("%*d", SETUP_FIELD_MAX, 42),
         std::string(SETUP_FIELD_MAX - 2, ' ') + "42"},
        {"%*d of the largest int", fmt("%*d", INT32_MAX, 42),
         std::string(SETUP_FIELD_MAX - 2, ' ') + "42"},
        {"%-*d of minus the largest int", fmt("%*d|", -INT32_MAX, 42),
         "42" + std::string(SETUP_FIELD_MAX - 2, ' ') + "|"},
        {"%#.*x of the largest int", fmt("%#.*x", INT32_MAX, 1),
         "0x" + std::string(SETUP_FIELD_MAX - 1, '0') + "1"},
        {"%0+*d of the largest int", fmt("%0+*d", INT32_MAX, 1),
         "+" + std::string(SETUP_FIELD_MAX - 2, '0') + "1"},
        {"ten-digit width", fmt("%2147483648c", 'x'), std::string(SETUP_FIELD_MAX - 1, ' ') + "x"},
        {"eleven-digit precision", fmt("%.99999999999s|", "ab"), "ab|"},
        {"ten-digit precision", fmt("%.4294967297u", 7), std::string(SETUP_FIELD_MAX - 1, '0') + "7"},
        {"menu line",
         fmt("%c %03X %4dx%-7s %-6s", '0', 0xf00, 80, "25", "VGA"), "0 F00   80x25      VGA   "},
    };
    for (const format_case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SetupPrintf, PercentNStoresTheCountSoFar)
{
    int count = -1;
    EXPECT_EQ(fmt("abc%n%d", &count, 12), "abc12");
    EXPECT_EQ(count, 3);
}

TEST(SetupPrintf, FormatNumberReturnsThePositionBehindTheNumber)
{
    char buf[32];
    char* end = format_number(buf, 0x4f, 16, 3, -1, fmt_flag::zero_pad);
    EXPECT_EQ(std::string(buf, size_t(end - buf)), "04F");
}

class SetupPrintfOutput : public SetupTest {};

TEST_F(SetupPrintfOutput, PrintfWritesThroughTheSinkAndReturnsTheCount)
{
    EXPECT_EQ(setup_printf("i%d86\n", 6), 5);
    EXPECT_EQ(fake_bios.screen, "i686\r\n");
}

// setup_printf's own buffer holds SETUP_PRINT_BUFFER_SIZE - 1 characters and the NUL; longer
// text is cut there (under the sanitizers, a store past the buffer ends the test).
TEST_F(SetupPrintfOutput, PrintCutsTextAtTheBufferItFormatsInto)
{
    constexpr size_t kept = SETUP_PRINT_BUFFER_SIZE - 1;
    const std::string long_word(125, 'w');
    // Read at run time: g++ would otherwise warn that the format asks for 2 GiB of output.
    static volatile int largest_int = INT32_MAX;
    struct print_case {
        const char* name;
        std::function<int()> print;
        std::string printed;  // as setup_vsprintf formats it, before the cut
    };
    const print_case cases[] = {
        {"widest precision and \"0x\"", [] { return setup_printf("%#.*x", largest_int, 1u); },
         "0x" + std::string(SETUP_FIELD_MAX - 1, '0') + "1"},
        {"widest precision and a sign", [] { return setup_printf("%+.*d", largest_int, 1); },
         "+" + std::string(SETUP_FIELD_MAX - 1, '0') + "1"},
        {"widest precision and octal \"0\"", [] { return setup_printf("%#.127o", 1u); },
         "0" + std::string(SETUP_FIELD_MAX - 1, '0') + "1"},
        {"two fields", [] { return setup_printf("%*d|%*d\n", 100, 1, 100, 2); },
         std::string(99, ' ') + "1|" + std::string(99, ' ') + "2\n"},
        {"text and a string", [&] { return setup_printf("%s, %s.", long_word.c_str(), "done"); },
         long_word + ", done."},
        {"exactly what fits", [] { return setup_printf("%*s\n", int(kept) - 1, "x"); },
         std::string(kept - 2, ' ') + "x\n"},
        {"one more than fits", [] { return setup_printf("%*s\n", int(kept), "x"); },
         std::string(kept - 1, ' ') + "x\n"},
        // Spelled out rather than from the constants: the widest field is what the buffer
        // holds before its NUL, 127, so the whole field, the digit too, is shown.
        {"the widest field fills the buffer", [] { return setup_printf("%999d", 5); },
         std::string(126, ' ') + "5"},
    };
    for (const print_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_bios.screen.clear();
        const int n = c.print();
        const std::string shown = c.printed.substr(0, kept);
        EXPECT_EQ(n, int(shown.size()));
        std::string screen;
        for (char ch : shown) screen += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_EQ(fake_bios.screen, screen);
    }
}

}  // namespace
