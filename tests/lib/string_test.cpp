#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/number_parse.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "tests/fakes/fake_port_io.h"
#include "tests/lib/lib_test_support.h"

namespace {

struct compare_case {
    const char *a;
    const char *b;
    size_t n;
    int strncmp_result;
    int strcmp_result;
};

TEST(StringCompare, AnswersAsTheLibraryContractsSay)
{
    const compare_case cases[] = {
        {"ab", "ac", 2, -1, -1},
        {"a", "c", 1, -1, -2},
        {"abc", "abd", 2, 0, -1},
        {"abc", "ab", 3, 1, 99},        // "c" against the NUL
        {"ab", "abc", 3, -1, -99},
        {"abc", "abc", 10, 0, 0},       // stops at the common NUL
        {"x", "y", 0, 0, -1},           // n = 0 compares nothing
        {"\xff", "\x01", 1, 1, 254},    // bytes compare unsigned
        {"", "", 5, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(boot_strncmp(c.a, c.b, c.n), c.strncmp_result);
        EXPECT_EQ(boot_strcmp(c.a, c.b), c.strcmp_result);
    }
}

TEST(StringSearch, FindsBytesAndSubstrings)
{
    const char *abc = "abc";
    EXPECT_EQ(boot_strchr(abc, 0), abc + 3);
    EXPECT_EQ(boot_strchr(abc, 'b'), abc + 1);
    EXPECT_EQ(boot_strchr(abc, 'z'), nullptr);
    EXPECT_EQ(boot_strchr(abc, 0x100 + 'c'), abc + 2);  // only the low byte of c counts

    struct {
        const char *haystack;
        const char *needle;
        int at;  // -1 = null
    } cases[] = {
        {"", "a", -1}, {"abc", "", 0}, {"", "", 0},      {"abc", "bc", 1},
        {"ab", "abc", -1}, {"aab", "ab", 1}, {"abcabc", "ca", 2}, {"abc", "abd", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
        const char *found = boot_strstr(c.haystack, c.needle);
        if (c.at < 0)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_EQ(found, c.haystack + c.at);
    }
}

TEST(StringLength, CountsUpToNulOrLimit)
{
    EXPECT_EQ(boot_strlen(""), 0u);
    EXPECT_EQ(boot_strlen("hello"), 5u);
    EXPECT_EQ(boot_strnlen("hello", 3), 3u);
    EXPECT_EQ(boot_strnlen("hello", 9), 5u);
    EXPECT_EQ(boot_strnlen("hello", 0), 0u);
    // Never reads past max: the byte after the limit is not part of a readable object.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(boot_strnlen(unterminated, 4), 4u);
}

TEST(BytesDiffer, AnswersOnlyZeroOrOne)
{
    const uint8_t a[] = {1, 2, 3, 4};
    const uint8_t b[] = {1, 2, 9, 4};
    const uint8_t c[] = {1, 2, 0, 4};
    EXPECT_EQ(bytes_differ(a, b, 0), 0);
    EXPECT_EQ(bytes_differ(a, b, 2), 0);
    EXPECT_EQ(bytes_differ(a, b, 4), 1);
    EXPECT_EQ(bytes_differ(a, c, 4), 1);  // lower byte still gives 1, no ordering
    EXPECT_EQ(bytes_differ_alt(a, c, 4), 1);
    EXPECT_EQ(bytes_differ_alt(a, a, 4), 0);
}

TEST(MemSet, StoresTheLowByteOnly)
{
    uint8_t buf[12];
    std::memset(buf, 0xaa, sizeof buf);
    EXPECT_EQ(boot_memset(buf + 1, 0x1234, 10), buf + 1);
    EXPECT_EQ(buf[0], 0xaa);
    for (int i = 1; i <= 10; i++)
        EXPECT_EQ(buf[i], 0x34) << i;
    EXPECT_EQ(buf[11], 0xaa);
    boot_memset(buf, 0, 0);
    EXPECT_EQ(buf[0], 0xaa);
}

const char kOverlapWarning[] = "Avoiding potentially unsafe overlapping memcpy()!";

// Copies between two places in one buffer, for every overlap shape and for lengths around the
// 8-byte word size, against the result of a copy through a temporary.
struct copy_case {
    int dst;
    int src;
    size_t n;
    bool warns;  // memcpy warns only when the destination starts inside the source
};

// The warning goes to the boot console; a modelled UART shows what it printed.
TEST(MemCopy, MoveAndCopyGiveTheSourcesOldBytesWhateverTheOverlap)
{
    fake_port_io_reset();
    port_io_install_defaults();
    fake_port_io.model_uart(0x3f8);
    serial_port_base = 0x3f8;
    const std::string warning = std::string("\r\n\r\n") + kOverlapWarning + "\r\n\r\n";

    const copy_case cases[] = {
        {40, 0, 23, false},  // disjoint, word copy plus 7 tail bytes
        {0, 40, 16, false},  // disjoint, downwards in memory
        {1, 0, 4, true},     // destination one byte inside the source
        {0, 1, 4, false},    // destination before the source: upward copy is safe
        {5, 0, 30, true},    // overlap longer than a word
        {0, 5, 30, false},
        {8, 0, 9, true},
        {10, 10, 8, false},  // same place
        {3, 0, 3, false},    // touching, not overlapping
        {0, 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("dst " + std::to_string(c.dst) + " src " + std::to_string(c.src) + " n " +
                     std::to_string(c.n));
        for (int use_memcpy = 0; use_memcpy < 2; use_memcpy++) {
            uint8_t buf[80];
            for (int i = 0; i < 80; i++)
                buf[i] = static_cast<uint8_t>(i * 7 + 1);
            uint8_t expect[80];
            std::memcpy(expect, buf, sizeof buf);
            std::memmove(expect + c.dst, buf + c.src, c.n);

            fake_port_io.uart_output.clear();
            void *r = use_memcpy ? boot_memcpy(buf + c.dst, buf + c.src, c.n)
                                 : boot_memmove(buf + c.dst, buf + c.src, c.n);
            EXPECT_EQ(r, buf + c.dst);
            EXPECT_EQ(0, std::memcmp(buf, expect, sizeof buf)) << "memcpy=" << use_memcpy;
            EXPECT_EQ(fake_port_io.uart_output, use_memcpy && c.warns ? warning : "")
                << "memcpy=" << use_memcpy;
        }
    }
    serial_port_base = 0;
}

struct parse_case {
    const char *text;
    unsigned base;
    uint64_t value;
    int end;  // bytes consumed
};

TEST(ParseUnsigned, DetectsTheBaseAndStopsAtTheFirstNonDigit)
{
    const parse_case cases[] = {
        {"0x10", 0, 16, 4},
        {"0x", 0, 0, 1},    // the "0" is octal, the "x" not consumed
        {"0x", 16, 0, 2},   // base 16 skips the prefix even without digits
        {"0XfF", 16, 255, 4},
        {"ff", 16, 255, 2},
        {"017", 0, 15, 3},
        {"08", 0, 0, 1},
        {"12a", 10, 12, 2},
        {"12a", 16, 0x12a, 3},
        {"0x1g", 0, 1, 3},
        {"101", 2, 5, 3},
        {"", 10, 0, 0},
        {" 1", 10, 0, 0},   // no leading blanks
        {"-1", 10, 0, 0},   // no sign
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"18446744073709551616", 10, 0, 20},  // 2^64 wraps
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' base " + std::to_string(c.base));
        char *end = nullptr;
        EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value);
        EXPECT_EQ(end, c.text + c.end);
        EXPECT_EQ(parse_unsigned(c.text, nullptr, c.base), c.value);
    }
}

TEST(ParseSigned, NegatesAfterALeadingMinus)
{
    char *end;
    const char *t = "-0x20,";
    EXPECT_EQ(parse_signed(t, &end, 0), -32);
    EXPECT_EQ(end, t + 5);
    EXPECT_EQ(parse_signed("77", nullptr, 8), 63);
    EXPECT_EQ(parse_signed("-", &end, 10), 0);
}

struct strict_case {
    const char *text;
    unsigned base;
    int result;
    uint64_t value;
};

TEST(ParseUnsignedStrict, AcceptsOnlyOneWholeNumber)
{
    const strict_case cases[] = {
        {"18446744073709551615", 10, 0, UINT64_MAX},
        {"18446744073709551616", 10, -34, 0},
        {"18446744073709551616x", 10, -34, 0},  // overflow wins over trailing text
        {"99999999999999999999999", 10, -34, 0},
        {"ffffffffffffffff", 16, 0, UINT64_MAX},
        {"10000000000000000", 16, -34, 0},
        {"+42\n", 0, 0, 42},
        {"42\n\n", 0, -22, 0},
        {"42 ", 0, -22, 0},
        {"", 0, -22, 0},
        {"+", 0, -22, 0},
        {"++1", 0, -22, 0},
        {"-1", 0, -22, 0},
        {"08", 0, -22, 0},
        {"0", 0, 0, 0},
        {"ff", 16, 0, 255},
        {"0xff", 16, 0, 255},
        {"0x", 16, -22, 0},
        {"0x1f", 0, 0, 31},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' base " + std::to_string(c.base));
        for (auto fn : {parse_unsigned_strict, parse_unsigned_strict_alt}) {
            uint64_t out = 0x5a5a;
            EXPECT_EQ(fn(c.text, c.base, &out), c.result);
            EXPECT_EQ(out, c.result == 0 ? c.value : 0x5a5a);  // untouched on failure
        }
    }
}

}  // namespace
