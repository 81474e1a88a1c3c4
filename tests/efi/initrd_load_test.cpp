// The initial RAM disk: LoadFile2 on the vendor media path, "initrd=" files, limits and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arch/x86/boot/phys_mem.h"
#include "efistub/initrd_load.h"
#include "efistub/memory_map.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "efistub/stub_options.h"
#include "efistub/stub_services.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"

namespace {

// Drives initrd_load and load_option_files against a simulated firmware and checks where the RAM
// disk comes from, where it is placed and what remains after a failure. A LoadFile2 device
// registered under the vendor path serves as one source, and files named by "initrd=" in the
// image's load options as the other, used when no such device is offered. A successful load ends
// in a configuration table entry that records base and size, which the tests read back and compare
// with the source bytes. Sources and options must be in place before the call, and tests that call
// load_option_files themselves must free the returned pages.
constexpr uint64_t ALL_ONES = ~uint64_t(0);
// The last address allowed, not the first one beyond it, which is why the checks compare the end
// of a buffer with SOFT + 1.
constexpr uint64_t SOFT = 0x7fffffff;

// Test bytes in which shifted data shows up. The factor 13 alone would repeat every 256 bytes, so
// the added i >> 8 moves each following block by one: with seed 1, byte 0 is 1 and byte 256 is 2.
// Different seeds tell files apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 13 + (i >> 8));
    return v;
}

// The vendor media node that names the RAM disk (no end node).
std::vector<uint8_t> initrd_vendor_node()
{
    // The node length is stored low byte first and counts the header too: 4 bytes of header and 16
    // of GUID make 20.
    std::vector<uint8_t> n = {EFI_DEVICE_PATH_MEDIA_TYPE, EFI_DEVICE_PATH_MEDIA_VENDOR, 20, 0};
    const uint8_t *g = reinterpret_cast<const uint8_t *>(&INITRD_MEDIA_GUID);
    n.insert(n.end(), g, g + 16);
    return n;
}

// Counts how often a firmware service was called under the given name, over the whole life of the
// simulated firmware.
size_t count_calls(const fake_firmware &fw, const std::string &name)
{
    return size_t(std::count(fw.calls.begin(), fw.calls.end(), name));
}

// Sets up an image that was loaded from a volume with a file system, so that "initrd=" names
// resolve there by default. No LoadFile2 device exists until a test offers one.
class InitrdLoad : public ::testing::Test {
protected:
    InitrdLoad() : fw(config())
    {
        extras.install();
        // The higher threshold lets the informational messages through, so tests can compare the
        // complete console text and not just errors.
        stub_log_threshold = 10;
        stub_opt_noinitrd = 0;
        stub_opt_nochunk = 0;
        // The stub keeps this protocol pointer once it has been looked up. It must be dropped
        // around each test, because the interface it refers to belongs to a fake that does not
        // outlive its test.
        device_path_from_text_protocol = nullptr;
        volume_handle = fw.install_protocol(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                            interface_of(volume));
        image.device_handle = volume_handle;
    }
    // The options, threshold and protocol pointer are globals, so they are put back for tests that
    // run later without this fixture.
    ~InitrdLoad() override
    {
        device_path_from_text_protocol = nullptr;
        stub_log_threshold = 5;
        stub_opt_noinitrd = 0;
        stub_opt_nochunk = 0;
    }
    // Memory above 4 GiB too, so that the two limits lead to different places.
    static fake_firmware_config config()
    {
        fake_firmware_config c;
        // Adds 1 GiB of free memory starting at 4 GiB. With the hard limit at ALL_ONES an
        // allocation can land there, while one held to SOFT cannot.
        c.conventional.push_back({0x100000000, 0x40000000});
        return c;
    }

    // The image only points at the text, so a copy is kept in the fixture and must not be changed
    // while a load is running.
    void set_options(const std::u16string &text)
    {
        options = text;
        image.load_options = options.data();
        // The size is in bytes and leaves out the terminator, so "initrd=a" counts 16. The parser
        // therefore has to stop at the size and cannot rely on a final NUL.
        image.load_options_size = uint32_t(options.size() * 2);
    }

