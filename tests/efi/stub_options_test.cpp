// Stub options from the command line, and the command line made from the load options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efistub/efi_call.h"
#include "efistub/gop_setup.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "efistub/stub_options.h"
#include "tests/efi/fake_firmware.h"
#include "tests/fakes/sim_memory.h"

namespace {

// Checks two steps that meet at the command line: parse_stub_options, which sets global options
// from it, and load_options_to_cmdline, which makes it from the UTF-16 load options of a loaded
// image. The parser tests compare a snapshot of all the option globals with an expected one, so
// they also notice an option that changed by mistake. The conversion tests build load options byte
// by byte and check the text, the console and the memory left allocated. The globals outlive a
// test, so the fixtures reset them before and after each one.
struct option_state {
    int nokaslr = 0, noinitrd = 0, no5lvl = 0, nochunk = 0, pci_dma = 0, mem_encrypt = 0;
    int threshold = 5;
    // All fields are compared, those a case does not name included.
    bool operator==(const option_state &) const = default;
};

// Lets the test library print both states in words when a comparison fails.
std::ostream &operator<<(std::ostream &os, const option_state &s)
{
    return os << "{nokaslr " << s.nokaslr << ", noinitrd " << s.noinitrd << ", no5lvl "
              << s.no5lvl << ", nochunk " << s.nochunk << ", pci_dma " << s.pci_dma
              << ", mem_encrypt " << s.mem_encrypt << ", threshold " << s.threshold << "}";
}

// These are the values expected when no option is given. video_option is not among them; the test
// that uses it clears it itself.
void reset_options()
{
    stub_opt_nokaslr = stub_opt_noinitrd = stub_opt_no5lvl = stub_opt_nochunk = 0;
    stub_opt_disable_pci_dma = 0;
    stub_opt_mem_encrypt = 0;
    stub_log_threshold = 5;
}

option_state current_options()
{
    // The values are matched to the fields by position, so this order has to follow the
    // declaration of option_state.
    return {stub_opt_nokaslr, stub_opt_noinitrd, stub_opt_no5lvl, stub_opt_nochunk,
            stub_opt_disable_pci_dma, stub_opt_mem_encrypt, stub_log_threshold};
}

// Parsing runs on the default fake firmware only; the conversion tests have a fixture for both
// widths.
class StubOptions : public ::testing::Test {
protected:
    StubOptions() { reset_options(); }
    ~StubOptions() override { reset_options(); }
    fake_firmware fw;
};

struct parse_case {
    std::string cmdline;
    option_state expected;
};

// Starts from the default state and changes the listed fields, so an expectation names only what
// differs.
option_state with(std::initializer_list<std::pair<int option_state::*, int>> fields)
{
    option_state s;
    for (auto [member, value] : fields)
        s.*member = value;
    return s;
}

TEST_F(StubOptions, ParseTable)
{
    using S = option_state;
    // With " nokaslr" the line has 2048 bytes and loses its last letter at the limit, leaving an
    // unknown word. With " no5lvl" it has exactly 2047 and the option still counts.
    const std::string pad2040(2040, 'a');
    // Options apply from left to right, so the later of quiet and efi=debug decides the threshold.
    // A value after nokaslr is ignored, while an unknown mem_encrypt value leaves the earlier
    // setting alone. A bare "--" ends the options, but "--=x" is an ordinary unknown word.
    const parse_case cases[] = {
        {"", S{}},
        {"nokaslr", with({{&S::nokaslr, 1}})},
        {"nokaslr=0", with({{&S::nokaslr, 1}})},
        {"  noinitrd\tno5lvl ", with({{&S::noinitrd, 1}, {&S::no5lvl, 1}})},
        {"quiet", with({{&S::threshold, 4}})},
        {"quiet efi=debug", with({{&S::threshold, 10}})},
        {"efi=debug quiet", with({{&S::threshold, 4}})},
        {"mem_encrypt=on,off", with({{&S::mem_encrypt, 1}})},
        {"mem_encrypt=off", with({{&S::mem_encrypt, -1}})},
        {"mem_encrypt=auto", S{}},
        {"mem_encrypt", S{}},
        {"mem_encrypt=off mem_encrypt=auto", with({{&S::mem_encrypt, -1}})},
        {"efi=nochunk", with({{&S::nochunk, 1}})},
        {"efi=nochunk efi=debug", with({{&S::threshold, 10}})},
        {"efi=nochunk efi", with({{&S::nochunk, 1}})},
        {"efi=disable_early_pci_dma", with({{&S::pci_dma, 1}})},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", S{}},
        {"efi=disable_early_pci_dma efi=nochunk", with({{&S::pci_dma, 1}, {&S::nochunk, 1}})},
        {"efi=\"nochunk,debug\"", with({{&S::nochunk, 1}, {&S::threshold, 10}})},
        {"-- nokaslr", S{}},
        {"quiet -- nokaslr", with({{&S::threshold, 4}})},
        {"--=x nokaslr", with({{&S::nokaslr, 1}})},
        {"NOKASLR nokaslrx xnokaslr", S{}},
        // Only the first 2047 bytes are parsed.
        {pad2040 + " nokaslr", S{}},
        {pad2040 + " no5lvl", with({{&S::no5lvl, 1}})},
        {std::string(2050, 'x') + " nokaslr", S{}},
    };
    for (const auto &c : cases) {
        // Parsing changes only what the line mentions, so without this a case would inherit the
        // options of the one before.
        reset_options();
        ASSERT_EQ(parse_stub_options(c.cmdline.c_str()), EFI_SUCCESS);
        EXPECT_EQ(current_options(), c.expected) << "'" << c.cmdline.substr(0, 60) << "'";
    }
    EXPECT_TRUE(fw.live_allocations().empty()) << "the working copy is released";
}

TEST_F(StubOptions, VideoOptionReachesTheGraphicsParserOnlyWithEfifb)
{
    struct {
        const char *cmdline;
        uint32_t request;
    } cases[] = {
        {"video=efifb:auto", VIDEO_REQUEST_AUTO},
        {"video=efifb:list", VIDEO_REQUEST_LIST},
        {"video=efifb", VIDEO_REQUEST_NONE},
        {"video=vga:auto", VIDEO_REQUEST_NONE},
        {"video", VIDEO_REQUEST_NONE},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so that no request is left from the case before: "video=efifb"
        // comes right after "efifb:list" and must end with none.
        video_option = {};
        ASSERT_EQ(parse_stub_options(c.cmdline), EFI_SUCCESS);
        EXPECT_EQ(video_option.request, c.request) << c.cmdline;
    }
    // The fixture does not restore this global.
    video_option = {};
}

TEST_F(StubOptions, NullCommandLineChangesNothing)
{
    // 7 is neither the default nor a value that quiet or efi=debug sets, so any write to the
    // threshold would show.
    stub_log_threshold = 7;
    EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(current_options(), with({{&option_state::threshold, 7}}));
    // A null line returns before a working copy is allocated.
    EXPECT_TRUE(fw.calls.empty());
}

TEST_F(StubOptions, CommandLineItselfIsLeftUnchanged)
{
    const char original[] = "efi=\"nochunk\" nokaslr=1 quiet";
    // A writable array, so that a change would show in the comparison and not fault on a literal.
    // The comparison takes in the terminator too.
    char line[sizeof original];
    std::memcpy(line, original, sizeof original);
    ASSERT_EQ(parse_stub_options(line), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(line, original, sizeof original), 0);
}

TEST_F(StubOptions, AllocationFailureSetsNothing)
{
    // The working copy is allocated before the first option is applied, so a failure there leaves
    // all the options at their defaults.
    fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_stub_options("nokaslr quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_options(), option_state{});
}

// ---- Load options to command line -----------------------------------------------------------

// A loaded image whose load options are the given bytes, in simulated memory as the firmware
// would hold them, in the firmware's width.
void *make_loaded_image(fake_firmware &fw, const std::vector<uint8_t> &options)
{
    // No options means a null pointer and size 0, not an empty buffer. The alignment of 2 suits
    // UTF-16 units.
    uint64_t data = options.empty() ? 0 : fw.place(options.size(), 2);
    if (!options.empty())
        sim_memory_write(data, options.data(), options.size());
    if (fw.is_64bit()) {
        auto *li = fw.place_object<efi_loaded_image64>();
        li->load_options = data ? phys_to_ptr(data) : nullptr;
        // The size is in bytes, not in units, so an odd size is possible and one case uses it.
        li->load_options_size = uint32_t(options.size());
        return li;
    }
    auto *li = fw.place_object<efi_loaded_image32>();
    // The 32-bit structure holds the address in four bytes, so the options have to lie below 4
    // GiB.
    li->load_options = uint32_t(data);
    li->load_options_size = uint32_t(options.size());
    return li;
}

// Copies the units in the host's byte order and adds no terminator; the end of the options is
// known from their size alone.
std::vector<uint8_t> bytes_of(const std::u16string &units)
{
    std::vector<uint8_t> b(units.size() * 2);
    std::memcpy(b.data(), units.data(), b.size());
    return b;
}

struct cmdline_case {
    const char *name;
    std::vector<uint8_t> options;
    std::string cmdline;
    std::u16string console;
};

std::vector<cmdline_case> cmdline_cases()
{
    // 3000 bytes are over the limit of 2047, so the text is cut at the last space that fits, at
    // index 2000, and the space itself is dropped.
    std::u16string with_space(3000, u'x');
    with_space[2000] = u' ';
    std::u16string quoted(3000, u'y');
    quoted[1990] = u' ';
    // This quote is never closed, so the space at 2001 counts as quoted although it fits; the cut
    // falls back to the space at 1990.
    quoted[1995] = u'"';
    quoted[2001] = u' '; // inside the quotes: no cut point
    std::u16string wide(1100, 0x00e9); // 2 bytes each: 2200 bytes
    // The space at unit 1000 is at byte 2000 of the UTF-8 text, the length the message reports.
    wide[1000] = u' ';
    // Five bytes: two whole units and half of a third, which must not be read as a unit.
    std::vector<uint8_t> odd = bytes_of(u"ab");
    odd.push_back('c');
    // A high surrogate at the very end is dropped, while a lone surrogate before other text
    // becomes U+FFFD, bytes ef bf bd. A text that is too long and has no usable space is cut to
    // nothing, and 2047 bytes is the longest text kept whole.
    return {
        {"no load options", {}, "", u""},
        {"plain text", bytes_of(u"quiet nokaslr"), "quiet nokaslr", u""},
        {"NUL ends", bytes_of(std::u16string(u"ab\0cd", 5)), "ab", u""},
        {"newline ends", bytes_of(u"a b\nc"), "a b", u""},
        {"odd last byte ignored", odd, "ab", u""},
        {"non-ASCII", bytes_of(u"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac", u""},
        {"surrogate pair", bytes_of(u"a\U0001F600"), "a\xf0\x9f\x98\x80", u""},
        {"lone high surrogate at the end", bytes_of(std::u16string{u'a', 0xd800}), "a", u""},
        {"lone surrogate inside", bytes_of(std::u16string{0xdc00, u'a'}), "\xef\xbf\xbd" "a", u""},
        {"too long, cut at the last space", bytes_of(with_space), std::string(2000, 'x'),
         u"EFI stub: ERROR: Command line is too long: truncated to 2000 bytes\r\n"},
        {"too long without space", bytes_of(std::u16string(3000, u'x')), "",
         u"EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
        {"space inside quotes is no cut point", bytes_of(quoted), std::string(1990, 'y'),
         u"EFI stub: ERROR: Command line is too long: truncated to 1990 bytes\r\n"},
        {"two-byte characters count two", bytes_of(wide), [] {
             std::string s;
             for (int i = 0; i < 1000; i++)
                 s += "\xc3\xa9";
             return s;
         }(),
         u"EFI stub: ERROR: Command line is too long: truncated to 2000 bytes\r\n"},
        {"exactly 2047 bytes", bytes_of(std::u16string(2047, u'z')), std::string(2047, 'z'), u""},
    };
}

// What load_options_to_cmdline leaves held in the firmware's pool, by address: it keeps only
// the command line, and every other buffer it took (an aligned copy of the options, say) must
// have gone back.
std::vector<uint64_t> held_pool(const fake_firmware &fw)
{
    std::vector<uint64_t> held;
    for (const auto &r : fw.live_allocations())
        if (r.pool)
            held.push_back(r.base);
    return held;
}

// Runs the step on the loaded image; expects it to add exactly the command line to what was held.
char *cmdline_keeping_only_itself(fake_firmware &fw, void *loaded_image)
{
    // The image is an argument, so its memory was placed before this snapshot and does not count
    // as added.
    const std::vector<uint64_t> before = held_pool(fw);
    char *cmdline = load_options_to_cmdline(loaded_image);
    std::vector<uint64_t> added;
    for (uint64_t base : held_pool(fw))
        if (std::find(before.begin(), before.end(), base) == before.end())
            added.push_back(base);
    // When the conversion fails, nothing at all may stay allocated.
    EXPECT_EQ(added, cmdline ? std::vector<uint64_t>{ptr_to_phys(cmdline)}
                             : std::vector<uint64_t>{});
    return cmdline;
}

// The reset matters here too: the threshold decides whether the truncation error and the
// descriptor warnings reach the console.
class LoadOptions : public ::testing::TestWithParam<bool> {
protected:
    LoadOptions() : fw(firmware_of_width(GetParam())) { reset_options(); }
    ~LoadOptions() override { reset_options(); }
    fake_firmware fw;
};

INSTANTIATE_TEST_SUITE_P(BothWidths, LoadOptions, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "fw64" : "fw32"; });

TEST_P(LoadOptions, ConversionTable)
{
    for (const auto &c : cmdline_cases()) {
        SCOPED_TRACE(c.name);
        fw.console_writes.clear();
        // The command lines of earlier cases are not released, so the held pool grows from case to
        // case; this is why the helper compares before and after.
        char *cmdline = cmdline_keeping_only_itself(fw, make_loaded_image(fw, c.options));
        ASSERT_NE(cmdline, nullptr) << c.name;
        EXPECT_EQ(std::string(cmdline), c.cmdline) << c.name;
        EXPECT_EQ(printable(fw.console_text()), printable(c.console)) << c.name;
        // The buffer is exactly the command line and its NUL, in loader data.
        bool found = false;
        // The allocation is found by its address, as those of earlier cases are in the list as
        // well.
        for (const auto &r : fw.live_allocations())
            if (r.base == ptr_to_phys(cmdline)) {
                found = true;
                EXPECT_EQ(r.type, EFI_LOADER_DATA) << c.name;
                EXPECT_EQ(r.requested, c.cmdline.size() + 1) << c.name;
            }
        EXPECT_TRUE(found) << c.name;
    }
}

TEST_P(LoadOptions, EmptyOptionsGiveAOneByteBufferAndNoMeasurement)
{
    char *cmdline = load_options_to_cmdline(make_loaded_image(fw, {}));
    ASSERT_NE(cmdline, nullptr);
    EXPECT_EQ(cmdline[0], '\0');
    // A single call since the firmware was created: no protocol is looked up, so nothing can have
    // been measured.
    EXPECT_EQ(fw.calls, std::vector<std::string>{"AllocatePool"});
}

TEST_P(LoadOptions, AllocationFailureGivesNull)
{
    // The image is built first, so that only the conversion runs with the failure armed.
    void *li = make_loaded_image(fw, bytes_of(u"quiet"));
    fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(load_options_to_cmdline(li), nullptr);
}

// An EFI_LOAD_OPTION descriptor: attributes, path list length, description, device path
// nodes (ending in the end node) and the optional data.
std::vector<uint8_t> descriptor(uint32_t attributes, const std::u16string &optional,
                                int path_length_delta = 0, uint16_t file_node_length = 8)
{
    // With the default arguments the attributes are at offset 0, the path length at 4, the
    // description with its NUL at 6, the file node at 16, the end node at 24 and the optional data
    // at 28. With u"a b" the whole has 34 bytes.
    std::vector<uint8_t> d;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            d.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16v = [&](uint16_t v) {
        d.push_back(uint8_t(v));
        d.push_back(uint8_t(v >> 8));
    };
    u32(attributes);
    // The file node has 8 bytes and the end node 4. The delta changes only the stated length, not
    // the nodes, so that the two can disagree.
    const uint16_t path_length = uint16_t(8 + 4 + path_length_delta);
    u16v(path_length);
    for (char16_t c : std::u16string(u"Boot"))
        u16v(c);
    u16v(0);
    d.insert(d.end(), {0x04, 0x04});  // media, file path
    // This length too is only stated; the node is always written with 8 bytes.
    u16v(file_node_length);
    d.insert(d.end(), {'x', 0, 0, 0});
    d.insert(d.end(), {0xff, 0xff, 4, 0}); // end node; bit 7 of the type is ignored
    // No terminator is added, so the optional data runs to the end of the buffer.
    for (char16_t c : optional)
        u16v(c);
    return d;
}

// The two warnings are once per boot: the first repair in this process shows both, every later
// one neither. Every test that repairs a descriptor checks its console through this.
void expect_warnings_once(const fake_firmware &fw)
{
    // Shared by all tests and both firmware widths, as the stub's own once-only state is. This
    // makes the check independent of the order in which the tests run.
    static bool warned = false;
    const std::u16string warnings =
        u"EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
        u"EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
    // The whole console is compared, so a caller must not have cleared it since the repair, nor
    // written anything else to it.
    EXPECT_EQ(printable(fw.console_text()), warned ? "" : printable(warnings));
    warned = true;
}

TEST_P(LoadOptions, DescriptorRepair)
{
    char *cmdline = load_options_to_cmdline(make_loaded_image(fw, descriptor(0x1, u"a b")));
    EXPECT_STREQ(cmdline, "a b");
    // This has to come before the table: it takes account of the warnings, so the cases below can
    // expect an empty console.
    expect_warnings_once(fw);

    // A file path node of 9 bytes: the optional data behind it starts at an odd address.
    std::vector<uint8_t> odd_node = descriptor(0x1, u"a b", 1, 9);
    // The file node was stated as 9 bytes but written with 8, so one byte is put in behind it. The
    // end node moves to offset 25 and the optional data to 29, and the path length of 13 matches.
    odd_node.insert(odd_node.begin() + 24, 0);
    // A descriptor that fails a check is taken as plain text. Attributes of 1 are then the unit
    // 0x0001 followed by a zero unit that ends the text, hence "\x01". A node length of 3 is less
    // than the 4-byte node header, and 200 runs past the end of the buffer.
    struct {
        const char *name;
        std::vector<uint8_t> options;
        const char *cmdline;
    } cases[] = {
        {"repaired again, no warning", descriptor(0x1f09, u"quiet"), "quiet"},
        {"optional data at an odd address", odd_node, "a b"},
        {"empty optional data", descriptor(0x1, u""), ""},
        // Attributes 0x2: not a descriptor, so the raw bytes are text: the unit 0x0002, then a
        // zero unit ends it.
        {"unknown attribute bit", descriptor(0x2, u"a b"), "\x02"},
        {"path list length off by two", descriptor(0x1, u"a b", 2), "\x01"},
        {"node shorter than its header", descriptor(0x1, u"a b", 0, 3), "\x01"},
        {"node longer than the buffer", descriptor(0x1, u"a b", 0, 200), "\x01"},
        {"description never ends", bytes_of(std::u16string{1, 0, 4, u'B', u'o'}), "\x01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fw.console_writes.clear();
        // Besides the text, this checks that a temporary buffer, such as an aligned copy for the
        // odd address, has been given back.
        char *line = cmdline_keeping_only_itself(fw, make_loaded_image(fw, c.options));
        ASSERT_NE(line, nullptr) << c.name;
        EXPECT_EQ(std::string(line), c.cmdline) << c.name;
        EXPECT_TRUE(fw.console_writes.empty()) << c.name;
    }
}

TEST(LoadOptionFixup, PointerAndSizeFollowTheRepair)
{
    fake_firmware fw;
    std::vector<uint8_t> d = descriptor(0x1, u"ab");
    // The function works on a pointer and a size alone, so an ordinary host buffer will do here.
    const void *options = d.data();
    uint32_t size = uint32_t(d.size());
    load_option_fixup(&options, &size);
    // The pointer moves forward inside the same buffer and nothing is copied: two units are the
    // last 4 of 32 bytes, from offset 28.
    EXPECT_EQ(options, d.data() + d.size() - 4);
    EXPECT_EQ(size, 4u);
    expect_warnings_once(fw);

    std::vector<uint8_t> empty = descriptor(0x1, u"");
    options = empty.data();
    size = uint32_t(empty.size());
    load_option_fixup(&options, &size);
    // Empty optional data gives null rather than a pointer just past the buffer, which matches how
    // an image without options looks.
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(size, 0u);

    // Fewer than 6 bytes, or no options at all: unchanged.
    uint8_t small[5] = {1, 0, 0, 0, 0};
    // The attributes and the path length take 6 bytes; with 5 the path length could not be read
    // whole.
    options = small;
    size = sizeof small;
    load_option_fixup(&options, &size);
    EXPECT_EQ(options, small);
    EXPECT_EQ(size, 5u);
    options = nullptr;
    // A size that does not fit the null pointer shows that the pointer is tested first and the
    // size is left alone.
    size = 100;
    load_option_fixup(&options, &size);
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(size, 100u);
}

// The measurement covers the raw load options, before the descriptor repair.
struct measured {
    // A global, because the protocol slot takes a plain function pointer, which cannot carry a
    // test's local state.
    uint64_t address = 0, size = 0;
    int calls = 0;
} last_measure;

// Called directly through the 64-bit table, so it needs the firmware calling convention that
// EFIAPI gives.
EFIAPI efi_status record_hash(efi_measure64 *, uint64_t, efi_physical_addr data, uint64_t size,
                              void *)
{
    last_measure.address = data;
    last_measure.size = size;
    last_measure.calls++;
    return EFI_SUCCESS;
}

TEST(LoadOptionsMeasurement, RawOptionsAreMeasured)
{
    fake_firmware fw;
    // Cleared so that the call count covers this test alone.
    last_measure = {};
    auto *tcg = fw.place_object<efi_measure64>();
    tcg->hash_log_extend_event = record_hash;
    fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, uint64_t(uintptr_t(tcg)));
    std::vector<uint8_t> d = descriptor(0x1, u"a b");
    auto *li = static_cast<efi_loaded_image64 *>(make_loaded_image(fw, d));
    char *cmdline = load_options_to_cmdline(li);
    // The text comes from the optional data only, while the size measured below is that of the
    // whole descriptor.
    EXPECT_STREQ(cmdline, "a b");
    expect_warnings_once(fw);
    EXPECT_EQ(last_measure.calls, 1);
    // Compared with the image's own field after the call, so the repair must also leave the
    // pointer in the image as it was.
    EXPECT_EQ(last_measure.address, ptr_to_phys(li->load_options));
    // All 34 bytes are measured, not just the 6 of optional data.
    EXPECT_EQ(last_measure.size, d.size());
}

} // namespace
