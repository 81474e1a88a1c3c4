#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/cmdline.h"
#include "tests/fakes/sim_memory.h"

namespace {

// A boot_params page naming a command line placed in simulated memory at its real address.
class CmdlineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_memory_reset();
        std::memset(&bp_, 0, sizeof bp_);
        current_boot_params = &bp_;
    }
    void TearDown() override { current_boot_params = nullptr; }

    void place(const std::string &text, uint64_t address = 0x20000)
    {
        sim_memory_write(address, text.c_str(), text.size() + 1);
        bp_.boot_header.cmd_line_ptr = static_cast<uint32_t>(address);
        bp_.cmd_line_ptr_high = static_cast<uint32_t>(address >> 32);
    }

    boot_params bp_;
};

struct value_case {
    const char *cmdline;
    const char *name;
    int size;
    int result;
    const char *buf;  // expected buffer contents (as a string)
};

TEST_F(CmdlineTest, ValueOfTheLastMatchingWord)
{
    const value_case cases[] = {
        {"console=ttyS0 earlyprintk=serial console=uart,io,0x3f8", "console", 64, 13,
         "uart,io,0x3f8"},
        {"console=ttyS0 earlyprintk=serial console=uart,io,0x3f8", "earlyprintk", 32, 6,
         "serial"},
        {"foo=", "foo", 8, 0, ""},
        {"foo=abcdef", "foo", 4, 6, "abc"},
        {"foo=abcdef", "foo", 1, 6, ""},
        {"foo=a=b", "foo", 8, 3, "a=b"},
        {"memmap=1 mem=2", "mem", 8, 1, "2"},    // "mem" does not match "memmap="
        {"memmap=1", "mem", 8, -1, ""},
        {"foo", "foo", 8, -1, ""},               // the name without "=" is no match
        {"foo=ab bar foo=xyz", "foo", 8, 3, "xyz"},  // a later match starts the buffer again
        {"a=1\tb=2\nc=3", "b", 8, 1, "2"},
        {"acpi_rsdp=0x1000", "acpi_rsdp", 19, 6, "0x1000"},
        {"mem_encrypt=on=x", "mem_encrypt=on", 8, 1, "x"},  // a name may hold "="
        {"xfoo=1", "foo", 8, -1, ""},
        {"\xa0" "foo=1", "foo", 8, -1, ""},  // 0xa0 is a word byte here, not a blank
        {"", "foo", 8, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cmdline) + " / " + c.name);
        place(c.cmdline);
        char buf[80];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(cmdline_value(c.name, buf, c.size), c.result);
        EXPECT_STREQ(buf, c.buf);
        EXPECT_EQ(buf[std::strlen(c.buf) + 1], 'Z');  // nothing stored past the NUL
    }
}

TEST_F(CmdlineTest, ValueWithSizeZeroWritesNothing)
{
    place("foo=abcdef");
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(cmdline_value("foo", buf, 0), 6);
    EXPECT_EQ(std::string(buf, 4), "ZZZZ");
}

struct flag_case {
    const char *cmdline;
    const char *name;
    int position;
};

TEST_F(CmdlineTest, FlagIsThePositionOfTheFirstWholeWord)
{
    const flag_case cases[] = {
        {"nokaslr quiet", "quiet", 9},
        {"nokaslr quiet", "nokaslr", 1},
        {"nokaslr quiet", "kaslr", 0},
        {"nokaslr", "nokaslr=1", 0},
        {"nokaslr=1", "nokaslr", 0},
        {"mem_encrypt=on mem_encrypt=off", "mem_encrypt=on", 1},
        {"mem_encrypt=on mem_encrypt=off", "mem_encrypt=off", 16},
        {"a\tb\nquiet", "quiet", 5},
        {"  quiet  quiet", "quiet", 3},
        {"quietly quiet", "quiet", 9},
        {"quiet", "", 0},
        {"", "quiet", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cmdline) + " / " + c.name);
        place(c.cmdline);
        EXPECT_EQ(cmdline_flag(c.name), c.position);
    }
}

TEST_F(CmdlineTest, NoCommandLineReadsAsEveryFlagPresentAndNoValue)
{
    // Both halves zero; a command line elsewhere in memory must not be found.
    sim_memory_write(0, "quiet", 6);
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(cmdline_flag("mem_encrypt=on"), -1);
    EXPECT_EQ(cmdline_flag("mem_encrypt=off"), -1);
    EXPECT_EQ(cmdline_value("console", buf, 4), -1);
    EXPECT_EQ(std::string(buf, 4), "ZZZZ");
    EXPECT_EQ(cmdline_address(), 0u);
}

TEST_F(CmdlineTest, CommandLineAboveFourGigabytesIsRead)
{
    place("nokaslr console=uart,io,0x2f8", 0x100000000ull);
    EXPECT_EQ(cmdline_address(), 0x100000000ull);
    EXPECT_EQ(cmdline_flag("nokaslr"), 1);
    char buf[16];
    EXPECT_EQ(cmdline_value("console", buf, sizeof buf), 13);
}

// A command line without NUL in reach ends at its 16-byte-aligned start plus 64 KiB: whatever
// lies at or past that limit is never read, so a word cut by it is not ended.
TEST_F(CmdlineTest, ScanStopsAtTheSixtyFourKilobyteLimit)
{
    struct {
        uint64_t start;  // the limit is (start & ~0xf) + 0x10000
    } cases[] = {{0x30000}, {0x30008}, {0x3000f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        sim_memory_reset();
        const uint64_t limit = (c.start & ~uint64_t{0xf}) + 0x10000;
        std::string text(limit - c.start, 'x');
        // "... quiet key=abc" ending exactly at the limit, then more text past it.
        const std::string tail = " quiet key=abc";
        text.replace(text.size() - tail.size(), tail.size(), tail);
        sim_memory_write(c.start, text.data(), text.size());
        sim_memory_write(limit, "def quiet2", 11);
        bp_.boot_header.cmd_line_ptr = static_cast<uint32_t>(c.start);

        EXPECT_EQ(cmdline_flag("quiet"), static_cast<int>(text.size() - tail.size() + 2));
        EXPECT_EQ(cmdline_flag("quiet2"), 0);
        char buf[16];
        EXPECT_EQ(cmdline_value("key", buf, sizeof buf), 3);  // not "abcdef"
        EXPECT_STREQ(buf, "abc");
        EXPECT_EQ(cmdline_flag("key=abc"), 0);  // runs into the limit: never ended
    }
}

}  // namespace
