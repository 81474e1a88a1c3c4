/*
 * Tests the command-line helpers: the character class table, the splitter for parameters and
 * values, and the parsers for sizes, option lists and integers. Most tests walk a table of inputs,
 * checking the result and often how far the cursor moved, because callers go on from there. The
 * splitter needs a writable line, and each position it returns is the start of the next call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/x86/boot/compressed/cmdline_tokens.h"

namespace {

TEST(CharClassTable, ClassifiesEveryLatin1Byte)
{
    // The class of each byte value, written out range by range.
    auto want = [](unsigned b) -> uint8_t {
        // Must come before the next test, whose range up to 0x1f includes these bytes. Of the
        // values returned here, 0x28 and 0xa0 are the ones with bit 0x20, and they mark the white
        // space checked below.
        if (b >= 0x09 && b <= 0x0d) return 0x28;
        if (b <= 0x1f || b == 0x7f) return 0x08;
        if (b == 0x20 || b == 0xa0) return 0xa0;
        if (b >= 0x30 && b <= 0x39) return 0x04;
        if (b >= 0x41 && b <= 0x46) return 0x41;
        // 0xd7 is left out here and 0xf7 in the lower-case range below, so both fall through to
        // the last return.
        if ((b >= 0x47 && b <= 0x5a) || (b >= 0xc0 && b <= 0xde && b != 0xd7)) return 0x01;
        if (b >= 0x61 && b <= 0x66) return 0x42;
        if ((b >= 0x67 && b <= 0x7a) || (b >= 0xdf && b != 0xf7)) return 0x02;
        if (b >= 0x80 && b <= 0x9f) return 0x00;
        return 0x10;  // the punctuation ranges, 0xd7 and 0xf7 included
    };
    for (unsigned b = 0; b < 256; b++)
        EXPECT_EQ(char_class_table[b], want(b)) << "byte 0x" << std::hex << b;

    // White space is exactly 0x09-0x0d, 0x20 and 0xa0.
    std::string spaces;
    for (unsigned b = 0; b < 256; b++)
        if (char_is_space(static_cast<char>(b)))
            spaces.push_back(static_cast<char>(b));
    EXPECT_EQ(spaces, "\t\n\v\f\r \xa0");
}

struct token {
    std::string param;
    const char *value;  // nullptr = no value
    size_t rest;        // offset of the returned position in the line
};

struct split_case {
    const char *line;
    std::vector<token> tokens;
};

TEST(SplitNextToken, CutsParametersAndValues)
{
    // In the first row the quote at offset 4 opens before the name, so the blank in "x y" does not
    // end the token; the closing quote is at 10, and the next token starts at 12. A "=" in first
    // place belongs to the name, and just the first later "=" separates.
    const split_case cases[] = {
        {"a=1 \"b=x y\" c", {{"a", "1", 4}, {"b", "x y", 12}, {"c", nullptr, 13}}},
        {"=x", {{"=x", nullptr, 2}}},
        {"a==b", {{"a", "=b", 4}}},
        {"", {{"", nullptr, 0}}},
        {"k=\"v w\" next", {{"k", "v w", 8}, {"next", nullptr, 12}}},
        {"a\xa0" "b", {{"a", nullptr, 2}, {"b", nullptr, 3}}},  // no-break space separates
        {"a\x85" "b", {{"a\x85" "b", nullptr, 3}}},              // 0x80-0x9f do not
        {"x=1 \t\n y", {{"x", "1", 7}, {"y", nullptr, 8}}},
        {"\"open quote runs on", {{"open quote runs on", nullptr, 19}}},
        {"q=\"", {{"q", "", 3}}},
        {"p=a\"b c\"", {{"p", "a\"b c\"", 8}}},  // quotes inside a value stay
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string buf = c.line;
        char *line = buf.data();
        char *pos = line;
        for (const token &t : c.tokens) {
            char *param = nullptr;
            // A non-null start value shows whether the splitter really stores null for a parameter
            // without a value.
            char *value = reinterpret_cast<char *>(1);
            pos = split_next_token(pos, &param, &value);
            EXPECT_EQ(std::string(param), t.param);
            if (t.value) {
                // ASSERT leaves the test here, because building a std::string from a null pointer
                // is undefined.
                ASSERT_NE(value, nullptr) << t.param;
                EXPECT_EQ(std::string(value), t.value);
            } else {
                EXPECT_EQ(value, nullptr);
            }
            EXPECT_EQ(pos - line, static_cast<long>(t.rest));
        }
    }
}

struct size_case {
    const char *text;
    uint64_t value;
    size_t end;
};

TEST(ParseSize, ReadsNumbersWithBinaryUnitSuffixes)
{
    // The suffix shifts the number left by 10 bits per unit step: 16M is 16 << 20 = 16777216. 16E
    // is 2^4 * 2^60 = 2^64, which wraps to 0. In "0x1E" the E is taken as a digit, so no suffix
    // remains.
    const size_case cases[] = {
        {"16M", 16777216, 3},
        {"2g", 2147483648ull, 2},
        {"0x10k", 16384, 5},
        {"010M", 8388608, 4},  // octal ten
        {"5Q", 5, 1},
        {"M", 0, 1},           // a suffix letter counts even without digits
        {"x", 0, 0},
        {"0x1E", 30, 4},       // hexadecimal digits are read first
        {"1E", 1ull << 60, 2},
        {"3t", 3ull << 40, 2},
        {"1p", 1ull << 50, 2},
        {"16E", 0, 3},         // bits shifted out are lost
        {"12,", 12, 2},
        {"4K@0x100", 4096, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char *end = nullptr;
        EXPECT_EQ(parse_size(c.text, &end), c.value);
        EXPECT_EQ(end, c.text + c.end);
        EXPECT_EQ(parse_size(c.text, nullptr), c.value);
    }
}

TEST(OptionListHas, MatchesWholeCommaSeparatedItems)
{
    // A match must begin and end at an item border: "chunk" begins inside "nochunk", and "deb"
    // ends inside "debug". An empty item between two commas does not stop the search.
    struct {
        const char *list, *word;
        bool has;
    } cases[] = {
        {"nochunk,debug", "debug", true},  {"nochunk,debug", "nochunk", true},
        {"nochunk,debug", "chunk", false}, {"nochunk,debug", "deb", false},
        {"a,bc", "bc", true},              {"a,bc", "a", true},
        {"a,bc", "b", false},              {"", "a", false},
        {"abc", "abcd", false},            {"x,,y", "y", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(option_list_has(c.list, c.word), c.has) << c.list << " / " << c.word;
}

TEST(SkipWhitespace, StopsAtTheFirstNonSpaceOrTheNul)
{
    const char *t = " \t\xa0x";
    EXPECT_EQ(skip_whitespace(t), t + 3);
    const char *u = "  ";
    EXPECT_EQ(skip_whitespace(u), u + 2);
    const char *v = "\x85";
    EXPECT_EQ(skip_whitespace(v), v);
}

TEST(ParseIntItem, ReadsOneItemAndReportsWhatFollows)
{
    // Result 0 means no number, 1 a number with neither comma nor range after it, 2 a number whose
    // comma was consumed too, 3 the start of a range. 4294967297 is 2^32 + 1, so 1 remains.
    struct {
        const char *text;
        int result;
        int value;
        size_t advance;
    } cases[] = {
        {"12,3", 2, 12, 3},
        {"-5", 1, -5, 2},
        {"0x10-20", 3, 16, 4},  // a range: the cursor stays on the "-"
        {"7 ", 1, 7, 1},
        {"x", 0, 0, 0},
        {"", 0, -99, 0},        // nothing read, nothing stored
        {"4294967297", 1, 1, 10},  // cut to 32 bits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The texts are string literals, so the parser may move the cursor but must not write
        // through it.
        char *cursor = const_cast<char *>(c.text);
        int value = -99;
        EXPECT_EQ(parse_int_item(&cursor, &value), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(cursor, c.text + c.advance);
    }
    char *null_cursor = nullptr;
    EXPECT_EQ(parse_int_item(&null_cursor, nullptr), 0);
}

TEST(ParseIntList, FillsValuesAndRanges)
{
    // Element 0 takes one of the count places: with count 3, "1,2,3,4,5" stores two numbers. The
    // range 1-4 expands to four, and 9 makes five.
    struct {
        const char *text;
        int count;
        std::vector<int> want;  // element 0 is the number stored
    } cases[] = {
        {"1,2,3", 8, {3, 1, 2, 3}},
        {"1-4,9", 8, {5, 1, 2, 3, 4, 9}},
        {"1,2,3,4,5", 3, {2, 1, 2}},
        {"", 4, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int> array(c.count, -1);
        parse_int_list(c.text, c.count, array.data());
        EXPECT_EQ(std::vector<int>(array.begin(), array.begin() + c.want.size()), c.want);
    }
}

}  // namespace
