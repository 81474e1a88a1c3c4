// Console output and the levelled log: what reaches ConOut, unit by unit, and what is returned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efistub/stub_log.h"
#include "tests/efi/fake_firmware.h"

namespace {

// Sends messages through stub_log and stub_write_utf8 and compares what arrives at the fake
// console, both as joined text and as separate writes. Each test runs on 32-bit and on 64-bit
// firmware. A message is checked against the threshold, formatted, given its prefix if it has a
// level, and converted to UTF-16 in chunks. The threshold is a global, so the fixture sets it to 5
// before and after each test.
class StubLog : public ::testing::TestWithParam<bool> {
protected:
    StubLog() : fw(firmware_of_width(GetParam())) { stub_log_threshold = 5; }
    ~StubLog() override { stub_log_threshold = 5; }
    fake_firmware fw;
};

INSTANTIATE_TEST_SUITE_P(BothWidths, StubLog, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "fw64" : "fw32"; });

struct level_case {
    const char *name;
    int32_t threshold;
    const char *fmt;
    std::u16string console; // empty: nothing written
    // The length of the formatted message in bytes, without the level marker, the "EFI stub: "
    // prefix or the added carriage return: "ERROR: x\n" gives 9. A suppressed message gives 0.
    int result;
};

TEST_P(StubLog, LevelsAgainstTheThreshold)
{
    // A level is printed only when it is below the threshold: at 5 a warning (4) appears, at 4 it
    // does not. Each marker is a literal of its own, because "\x013" or "\x01c" would be read as
    // one longer hex escape.
    const level_case cases[] = {
        {"error, initial threshold", 5, "\x01" "3ERROR: x\n", u"EFI stub: ERROR: x\r\n", 9},
        {"info suppressed by default", 5, "\x01" "6Loaded initrd from command line option\n", u"", 0},
        {"info after efi=debug", 10, "\x01" "6Loaded initrd from command line option\n",
         u"EFI stub: Loaded initrd from command line option\r\n", 39},
        {"debug after efi=debug", 10, "\x01" "7DEBUG: y\n", u"EFI stub: DEBUG: y\r\n", 9},
        {"warning by default", 5, "\x01" "4WARNING: w\n", u"EFI stub: WARNING: w\r\n", 11},
        {"warning after quiet", 4, "\x01" "4WARNING: w\n", u"", 0},
        {"error after quiet", 4, "\x01" "3ERROR: e\n", u"EFI stub: ERROR: e\r\n", 9},
        {"no prefix prints always", 4, "plain\n", u"plain\r\n", 6},
        {"no prefix at threshold 0", 0, "plain", u"plain", 5},
        {"level 0 below threshold 0 is suppressed", 0, "\x01" "0x", u"", 0},
        {"continuation", 4, "\x01" "cmore\n", u"more\r\n", 5},
        {"unknown level character is text", 5, "\x01" "9z", u"\x01" "9z", 3},
    };
    for (const auto &c : cases) {
        fw.console_writes.clear();
        stub_log_threshold = c.threshold;
        EXPECT_EQ(stub_log(c.fmt), c.result) << c.name;
        EXPECT_EQ(printable(fw.console_text()), printable(c.console)) << c.name;
    }
}

TEST_P(StubLog, PrefixMessageAndNoteAreSeparateWrites)
{
    std::string text(300, 'a');
    // Truncation is reported as -1, not as the length written; the text is cut to 255 bytes.
    EXPECT_EQ(stub_log("\x01" "3%s", text.c_str()), -1);
    // "EFI stub: ", then 255 bytes in chunks of 126, 126 and 3 units, then the note.
    ASSERT_EQ(fw.console_writes.size(), 5u);
    EXPECT_EQ(fw.console_writes[0], u"EFI stub: ");
    EXPECT_EQ(fw.console_writes[1].size(), 126u);
    EXPECT_EQ(fw.console_writes[2].size(), 126u);
    EXPECT_EQ(fw.console_writes[3], u"aaa");
    EXPECT_EQ(fw.console_writes[4], u"[Message truncated]\r\n");
}