    // Installing the interface is not enough: the device is looked up by its path, so the vendor
    // node has to be registered for the same handle.
    void offer_load_file2()
    {
        efi_handle h = fw.install_protocol(nullptr, EFI_LOAD_FILE2_PROTOCOL_GUID, interface_of(lf2));
        extras.paths.push_back({EFI_LOAD_FILE2_PROTOCOL_GUID, initrd_vendor_node(), h});
    }

    // The configuration table stores an address, which is translated to a pointer here. The result
    // is null while nothing has been installed.
    const initrd_table *installed() const
    {
        auto t = fw.config_table(INITRD_MEDIA_GUID);
        return t ? phys_as<initrd_table>(*t) : nullptr;
    }

    // Copies the bytes out of simulated memory, so they can be compared as a vector.
    std::vector<uint8_t> loaded(const initrd_table *t) const
    {
        const uint8_t *p = phys_as<uint8_t>(t->base);
        return std::vector<uint8_t>(p, p + t->size);
    }

    fake_firmware fw;
    fake_boot_extras extras;
    fake_volume volume;
    efi_handle volume_handle;
    efi_loaded_image64 image{};
    std::u16string options;
    fake_load_file2 lf2;
};

// Follows the complete LoadFile2 route: look-up, size query, load, table and measurement. The data
// has to arrive in one page-aligned buffer, and the measurement has to cover exactly that buffer.
TEST_F(InitrdLoad, LoadFile2DeviceOfFiveMegabytes)
{
    lf2.data = pattern(5 << 20, 1);
    offer_load_file2();
    fake_measure tcg2;
    fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, interface_of(tcg2));
    initrd_table *out = nullptr;

    ASSERT_EQ(initrd_load(&image, SOFT, ALL_ONES, &out), EFI_SUCCESS);
    const initrd_table *t = installed();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(out, t);
    EXPECT_EQ(t->size, 5242880u);
    EXPECT_EQ(t->base % EFI_PAGE_SIZE, 0u);
    EXPECT_GT(t->base, SOFT) << "the LoadFile2 source uses only the hard limit";
    EXPECT_TRUE(loaded(t) == lf2.data);
    // The first call offers no room and only asks for the size, and the second offers exactly the
    // size that was answered.
    EXPECT_EQ(lf2.sizes_given, (std::vector<uint64_t>{0, 5242880}));
    EXPECT_EQ(count_calls(fw, "AllocatePages"), 1u);
    // The table is a live allocation as well, so the data's entry is searched for by base and by
    // page count: 5242880 / 4096 = 1280.
    bool pages_1280 = false;
    for (const auto &r : fw.live_allocations())
        pages_1280 |= r.base == t->base && r.pages == 1280;
    EXPECT_TRUE(pages_1280);
    EXPECT_EQ(tcg2.last_address, t->base);
    EXPECT_EQ(tcg2.last_size, 5242880u);
    EXPECT_EQ(console_ascii(fw),
              "EFI stub: Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\r\n"
              "EFI stub: Measured initrd data into PCR 9\r\n");
}

// The option counts as success with a null result. The device is offered all the same, and its
// empty record proves that it was not even asked for the size.
TEST_F(InitrdLoad, NoinitrdLoadsNothing)
{
    lf2.data = pattern(100, 1);
    offer_load_file2();
    stub_opt_noinitrd = 1;
    initrd_table *out = nullptr;
    EXPECT_EQ(initrd_load(&image, SOFT, ALL_ONES, &out), EFI_SUCCESS);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(lf2.sizes_given.empty());
}

// What the device answers to its two calls, and optionally one firmware service that is made to
// fail afterwards. A null service name means that only the device misbehaves.
struct lf2_failure_case {
    const char *name;
    efi_status query_status, load_status;
    const char *fail_service;
    efi_status fail_status;
    efi_status result;
    std::optional<uint64_t> load_reports = {}; // size the load answers, when not the data's
};

