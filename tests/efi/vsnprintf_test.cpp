// The stub's formatter: conversions, flags, qualifiers, UTF-16 input and the bounded buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <functional>
#include <string>
#include <vector>

extern "C" int boot_snprintf(char *buf, size_t size, const char *fmt, ...);

namespace {

// Formats into a buffer larger than any case needs and returns exactly the stored bytes (up to
// the terminator the formatter wrote) plus its result.
struct formatted {
    std::string text;
    int result;
};

using format_call = std::function<int(char *, size_t)>;

formatted run(const format_call &call, size_t size = 512)
{
    std::vector<char> buf(size + 16, '\x7f');
    int r = call(buf.data(), size);
    size_t end = 0;
    while (end < size && buf[end] != '\0')
        end++;
    // Characters are counted even when they are zero bytes ("%c" of 0): keep everything up to
    // min(result, size - 1) when the result says so.
    size_t stored = std::min<size_t>(size_t(r), size ? size - 1 : 0);
    if (stored > end)
        end = stored;
    for (size_t i = size; i < buf.size(); i++)
        EXPECT_EQ(buf[i], '\x7f') << "write past the buffer at " << i;
    return {std::string(buf.data(), end), r};
}

struct format_case {
    const char *name;
    format_call call;
    std::string expected;
};

#define CASE(expected, ...) \
    format_case { #__VA_ARGS__, [](char *b, size_t n) { return boot_snprintf(b, n, __VA_ARGS__); }, expected }

const char16_t e_acute[] = {0x00e9, 0};
const char16_t grinning[] = {0xd83d, 0xde00, 0};
const char16_t lone_low[] = {0xdc00, 0};
const char16_t high_then_a[] = {0xd800, u'A', 0};
const char16_t a_e_euro[] = {u'a', 0x00e9, 0x20ac, 0};
const char16_t ascii16[] = u"abc";
const char16_t euro3[] = {0x20ac, 0x20ac, 0};
const char16_t high_at_end[] = {u'a', u'b', 0xd801, 0xdc37, 0};

const std::vector<format_case> cases = {
    // Signed decimal with width, flags and sign characters.
    CASE("  -42", "%5d", -42),
    CASE("-42  |", "%-5d|", -42),
    CASE("-0042", "%05d", -42),
    CASE("+5", "%+d", 5),
    CASE(" 5", "% d", 5),
    CASE("+5", "%+ d", 5),
    CASE("5", "%+u", 5u),
    CASE("", "%.0d", 0),
    CASE("0", "%d", 0),
    CASE("00042", "%.5d", 42),
    CASE("  042", "%05.3d", 42),
    CASE("-2147483648", "%d", INT32_MIN),
    CASE("-9223372036854775808", "%ld", INT64_MIN),
    CASE("18446744073709551615", "%lu", UINT64_MAX),
    CASE("18446744073709551615", "%llu", (unsigned long long)UINT64_MAX),
    CASE("10000", "%u", 10000u),
    CASE("4294967295", "%u", 0xffffffffu),
    CASE("281474976710656", "%lu", uint64_t(1) << 48),
    CASE("1234567890123456789", "%lu", 1234567890123456789ull),
    CASE("#12", "#%#d", 12),
    // Qualifiers narrow the argument.
    CASE("-1", "%hhd", 255),
    CASE("5", "%hu", 65541),
    CASE("34", "%hhx", 0x1234),
    CASE("-32768", "%hd", 0x8000),
    CASE("4294967295", "%u", -1),
    // Hexadecimal and octal with the alternate form.
    CASE("0xff", "%#x", 255),
    CASE("0XFF", "%#X", 255),
    CASE("0x0000ff", "%#08x", 255),
    CASE("0x0", "%#x", 0),
    CASE("", "%#.0x", 0),
    CASE("010", "%#o", 8),
    CASE("0", "%#o", 0),
    CASE("00010", "%#.5o", 8),
    CASE("deadbeef", "%x", 0xdeadbeefu),
    CASE("DEADBEEF", "%X", 0xdeadbeefu),
    CASE("ffffffffffffffff", "%lx", UINT64_MAX),
    // Octal is the longest conversion: 21 digits from 2^60 on, 22 from 2^63 on.
    CASE("100000000000000000000", "%lo", uint64_t(1) << 60),
    CASE("1000000000000000000000", "%llo", (unsigned long long)1 << 63),
    CASE("1777777777777777777777", "%lo", UINT64_MAX),
    CASE("01777777777777777777777", "%#llo", (unsigned long long)UINT64_MAX),
    CASE("  1777777777777777777777", "%24lo", UINT64_MAX),
    // Pointers: 16 digits unless a precision is given.
    CASE("0000000000001234", "%p", (void *)0x1234),
    CASE("0x0000000000001234", "%#p", (void *)0x1234),
    CASE("0012", "%.4p", (void *)0x12),
    CASE("ffffffff00000000", "%hhp", (void *)0xffffffff00000000ull),
    // Byte strings.
    CASE("(null)", "%s", (char *)nullptr),
    CASE("", "%.5s", (char *)nullptr),
    CASE("(null)", "%.6s", (char *)nullptr),
    CASE("ab", "%.2s", "abc"),
    CASE("ab  |", "%-4s|", "ab"),
    CASE("  ab", "%04s", "ab"),
    CASE("abc", "%.*s", -1, "abc"),
    CASE("a", "%.*s", 1, "abc"),
    CASE("abc", "%.s%s", "xyz", "abc"),
    // Width from the arguments: a negative one means left-justified.
    CASE("1    ", "%*d", -5, 1),
    // The most negative width has no positive counterpart: no padding, left-justified.
    CASE("1", "%*d", INT32_MIN, 1),
    CASE("ab", "%*s", INT32_MIN, "ab"),
    CASE("    1", "%*d", 5, 1),
    CASE("  007", "%*.*d", 5, 3, 7),
    // Characters.
    CASE(std::string("a\0b", 3), "a%cb", 0),
    CASE("  x", "%3c", 'x'),
    CASE("x  |", "%-3c|", 'x'),
    CASE("x", "%.0c", 'x'),
    CASE("ab", "a%lcb", 0),
    CASE("\xc3\xa9", "%lc", 0xe9),
    CASE("\xe2\x82\xac", "%lc", 0x20ac),
    CASE("\xef\xbf\xbd", "%lc", 0xd800),
    CASE(" \xc3\xa9", "%3lc", 0xe9),
    CASE("A", "%hhc", 'A'),
    // UTF-16 strings become UTF-8.
    CASE("\xc3\xa9", "%ls", e_acute),
    CASE("\xf0\x9f\x98\x80", "%ls", grinning),
    CASE("\xef\xbf\xbd", "%ls", lone_low),
    CASE("\xef\xbf\xbd" "A", "%ls", high_then_a),
    CASE("a\xc3\xa9", "%.3ls", a_e_euro),
    CASE("a\xc3\xa9\xe2\x82\xac", "%ls", a_e_euro),
    CASE("  abc", "%5ls", ascii16),
    CASE("\xe2\x82\xac  |", "%-5.4ls|", euro3),
    CASE("ab", "%.5ls", high_at_end),
    CASE("ab\xf0\x90\x90\xb7", "%.6ls", high_at_end),
    CASE("ab", "%.4ls", high_at_end),
    CASE("(null)", "%ls", (char16_t *)nullptr),
    CASE("abc", "%lls", "abc"),
    // Letters that end the output where they stand.
    CASE("a", "a%zub", (size_t)1),
    CASE("a", "a%fb", 1.0),
    CASE("a", "a%nb", (int *)nullptr),
    CASE("a", "a%hb", 1),
    CASE("a", "a%lb", 1),
    CASE("a", "a%qb", 1),
    CASE("abc", "abc%"),
    CASE("abc", "abc%-5"),
    CASE("", "%5%"),
    CASE("%", "%%"),
    CASE("100% sure", "%d%% %s", 100, "sure"),
};

TEST(StubFormat, ConversionTable)
{
    for (const auto &c : cases) {
        formatted f = run(c.call);
        EXPECT_EQ(f.text, c.expected) << c.name;
        EXPECT_EQ(f.result, int(c.expected.size())) << c.name;
    }
}

// Every decimal value is checked against the host library's own conversion, around the carry
// boundaries of the base-10000 groups and the 16-bit quarters.
TEST(StubFormat, DecimalMatchesHostAroundGroupBoundaries)
{
    std::vector<uint64_t> values;
    for (int shift = 0; shift < 64; shift++) {
        uint64_t p = uint64_t(1) << shift;
        for (int64_t d = -2; d <= 2; d++)
            values.push_back(p + uint64_t(d));
    }
    uint64_t ten = 1;
    for (int k = 0; k < 20; k++, ten *= 10)
        for (int64_t d = -1; d <= 1; d++)
            values.push_back(ten + uint64_t(d));
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 2000; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        values.push_back(x >> (i % 64));
    }
    for (uint64_t v : values) {
        char mine[32], host[32];
        boot_snprintf(mine, sizeof mine, "%lu", v);
        std::snprintf(host, sizeof host, "%llu", (unsigned long long)v);
        ASSERT_STREQ(mine, host) << v;
        boot_snprintf(mine, sizeof mine, "%ld", int64_t(v));
        std::snprintf(host, sizeof host, "%lld", (long long)int64_t(v));
        ASSERT_STREQ(mine, host) << v;
    }
}

struct bound_case {
    const char *name;
    size_t size;
    format_call call;
    std::string stored; // bytes before the terminator
    int result;
};

const std::string long300(300, 'x');

TEST(StubFormat, BoundedBuffer)
{
    const std::vector<bound_case> bounds = {
        {"size 1 stores only the terminator", 1,
         [](char *b, size_t n) { return boot_snprintf(b, n, "hello"); }, "", 5},
        {"300 bytes into 256", 256,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%s", long300.c_str()); },
         std::string(255, 'x'), 300},
        {"number cut in the middle", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%d", -123456); }, "-12", 7},
        {"padding counted past the end", 3,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%10d", 1); }, "  ", 10},
        // A three-byte character that would end on the terminator's position is left out.
        {"three-byte char ending on the last byte", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "a%ls", euro3); }, "a", 7},
        {"three-byte char fitting before the terminator", 5,
         [](char *b, size_t n) { return boot_snprintf(b, n, "a%ls", euro3); }, "a\xe2\x82\xac", 7},
        {"two-byte char cut", 3,
         [](char *b, size_t n) { return boot_snprintf(b, n, "a%lc", 0xe9); }, "a", 3},
        {"four-byte char cut", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%ls", grinning); }, "", 4},
        {"four-byte char stored", 6,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%ls", grinning); },
         "\xf0\x9f\x98\x80", 4},
        // Fields up to the largest int, as arguments or as digits: the text is counted in full
        // up to the largest int, which the result never passes.
        {"precision of the largest int", 8,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%#.*x", INT32_MAX, 1u); },
         "0x00000", INT32_MAX},
        {"width of the largest int", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%*d", INT32_MAX, 1); }, "   ",
         INT32_MAX},
        {"left-justified width of the largest int", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%*d", -INT32_MAX, 1); }, "1  ",
         INT32_MAX},
        {"zero-padded width of the largest int", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%0+*d", INT32_MAX, 1); }, "+00",
         INT32_MAX},
        {"width in digits just below the largest int", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%2147483646s", "a"); }, "   ",
         INT32_MAX - 1},
        {"width in digits past the largest int", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%-99999999999s|", "a"); }, "a  ",
         INT32_MAX},
        {"precision in digits past the largest int", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%.4294967297d", 1); }, "000",
         INT32_MAX},
        // Digit runs between 2^31 and 2^32 fit 32 unsigned bits but no int: they stop at the
        // largest int too, instead of turning into a negative width (left-justified) or a
        // negative precision (none).
        {"width in digits of 2^31", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%2147483648d", 1); }, "   ",
         INT32_MAX},
        {"width in digits between 2^31 and 2^32", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%3000000000d", 1); }, "   ",
         INT32_MAX},
        {"zero-padded width in digits between 2^31 and 2^32", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%03000000000x", 1u); }, "000",
         INT32_MAX},
        {"left-justified width in digits between 2^31 and 2^32", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%-4294967295s|", "a"); }, "a  ",
         INT32_MAX},
        {"precision in digits between 2^31 and 2^32", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%.3000000000d", 1); }, "000",
         INT32_MAX},
        {"precision in digits of 2^32 - 1", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%.4294967295u", 1u); }, "000",
         INT32_MAX},
        {"two fields adding up past the largest int", 4,
         [](char *b, size_t n) { return boot_snprintf(b, n, "%*d%*d", INT32_MAX, 1, INT32_MAX, 2); },
         "   ", INT32_MAX},
    };
    for (const auto &c : bounds) {
        std::vector<char> buf(c.size + 16, '\x7f');
        int r = c.call(buf.data(), c.size);
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(std::string(buf.data()), c.stored) << c.name;
        for (size_t i = c.size; i < buf.size(); i++)
            ASSERT_EQ(buf[i], '\x7f') << c.name << ": write past the buffer at " << i;
    }
}

TEST(StubFormat, SizeZeroWritesNothingAndAcceptsNullBuffer)
{
    EXPECT_EQ(boot_snprintf(nullptr, 0, "%s and %d", "text", 12345), 14);
    char guard = '\x7f';
    EXPECT_EQ(boot_snprintf(&guard, 0, "abc"), 3);
    EXPECT_EQ(guard, '\x7f');
}

// The command-line conversion relies on "%.*ls" writing exactly the measured bytes.
TEST(StubFormat, PrecisionBoundedWideStringFillsExactBuffer)
{
    const char16_t text[] = {u'a', u' ', 0x00e9, u'"', 0xd83d, 0xde00, u'z', 0};
    char buf[16];
    memset(buf, 0x7f, sizeof buf);
    int r = boot_snprintf(buf, 10, "%.*ls", 9, text);
    EXPECT_EQ(r, 9);
    EXPECT_EQ(std::string(buf), "a \xc3\xa9\"\xf0\x9f\x98\x80");
    EXPECT_EQ(buf[10], '\x7f');
}

// Strings without a terminator, ending right before an inaccessible page: the formatter must
// stop at the precision without touching the next unit (the command line is made this way from
// load options that carry no terminator).
class GuardedText {
public:
    GuardedText()
    {
        base = static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + page, page, PROT_NONE);
    }
    ~GuardedText() { munmap(base, 2 * page); }
    const char16_t *units(std::u16string text)
    {
        void *at = base + page - text.size() * 2;
        std::memcpy(at, text.data(), text.size() * 2);
        return static_cast<const char16_t *>(at);
    }
    const char *bytes(const std::string &text)
    {
        void *at = base + page - text.size();
        std::memcpy(at, text.data(), text.size());
        return static_cast<const char *>(at);
    }

private:
    static constexpr size_t page = 4096;
    uint8_t *base;
};

TEST(StubFormat, NeverReadsPastThePrecision)
{
    GuardedText g;
    struct {
        const char *name;
        std::u16string text;
        int precision;
        std::string expected;
    } cases[] = {
        {"ASCII", u"ab", 2, "ab"},
        {"two-byte character", u"a\u00e9", 3, "a\xc3\xa9"},
        {"three-byte character", u"\u20ac", 3, "\xe2\x82\xac"},
        {"surrogate pair", u"a\U0001F600", 5, "a\xf0\x9f\x98\x80"},
        {"high surrogate with 3 bytes left", std::u16string{u'a', 0xd83d}, 4, "a"},
        {"high surrogate with 2 bytes left", std::u16string{u'a', 0xd83d}, 3, "a"},
    };
    for (const auto &c : cases) {
        char buf[32];
        int r = boot_snprintf(buf, sizeof buf, "%.*ls", c.precision, g.units(c.text));
        EXPECT_EQ(std::string(buf), c.expected) << c.name;
        EXPECT_EQ(r, int(c.expected.size())) << c.name;
    }
    char buf[8];
    EXPECT_EQ(boot_snprintf(buf, sizeof buf, "%.3s", g.bytes("xyz")), 3);
    EXPECT_STREQ(buf, "xyz");
}

} // namespace