TEST_P(StubLog, MessageOfExactly255BytesIsWhole)
{
    std::string text(255, 'b');
    // 255 bytes is also what the truncated message above keeps, so this pins the boundary: the
    // full length comes back and no note follows.
    EXPECT_EQ(stub_log("%s", text.c_str()), 255);
    EXPECT_EQ(fw.console_text(), u16(text));
}

TEST_P(StubLog, EmptyUnlevelledMessageMakesNoCall)
{
    EXPECT_EQ(stub_log("%s", ""), 0);
    // Not even a write of an empty string is made.
    EXPECT_TRUE(fw.console_writes.empty());
}

TEST_P(StubLog, ArgumentsAreFormatted)
{
    stub_log("\x01" "3ERROR: Command line is too long: truncated to %d bytes\n", 2000);
    EXPECT_EQ(fw.console_text(),
              u"EFI stub: ERROR: Command line is too long: truncated to 2000 bytes\r\n");
}

struct utf8_case {
    const char *name;
    std::string input;
    // The expected UTF-16 units, with LF already turned into CR LF.
    std::u16string units;
};

TEST_P(StubLog, Utf8ToUtf16Conversion)
{
    // A byte that starts no valid sequence becomes one unit of the same value, and conversion goes
    // on at the next byte, so "\xc3" "A" gives 0x00c3 and 0x0041. A code point above 0xffff
    // becomes a pair: U+1F600 less 0x10000 is 0xf600, whose upper ten bits 0x3d and lower ten bits
    // 0x200 give 0xd83d and 0xde00.
    const utf8_case cases[] = {
        {"four-byte sequence", "\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
        {"two-byte sequence", "\xc3\xa9", {0x00e9}},
        {"three-byte sequence", "\xe2\x82\xac", {0x20ac}},
        {"highest code point", "\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
        {"byte FF", "\xff", {0x00ff}},
        {"lone continuation", "\x80", {0x0080}},
        {"overlong NUL", "\xc0\x80", {0x00c0, 0x0080}},
        {"encoded surrogate", "\xed\xa0\x80", {0x00ed, 0x00a0, 0x0080}},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", {0x00f4, 0x0090, 0x0080, 0x0080}},
        {"five leading ones", "\xf8\x88", {0x00f8, 0x0088}},
        {"sequence cut by the end", "a\xe2\x82", {0x0061, 0x00e2, 0x0082}},
        {"bad continuation then ASCII", "\xc3" "A", {0x00c3, 0x0041}},
        {"newline", "a\nb", {0x61, 0x0d, 0x0a, 0x62}},
    };
    for (const auto &c : cases) {
        fw.console_writes.clear();
        stub_write_utf8(c.input.c_str());
        EXPECT_EQ(printable(fw.console_text()), printable(c.units)) << c.name;
    }
}

TEST_P(StubLog, LongLineIsWrittenInChunks)
{
    std::string line(300, 'x');
    stub_write_utf8(line.c_str());
    ASSERT_EQ(fw.console_writes.size(), 3u);
    EXPECT_EQ(fw.console_writes[0].size(), 126u);
    EXPECT_EQ(fw.console_writes[1].size(), 126u);
    // 300 units less two chunks of 126 leave 48.
    EXPECT_EQ(fw.console_writes[2].size(), 48u);
}

// A CR LF or a surrogate pair that lands at the chunk boundary stays within 127 units.
TEST_P(StubLog, TwoUnitStepAtTheChunkBoundary)
{
    // After 125 units the chunk is still open, and the newline adds two, making 127. A step is
    // never split, so a chunk can pass 126 by one unit.
    std::string line(125, 'x');
    line += "\n";
    line += "\xf0\x9f\x98\x80";
    line += "y";
    stub_write_utf8(line.c_str());
    ASSERT_EQ(fw.console_writes.size(), 2u);
    EXPECT_EQ(fw.console_writes[0].size(), 127u);
    EXPECT_EQ(fw.console_writes[0].substr(125), u"\r\n");
    // The pair opens the second chunk whole; a half in each write would be two lone surrogates.
    EXPECT_EQ(fw.console_writes[1], (std::u16string{0xd83d, 0xde00, u'y'}));
}

TEST_P(StubLog, EmptyStringMakesNoCall)
{
    stub_write_utf8("");
    EXPECT_TRUE(fw.console_writes.empty());
}

} // namespace