// Checks that failures at each stage leave no table, no result and no allocation. The image is
// null, so the "initrd=" files cannot step in for a failed device.
TEST(InitrdLoadFailures, LoadFile2AndTable)
{
    // The size query has to answer EFI_BUFFER_TOO_SMALL; even plain success is an error there,
    // because no data can have been delivered. Errors of the device become EFI_LOAD_ERROR, while
    // those of firmware services are passed on unchanged. In the last two cases the load reports
    // 100 and 0 bytes although 10000 were allocated, so the release has to go by the allocated
    // size of three pages: going by the reported one would free a single page or none.
    const lf2_failure_case cases[] = {
        {"size query answers success", EFI_SUCCESS, EFI_SUCCESS, nullptr, 0, EFI_LOAD_ERROR},
        {"size query fails", EFI_DEVICE_ERROR, EFI_SUCCESS, nullptr, 0, EFI_LOAD_ERROR},
        {"load fails", EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, nullptr, 0, EFI_LOAD_ERROR},
        {"no pages", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, "AllocatePages", EFI_OUT_OF_RESOURCES,
         EFI_OUT_OF_RESOURCES},
        {"interface look-up fails", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, "HandleProtocol",
         EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
        {"no pool for the table", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, "AllocatePool",
         EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"table not installed", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, "InstallConfigurationTable",
         EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"table not installed after a load shorter than the size query", EFI_BUFFER_TOO_SMALL,
         EFI_SUCCESS, "InstallConfigurationTable", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
         100},
        {"no pool for the table after a load of nothing", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS,
         "AllocatePool", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 0},
    };
    for (const auto &c : cases) {
        fake_firmware fw;
        fake_boot_extras extras;
        extras.install();
        fake_load_file2 lf2;
        lf2.data = pattern(10000, 3);
        lf2.query_status = c.query_status;
        lf2.load_status = c.load_status;
        lf2.load_reports = c.load_reports;
        efi_handle h = fw.install_protocol(nullptr, EFI_LOAD_FILE2_PROTOCOL_GUID, interface_of(lf2));
        extras.paths.push_back({EFI_LOAD_FILE2_PROTOCOL_GUID, initrd_vendor_node(), h});
        // Armed only after the device is installed, so the failure hits the load and not the
        // preparation above.
        if (c.fail_service)
            fw.fail_next(c.fail_service, c.fail_status);
        initrd_table *out = nullptr;

        EXPECT_EQ(initrd_load(nullptr, SOFT, ALL_ONES, &out), c.result) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_FALSE(fw.config_table(INITRD_MEDIA_GUID)) << c.name;
        EXPECT_TRUE(fw.live_allocations().empty()) << c.name << ": what the step took is released";
        char message[80];
        // The longest text takes 60 characters with a status of 16 hex digits, so 80 bytes hold it
        // with its terminator.
        std::snprintf(message, sizeof message, "EFI stub: ERROR: Failed to load initrd: 0x%llx\r\n",
                      static_cast<unsigned long long>(c.result));
        EXPECT_EQ(console_ascii(fw), message) << c.name;
    }
}

// Having no source at all is an ordinary boot: the call succeeds silently, and it also accepts a
// null result pointer.
TEST_F(InitrdLoad, WithoutLoadFile2OrLoadedImageThereIsNoRamDisk)
{
    EXPECT_EQ(initrd_load(nullptr, SOFT, ALL_ONES, nullptr), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(console_ascii(fw), "");
}

// Two files are joined into one RAM disk in the order of their options. A leading separator is
// dropped and slashes become backslashes, so "/dir/b.img" is opened as "dir\b.img". The other
// words of the command line are ignored.
TEST_F(InitrdLoad, FilesNamedByTheLoadOptions)
{
    volume.files[u"a.img"] = pattern(3000, 1);
    volume.files[u"dir\\b.img"] = pattern(5000, 2);
    set_options(u"root=/dev/x initrd=\\a.img initrd=/dir/b.img quiet");
    initrd_table *out = nullptr;

    ASSERT_EQ(initrd_load(&image, SOFT, ALL_ONES, &out), EFI_SUCCESS);
    const initrd_table *t = installed();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(out, t);
    std::vector<uint8_t> both = volume.files[u"a.img"];
    both.insert(both.end(), volume.files[u"dir\\b.img"].begin(), volume.files[u"dir\\b.img"].end());
    EXPECT_TRUE(loaded(t) == both);
    // Unlike the LoadFile2 source, files respect the soft limit first, even though free memory
    // exists above 4 GiB.
    EXPECT_LE(t->base + t->size, SOFT + 1) << "below the soft limit";
    EXPECT_EQ(volume.opened, (std::vector<std::u16string>{u"a.img", u"dir\\b.img"}));
    EXPECT_EQ(volume.open_handles, 0) << "every file and root is closed";
    // One page for 3000 bytes, then two pages for 8000 with the first page released.
    EXPECT_EQ(count_calls(fw, "AllocatePages"), 2u);
    EXPECT_EQ(count_calls(fw, "FreePages"), 1u);
    EXPECT_EQ(fw.live_allocations().size(), 2u) << "the RAM disk's two pages and the table";
    EXPECT_EQ(console_ascii(fw), "EFI stub: Loaded initrd from command line option\r\n");
}

struct option_case {
    const char *name;
    std::u16string options;
    std::vector<std::u16string> opened;
    efi_status result;
};

// Pins down where the search finds an option and where a name ends, by comparing the exact names
// that were opened.
TEST_F(InitrdLoad, OptionSearch)
{
    volume.files[u"a"] = pattern(10, 1);
    volume.files[u"b"] = pattern(10, 2);
    volume.files[u"x\ty"] = pattern(10, 3);
    volume.files[std::u16string(255, u'n')] = pattern(10, 4);
    // The option matches even in the middle of a word. Space, newline and NUL end a name, but a
    // tab does not. Separators alone leave an empty name, which is still opened and not found,
    // whereas nothing after the equals sign means no file. A name is cut at 255 units and the
    // search resumes right behind them, so the last case finds "initrd=b" as a second option. The
    // explicit length 17 keeps the text behind the embedded NUL, which a plain literal would lose.
    const option_case cases[] = {
        {"inside a longer word", u"xinitrd=a", {u"a"}, EFI_SUCCESS},
        {"tab belongs to the name", u"initrd=x\ty b", {u"x\ty"}, EFI_SUCCESS},
        {"newline ends the name", u"initrd=a\ninitrd=b", {u"a", u"b"}, EFI_SUCCESS},
        {"NUL ends the name", std::u16string(u"initrd=a\0initrd=b", 17), {u"a", u"b"}, EFI_SUCCESS},
        {"no unit after the name", u"initrd=", {}, EFI_NOT_READY},
        {"only separators", u"initrd=//\\", {u""}, EFI_NOT_FOUND},
        {"no option", u"quiet", {}, EFI_NOT_READY},
        {"name of 263 units: first 255, then the rest is searched",
         u"initrd=" + std::u16string(255, u'n') + u"initrd=b",
         {std::u16string(255, u'n'), u"b"}, EFI_SUCCESS},
    };
    for (const auto &c : cases) {
        volume.opened.clear();
        set_options(c.options);
        // Starting from 1 makes it visible that EFI_NOT_READY sets both results to 0.
        uint64_t addr = 1, size = 1;
        // The length of the option is given in bytes: seven units of two bytes make 14.
        efi_status s = load_option_files(&image, u"initrd=", 14, SOFT, ALL_ONES, &addr, &size);
        EXPECT_EQ(s, c.result) << c.name;
        EXPECT_EQ(volume.opened, c.opened) << c.name;
        // On success the pages belong to the caller, so they are returned before the next case
        // runs.
        if (s == EFI_SUCCESS)
            free_pages_range(size, addr);
        if (s == EFI_NOT_READY) {
            EXPECT_EQ(addr, 0u) << c.name;
            EXPECT_EQ(size, 0u) << c.name;
        }
    }
    uint64_t addr;
    // Both result pointers are required, and a missing one is refused even though the load options
    // are still set.
    EXPECT_EQ(load_option_files(&image, u"initrd=", 14, SOFT, ALL_ONES, &addr, nullptr),
              EFI_INVALID_PARAMETER);
}

// A file that exists but holds no bytes is treated like no file at all. The loader answers
// EFI_NOT_READY, which initrd_load turns into success without installing a table.
TEST_F(InitrdLoad, EmptyFileAloneGivesNoRamDisk)
{
    volume.files[u"empty"] = {};
    set_options(u"initrd=empty");
    uint64_t addr = 5, size = 5;
    EXPECT_EQ(load_option_files(&image, u"initrd=", 14, SOFT, ALL_ONES, &addr, &size),
              EFI_NOT_READY);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(initrd_load(&image, SOFT, ALL_ONES, nullptr), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
}

// The 3 MiB file is read in three requests of 1 MiB, or in a single one when nochunk is set. The
// content must be the same either way.
TEST_F(InitrdLoad, ReadsInChunksUnlessNochunk)
{
    volume.files[u"big"] = pattern(3 << 20, 9);
    set_options(u"initrd=big");
    struct chunk_case {
        uint8_t nochunk;
        std::vector<uint64_t> reads;
    } cases[] = {{0, {1 << 20, 1 << 20, 1 << 20}}, {1, {3 << 20}}};
    for (const auto &c : cases) {
        volume.read_sizes.clear();
        stub_opt_nochunk = c.nochunk;
        uint64_t addr = 0, size = 0;
        ASSERT_EQ(load_option_files(&image, u"initrd=", 14, SOFT, ALL_ONES, &addr, &size),
                  EFI_SUCCESS);
        EXPECT_EQ(volume.read_sizes, c.reads);
        const uint8_t *p = phys_as<uint8_t>(addr);
        EXPECT_TRUE(std::vector<uint8_t>(p, p + size) == volume.files[u"big"]);
        free_pages_range(size, addr);
    }
}

// One way in which loading a file can go wrong, with the exact message and the status expected
// from it.
struct file_failure_case {
    const char *name;
    std::u16string options;
    efi_status get_info, read, open_volume;
    bool no_fs_on_image;
    const char *console;
    efi_status result;
    efi_status pages_status = EFI_SUCCESS; // answer of the first AllocatePages
};

// After a failure at any of these stages no pages may remain, no file or root may stay open, and
// the caller's results must be untouched.
TEST_F(InitrdLoad, FileFailuresReleaseEverything)
{
    volume.files[u"a"] = pattern(5000, 1);
    // In the first case file "a" is already loaded when the second one turns out to be missing, so
    // its pages have to be released too. In the last case only the first allocation fails, and
    // with EFI_DEVICE_ERROR. That status is returned at once, since the retry below the hard limit
    // follows only a lack of memory, as SoftLimitFallsBackToTheHardLimit shows.
    const file_failure_case cases[] = {
        {"second file missing", u"initrd=a initrd=missing", EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS,
         false, "EFI stub: ERROR: Failed to open file: missing\r\n", EFI_NOT_FOUND},
        {"no file information", u"initrd=a", EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS, false,
         "EFI stub: ERROR: Failed to get file info\r\n", EFI_DEVICE_ERROR},
        {"read fails", u"initrd=a", EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS, false,
         "EFI stub: ERROR: Failed to read file\r\n", EFI_DEVICE_ERROR},
        {"volume does not open", u"initrd=a", EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR,
         false, "EFI stub: ERROR: Failed to open volume\r\n", EFI_DEVICE_ERROR},
        {"image's device has no file system", u"initrd=a", EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS,
         true, "EFI stub: ERROR: Failed to handle fs_proto\r\n", EFI_UNSUPPORTED},
        {"no pages for the file", u"initrd=a", EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, false,
         "EFI stub: ERROR: Failed to allocate memory for files\r\n", EFI_DEVICE_ERROR,
         EFI_DEVICE_ERROR},
    };
    for (const auto &c : cases) {
        volume.get_info_status = c.get_info;
        volume.read_status = c.read;
        volume.open_volume_status = c.open_volume;
        // This handle was never installed, so asking it for a file system fails before any volume
        // is opened.
        image.device_handle = c.no_fs_on_image ? reinterpret_cast<efi_handle>(0x999) : volume_handle;
        set_options(c.options);
        fw.console_writes.clear();
        if (c.pages_status != EFI_SUCCESS)
            fw.fail_next("AllocatePages", c.pages_status);
        // Any value other than 0 would do: it tells results left alone on an error from the zeros
        // stored with EFI_NOT_READY.
        uint64_t addr = 7, size = 7;
        EXPECT_EQ(load_option_files(&image, u"initrd=", 14, SOFT, ALL_ONES, &addr, &size),
                  c.result) << c.name;
        EXPECT_EQ(addr, 7u) << c.name << ": nothing stored";
        EXPECT_EQ(console_ascii(fw), c.console) << c.name;
        EXPECT_TRUE(fw.live_allocations().empty()) << c.name;
        EXPECT_EQ(volume.open_handles, 0) << c.name;
    }
}

// A read that delivers nothing must end the load, or the loop would wait forever for bytes that do
// not come.
TEST_F(InitrdLoad, ReadWithoutProgressEndsTheLoad)
{
    // The file information promises more bytes than Read ever delivers.
    volume.files[u"a"] = pattern(5000, 1);
    volume.info_size_extra = 100;
    set_options(u"initrd=a");
    uint64_t addr = 7, size = 7;
    EXPECT_EQ(load_option_files(&image, u"initrd=", 14, SOFT, ALL_ONES, &addr, &size),
              EFI_LOAD_ERROR);
    EXPECT_EQ(console_ascii(fw), "EFI stub: ERROR: Failed to read file\r\n");
    EXPECT_TRUE(fw.live_allocations().empty());
    // The first read asks for all 5100 bytes and gets 5000, and the second asks for the remaining
    // 100 and gets none.
    EXPECT_EQ(volume.read_sizes, (std::vector<uint64_t>{5100, 100}));
}

// FileSize comes from the file system: a size that would take the total past the last whole
// page of the address space cannot be allocated, and fails like a refused allocation instead of
// wrapping the total (which left no buffer at all, so the file was read to address 0).
TEST_F(InitrdLoad, FileTooLargeForTheAddressSpace)
{
    volume.files[u"a"] = pattern(5000, 1);
    volume.files[u"b"] = pattern(5000, 2);
    struct size_case {
        const char *name;
        const char16_t *options;
        uint64_t file_size; // every file's reported FileSize
    } cases[] = {
        {"one file of 2^64 - 100 bytes", u"initrd=a", ~uint64_t(0) - 99},
        {"one file of 2^64 - 4095 bytes", u"initrd=a", ~uint64_t(0) - 4094},
        {"second file takes the total past 2^64", u"initrd=a initrd=b", ~uint64_t(0) - 7000},
    };
    // The size 2^64 - 4095 is the smallest one that reaches 2^64 when rounded up to whole pages,
    // whereas 2^64 - 7001, used in the third case, still rounds to 2^64 - 4096. Two files of that
    // size together do exceed 64 bits.
    for (const auto &c : cases) {
        // The fake adds this to the real length, so taking 5000 away makes the reported size come
        // out as file_size.
        volume.info_size_extra = c.file_size - 5000;
        volume.read_sizes.clear();
        set_options(c.options);
        fw.console_writes.clear();
        uint64_t addr = 7, size = 7;
        EXPECT_EQ(load_option_files(&image, u"initrd=", 14, SOFT, ALL_ONES, &addr, &size),
                  EFI_OUT_OF_RESOURCES) << c.name;
        EXPECT_EQ(console_ascii(fw), "EFI stub: ERROR: Failed to allocate memory for files\r\n")
            << c.name;
        EXPECT_EQ(addr, 7u) << c.name;
        EXPECT_TRUE(volume.read_sizes.empty()) << c.name << ": nothing is read";
        EXPECT_TRUE(fw.live_allocations().empty()) << c.name;
        EXPECT_EQ(volume.open_handles, 0) << c.name;
    }
}

// The same file is loaded twice with a soft limit of 0x9fff. The first load fits below it, and the
// second is pushed above it by one refused allocation.
TEST_F(InitrdLoad, SoftLimitFallsBackToTheHardLimit)
{
    volume.files[u"a"] = pattern(5000, 1);
    set_options(u"initrd=a");
    uint64_t addr = 0, size = 0;
    // Nothing free below the soft limit of 1 MiB - 1 but the low pages of 4 KiB each.
    ASSERT_EQ(load_option_files(&image, u"initrd=", 14, 0x9fff, ALL_ONES, &addr, &size),
              EFI_SUCCESS);
    EXPECT_LE(addr + size, 0xa000u) << "room below the soft limit is used first";
    free_pages_range(size, addr);
    // Only the next allocation is refused, so the attempt below the soft limit fails while the
    // retry below the hard limit goes through.
    fw.fail_next("AllocatePages", EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(load_option_files(&image, u"initrd=", 14, 0x9fff, ALL_ONES, &addr, &size),
              EFI_SUCCESS);
    EXPECT_GT(addr, 0x9fffu) << "then below the hard limit";
    free_pages_range(size, addr);
}

// A name that converts to a device path is opened on the volume that the path leads to, and
// otherwise on the volume the image came from.
TEST_F(InitrdLoad, DevicePathNamesTheVolume)
{
    // "vol:\\x.img" converts to a vendor node of the volume's device and a file path node.
    fake_volume other;
    // The name is taken from the path node as it stands, so the leading backslash stays, unlike in
    // a name read directly from the options.
    other.files[u"\\x.img"] = pattern(300, 5);
    efi_handle other_handle = fw.install_protocol(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                  interface_of(other));
    // An 8 byte node that stands for the device. The same bytes are registered with the handle of
    // the second volume below, and that match is what finds the volume.
    const std::vector<uint8_t> device_node = {1, 4, 8, 0, 0xaa, 0xbb, 0xcc, 0xdd};
    std::vector<uint8_t> path = device_node;
    const std::u16string text = u"\\x.img";
    // Four bytes of header plus the text with its terminating NUL, two bytes per unit: 4 + 7 * 2 =
    // 18, stored low byte first.
    const uint16_t node_len = uint16_t(4 + (text.size() + 1) * 2);
    path.insert(path.end(), {EFI_DEVICE_PATH_MEDIA_TYPE, EFI_DEVICE_PATH_MEDIA_FILE_PATH,
                             uint8_t(node_len), uint8_t(node_len >> 8)});
    const uint8_t *t = reinterpret_cast<const uint8_t *>(text.c_str());
    path.insert(path.end(), t, t + (text.size() + 1) * 2);
    path.insert(path.end(), {EFI_DEVICE_PATH_END_TYPE, EFI_DEVICE_PATH_END_ENTIRE, 4, 0});
    std::vector<uint8_t> wrong_node = device_node;
    // The device part matches, but the node behind it has type 4 and subtype 1, which is no file
    // path, so there is no name to open.
    wrong_node.insert(wrong_node.end(), {4, 1, 8, 0, 0, 0, 0, 0, 0x7f, 0xff, 4, 0});

    fake_device_path_from_text dpft;
    dpft.paths[u"vol:x.img"] = path;
    dpft.paths[u"vol:part"] = wrong_node;
    // This path converts well but matches no registered device, which leads to the image's own
    // volume with the complete text "gone:a" as the file name.
    dpft.paths[u"gone:a"] = {3, 1, 8, 0, 1, 2, 3, 4, 0x7f, 0xff, 4, 0};
    fw.install_protocol(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, interface_of(dpft));
    extras.paths.push_back({EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, device_node, other_handle});
    volume.files[u"gone:a"] = pattern(40, 6);

    // Each route has its own expected data, so a file read from the wrong volume would be noticed
    // by its content.
    struct route_case {
        const char *name;
        std::u16string options;
        efi_status result;
        std::vector<uint8_t> data;
        const char *console;
    } cases[] = {
        {"file on the named volume", u"initrd=vol:x.img", EFI_SUCCESS, other.files[u"\\x.img"], ""},
        {"volume not present: the image's volume, the text as the name", u"initrd=gone:a",
         EFI_SUCCESS, volume.files[u"gone:a"], ""},
        {"not a file path node", u"initrd=vol:part", EFI_LOAD_ERROR, {},
         "EFI stub: WARNING: Unexpected device path node type: (4, 1)\r\n"},
    };
    for (const auto &c : cases) {
        set_options(c.options);
        fw.console_writes.clear();
        uint64_t addr = 0, size = 0;
        EXPECT_EQ(load_option_files(&image, u"initrd=", 14, SOFT, ALL_ONES, &addr, &size),
                  c.result) << c.name;
        EXPECT_EQ(console_ascii(fw), c.console) << c.name;
        // A failed load stores no address, so there is nothing to compare or free.
        if (c.result != EFI_SUCCESS)
            continue;
        const uint8_t *p = phys_as<uint8_t>(addr);
        EXPECT_TRUE(std::vector<uint8_t>(p, p + size) == c.data) << c.name;
        free_pages_range(size, addr);
    }
    EXPECT_EQ(count_calls(fw, "LocateProtocol"), 1u) << "the protocol is looked up once";
}

} // namespace
