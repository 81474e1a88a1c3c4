// Memory map buffer, page allocation below a limit, configuration-table look-up, leaving boot
// services, and the E820 table built from the final map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/exit_boot.h"
#include "efistub/memory_map.h"
#include "efistub/stub_options.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi_road/stub_road_support.h"

// Found by the standard algorithms through the global namespace.
bool operator==(const e820_record& a, const e820_record& b) {
    return a.start == b.start && a.size == b.size && a.type == b.type;
}

std::ostream& operator<<(std::ostream& os, const e820_record& e) {
    return os << "{0x" << std::hex << uint64_t(e.start) << ", 0x" << uint64_t(e.size) << ", "
              << std::dec << uint32_t(e.type) << "}";
}

namespace {

constexpr uint64_t FOUR_GIB = uint64_t(1) << 32;

class MemoryMapTest : public ::testing::Test {
protected:
    void SetUp() override { reset_stub_state(); }
};

size_t count_calls(const fake_firmware& fw, const std::string& name, size_t from = 0) {
    return size_t(std::count(fw.calls.begin() + long(from), fw.calls.end(), name));
}

// ---- fetch_memory_map ----

TEST_F(MemoryMapTest, PublishedMapIsAConfigurationTableWithSpareRoom) {
    fake_firmware fw;
    boot_memory_map* map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, true), EFI_SUCCESS);
    ASSERT_EQ(fw.config_table(BOOT_MEMORY_MAP_GUID), ptr_to_phys(map));
    EXPECT_EQ(map->stride, 48u);
    EXPECT_EQ(map->map_version, EFI_MEMORY_DESCRIPTOR_VERSION);
    EXPECT_EQ(map->map_key, fw.map_key());
    // The size query saw the map before the buffer's own allocation split a region.
    EXPECT_EQ(map->capacity_bytes, (fw.memory_map().size() - 1 + 32) * 48);
    EXPECT_EQ(map->used_bytes, fw.memory_map().size() * 48);
    bool found = false;
    for (const auto& r : fw.memory_map())
        if (r.base == ptr_to_phys(map)) {
            found = true;
            EXPECT_EQ(r.type, EFI_ACPI_RECLAIM_MEMORY);
        }
    EXPECT_TRUE(found);
    // Each descriptor as the firmware reported it.
    for (uint64_t i = 0; i < map->used_bytes / map->stride; i++)
        EXPECT_EQ(memory_map_entry(map, i).physical_start, fw.memory_map()[i].base);
}

TEST_F(MemoryMapTest, UnpublishedMapIsLoaderDataAndNoTable) {
    fake_firmware fw;
    boot_memory_map* map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
    EXPECT_FALSE(fw.config_table(BOOT_MEMORY_MAP_GUID).has_value());
    for (const auto& r : fw.memory_map()) {
        if (r.base == ptr_to_phys(map)) {
            EXPECT_EQ(r.type, EFI_LOADER_DATA);
        }
    }
}

// The n-th call of GetMemoryMap or AllocatePool (counted from the interposition) answers
// `status` without reaching the fake; the others go through. 64-bit firmware only.
struct nth_failure {
    int calls = 0;
    int fail_at = 0;
    efi_status status = EFI_SUCCESS;
};
nth_failure gmm_failure, pool_failure;
decltype(efi_boot_services64::get_memory_map) real_get_memory_map;
decltype(efi_boot_services64::allocate_pool) real_allocate_pool;

EFIAPI efi_status interposed_get_memory_map(uint64_t* size, efi_memory_descriptor* map,
                                            uint64_t* key, uint64_t* desc_size, uint32_t* ver) {
    if (++gmm_failure.calls == gmm_failure.fail_at) return gmm_failure.status;
    return real_get_memory_map(size, map, key, desc_size, ver);
}
EFIAPI efi_status interposed_allocate_pool(uint32_t type, uint64_t size, void** buffer) {
    if (++pool_failure.calls == pool_failure.fail_at) return pool_failure.status;
    return real_allocate_pool(type, size, buffer);
}

void interpose(nth_failure gmm, nth_failure pool) {
    gmm_failure = gmm;
    pool_failure = pool;
    real_get_memory_map = efi_bs64()->get_memory_map;
    real_allocate_pool = efi_bs64()->allocate_pool;
    efi_bs64()->get_memory_map = interposed_get_memory_map;
    efi_bs64()->allocate_pool = interposed_allocate_pool;
}

// Every failure leaves nothing allocated and no table installed.
TEST_F(MemoryMapTest, FailuresLeaveNothingBehind) {
    struct fail_case {
        const char* name;
        nth_failure gmm, pool;
        const char* refused_service;  // fail_next on the fake, or null
        efi_status expected;
    } cases[] = {
        {"size query answers success", {0, 1, EFI_SUCCESS}, {}, nullptr, EFI_LOAD_ERROR},
        {"size query answers an error", {0, 1, EFI_DEVICE_ERROR}, {}, nullptr, EFI_LOAD_ERROR},
        {"no pool", {}, {0, 1, EFI_OUT_OF_RESOURCES}, nullptr, EFI_OUT_OF_RESOURCES},
        {"table refused", {}, {}, "InstallConfigurationTable", EFI_OUT_OF_RESOURCES},
        {"fill fails", {0, 2, EFI_DEVICE_ERROR}, {}, nullptr, EFI_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw;
        interpose(c.gmm, c.pool);
        if (c.refused_service) fw.fail_next(c.refused_service, EFI_OUT_OF_RESOURCES);
        boot_memory_map* map = nullptr;
        EXPECT_EQ(fetch_memory_map(&map, true), c.expected);
        EXPECT_EQ(map, nullptr);
        EXPECT_TRUE(fw.live_allocations().empty());
        EXPECT_FALSE(fw.config_table(BOOT_MEMORY_MAP_GUID).has_value());
    }
}

// A map of the test's own size and descriptor size, answered by GetMemoryMap of either width.
uint64_t answered_size, answered_desc_size;
int map_fills;

efi_status answer_map(uint64_t* size, uint64_t* desc_size) {
    *desc_size = answered_desc_size;
    if (*size < answered_size) {
        *size = answered_size;
        return EFI_BUFFER_TOO_SMALL;
    }
    map_fills++;
    *size = answered_size;
    return EFI_SUCCESS;
}
EFIAPI efi_status answered_map64(uint64_t* size, efi_memory_descriptor*, uint64_t*,
                                 uint64_t* desc_size, uint32_t*) {
    return answer_map(size, desc_size);
}

// A descriptor size below the descriptor layout is no usable map, and neither is one whose
// spare descriptors carry the buffer's size past what the pool size holds: the sum would wrap
// to a small buffer while the firmware is told of the large room.
TEST_F(MemoryMapTest, DescriptorSizesThatGiveNoUsableBufferAreRefused) {
    struct size_case {
        const char* name;
        bool is_64bit;
        uint64_t size, desc_size;
    } cases[] = {
        {"below the layout", true, 96, 32},
        {"spare room past 2^64", true, 24, (uint64_t(1) << 59) - 2},
        {"spare room past a 32-bit UINTN", false, 40, (uint64_t(1) << 27) - 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw(firmware_of_width(c.is_64bit));
        answered_size = c.size;
        answered_desc_size = c.desc_size;
        map_fills = 0;
        if (c.is_64bit) {
            efi_bs64()->get_memory_map = answered_map64;
        } else {
            efi_bs32()->get_memory_map = fw.add_fn32([](const uint32_t* w) {
                auto* size32 = static_cast<uint32_t*>(efi32_ptr(w[0]));
                uint64_t size = *size32, desc_size = 0;
                const efi_status s = answer_map(&size, &desc_size);
                *size32 = uint32_t(size);
                std::memcpy(efi32_ptr(w[3]), &desc_size, 4);
                return efi_status_narrow(s);
            });
        }
        boot_memory_map* map = nullptr;
        EXPECT_EQ(fetch_memory_map(&map, false), EFI_LOAD_ERROR);
        EXPECT_EQ(map_fills, 0);
        EXPECT_TRUE(fw.live_allocations().empty());
    }
}

// ---- alloc_pages_below and free_pages_range ----

TEST_F(MemoryMapTest, PagesEndAtOrBelowTheLimit) {
    struct limit_case {
        bool is_64bit;
        uint64_t max;
        uint64_t size;
        uint64_t expected;  // the fake allocates from the top of what is allowed
    } cases[] = {
        {true, ~uint64_t(0), 4096, 0x1'3fff'f000},
        {false, ~uint64_t(0), 4096, 0x7eff'f000},  // capped below 4 GiB
        {true, 0xffffffff, 0x2000, 0x7eff'e000},
        {true, 0x1000, 1, 0},                      // highest allowed byte 0xfff: page 0
        {true, 0x7000'0fff, 4097, 0x6fff'f000},    // 4097 bytes take two pages
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "max 0x" << std::hex << c.max);
        fake_firmware_config cfg = firmware_of_width(c.is_64bit);
        cfg.conventional = {{0, 0x9f000}, {0x100000, 0x7ef00000}, {FOUR_GIB, 0x40000000}};
        fake_firmware fw(cfg);
        uint64_t addr = 0xdead;
        ASSERT_EQ(alloc_pages_below(c.size, &addr, c.max), EFI_SUCCESS);
        EXPECT_EQ(addr, c.expected);
        EXPECT_LE(addr + c.size - 1, c.max);
    }
}

TEST_F(MemoryMapTest, FailedAllocationLeavesTheOutputAlone) {
    fake_firmware fw;
    fw.fail_next("AllocatePages", EFI_OUT_OF_RESOURCES);
    uint64_t addr = 0x1234;
    EXPECT_EQ(alloc_pages_below(4096, &addr, ~uint64_t(0)), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(addr, 0x1234u);
}

// A size can come from outside (a LoadFile2 size query). Near 2^64 its page count is counted
// without wrapping to a small number, so the firmware refuses it; one that no run of whole pages
// at or below the limit can hold is refused as the firmware refuses an allocation it cannot
// make, and never reaches AllocatePages as a page count that lost its upper word on 32-bit
// firmware. Sizes up to that bound still go to the firmware.
TEST_F(MemoryMapTest, SizeBeyondThePagesBelowTheLimitIsRefused) {
    struct size_case {
        const char* name;
        bool is_64bit;
        uint64_t max;
        uint64_t size;
        bool asked;  // whether the firmware is asked at all
    } cases[] = {
        {"all ones", true, ~uint64_t(0), ~uint64_t(0), true},
        {"first size whose page count wrapped", true, ~uint64_t(0), ~uint64_t(0) - 4094, true},
        {"page count above 32 bits on 32-bit firmware", false, ~uint64_t(0),
         (uint64_t(1) << 44) + 1, false},
        {"4 GiB on 32-bit firmware", false, ~uint64_t(0), FOUR_GIB, true},
        {"one byte past the pages below the limit", true, 0x7000'0fff, 0x7000'1001, false},
        {"every page below the limit", true, 0x7000'0fff, 0x7000'1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw(firmware_of_width(c.is_64bit));
        uint64_t addr = 0x1234;
        EXPECT_EQ(alloc_pages_below(c.size, &addr, c.max), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(addr, 0x1234u);
        EXPECT_EQ(count_calls(fw, "AllocatePages"), c.asked ? 1u : 0u);
        EXPECT_TRUE(fw.live_allocations().empty());
    }
}

// A maximum below the first page's last byte leaves no whole page: the allocation is refused
// rather than the rounding wrapping round to no limit at all.
TEST_F(MemoryMapTest, MaximumBelowTheFirstPageAllowsNone) {
    struct max_case {
        uint64_t max;
        efi_status status;
    } cases[] = {
        {0, EFI_OUT_OF_RESOURCES},
        {0x800, EFI_OUT_OF_RESOURCES},
        {0xffe, EFI_OUT_OF_RESOURCES},
        {0xfff, EFI_SUCCESS},  // page 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "max 0x" << std::hex << c.max);
        fake_firmware_config cfg;
        cfg.conventional = {{0, 0x9f000}, {0x100000, 0x7ef00000}, {FOUR_GIB, 0x40000000}};
        fake_firmware fw(cfg);
        uint64_t addr = 0x1234;
        EXPECT_EQ(alloc_pages_below(1, &addr, c.max), c.status);
        EXPECT_EQ(addr, c.status == EFI_SUCCESS ? 0u : 0x1234u);
        EXPECT_EQ(count_calls(fw, "AllocatePages"), c.status == EFI_SUCCESS ? 1u : 0u);
    }
}

TEST_F(MemoryMapTest, FreeingCoversWholePagesAndNothingForZero) {
    for (bool is_64bit : {true, false}) {
        SCOPED_TRACE(is_64bit ? "64-bit" : "32-bit");
        fake_firmware fw(firmware_of_width(is_64bit));
        uint64_t one = 0, two = 0;
        ASSERT_EQ(alloc_pages_below(1, &one, 0xffffffff), EFI_SUCCESS);
        ASSERT_EQ(alloc_pages_below(4097, &two, 0xffffffff), EFI_SUCCESS);
        fw.calls.clear();
        free_pages_range(0, one);
        EXPECT_TRUE(fw.calls.empty());
        free_pages_range(1, one);
        free_pages_range(4097, two);
        EXPECT_EQ(count_calls(fw, "FreePages"), 2u);
        EXPECT_TRUE(fw.live_allocations().empty());
    }
}

// ---- find_config_table ----

TEST_F(MemoryMapTest, ConfigurationTableFirstMatchInEitherWidth) {
    constexpr efi_guid wanted = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
    constexpr efi_guid other = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 12}};
    for (bool is_64bit : {true, false}) {
        SCOPED_TRACE(is_64bit ? "64-bit" : "32-bit");
        fake_firmware fw(firmware_of_width(is_64bit));
        EXPECT_EQ(find_config_table(wanted), nullptr);
        fw.add_config_table(other, 0x5000);
        fw.add_config_table(wanted, 0x6000);
        EXPECT_EQ(find_config_table(wanted), phys_to_ptr(0x6000));
        EXPECT_EQ(find_config_table(other), phys_to_ptr(0x5000));
    }
}

TEST_F(MemoryMapTest, ConfigurationTableDuplicateGuidGivesTheFirst) {
    // The fake keeps one entry per GUID: write the array by hand with two equal GUIDs.
    fake_firmware fw;
    constexpr efi_guid g = {0xabcdef01, 0x2345, 0x6789, {1, 2, 3, 4, 5, 6, 7, 8}};
    uint64_t at = fw.place(3 * sizeof(efi_config_table64), 8);
    auto* entries = phys_as<efi_config_table64>(at);
    entries[0] = {{0x1, 0, 0, {}}, 0x1000};
    entries[1] = {g, 0x2000};
    entries[2] = {g, 0x3000};
    efi_st64()->configuration_table = entries;
    efi_st64()->number_of_table_entries = 3;
    EXPECT_EQ(find_config_table(g), phys_to_ptr(0x2000));
}

// ---- E820 conversion ----

struct test_descriptor {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
};

constexpr uint64_t TEST_BP = 0x10000;
constexpr uint64_t TEST_MAP = 0x200000;
constexpr uint32_t STRIDE = 48;

boot_params* page_with_map(const std::vector<test_descriptor>& descs, uint32_t stride = STRIDE) {
    auto* bp = phys_as<boot_params>(TEST_BP);
    std::memset(bp, 0, sizeof *bp);
    uint8_t* out = phys_as<uint8_t>(TEST_MAP);
    for (size_t i = 0; i < descs.size(); i++) {
        efi_memory_descriptor d{};
        d.type = descs[i].type;
        d.physical_start = descs[i].start;
        d.number_of_pages = descs[i].pages;
        std::memset(out + i * stride, 0x5a, stride);
        std::memcpy(out + i * stride, &d, sizeof d);
    }
    bp->firmware_info.memory_map_low = uint32_t(TEST_MAP);
    bp->firmware_info.memory_map_high = 0;
    bp->firmware_info.descriptor_size = stride;
    bp->firmware_info.memory_map_size = uint32_t(descs.size() * stride);
    return bp;
}

std::vector<e820_record> e820_of(const boot_params* bp) {
    return std::vector<e820_record>(bp->e820_list, bp->e820_list + bp->e820_count);
}


TEST_F(MemoryMapTest, EveryEfiTypeHasItsE820Type) {
    const uint32_t expected[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 0, 0};
    for (uint32_t t = 0; t < std::size(expected); t++)
        EXPECT_EQ(e820_type_of(t), expected[t]) << "EFI type " << t;
    EXPECT_EQ(e820_type_of(0x70000000), 0u);
}

TEST_F(MemoryMapTest, ConversionMergesOnlyWithTheEntryWrittenLast) {
    fake_firmware fw;
    struct conv_case {
        const char* name;
        std::vector<test_descriptor> descs;
        std::vector<e820_record> expected;
    } cases[] = {
        {"conventional, conventional and boot data in a row become one RAM entry",
         {{7, 0x0, 16}, {7, 0x10000, 16}, {4, 0x20000, 16}},
         {{0x0, 0x30000, 1}}},
        {"runtime data between two RAM descriptors",
         {{7, 0x0, 16}, {6, 0x10000, 1}, {7, 0x11000, 15}},
         {{0x0, 0x10000, 1}, {0x10000, 0x1000, 2}, {0x11000, 0xf000, 1}}},
        {"type 15 is left out, and its range keeps its neighbours apart",
         {{7, 0x0, 16}, {15, 0x10000, 16}, {7, 0x20000, 16}},
         {{0x0, 0x10000, 1}, {0x20000, 0x10000, 1}}},
        {"a skipped descriptor does not stop a contiguous merge",
         {{7, 0x0, 16}, {15, 0x900000, 16}, {3, 0x10000, 16}},
         {{0x0, 0x20000, 1}}},
        {"same type with a gap stays apart",
         {{9, 0x0, 1}, {9, 0x2000, 1}},
         {{0x0, 0x1000, 3}, {0x2000, 0x1000, 3}}},
        {"reserved, NVS, unusable and persistent",
         {{0, 0x0, 1}, {10, 0x1000, 1}, {8, 0x2000, 1}, {14, 0x3000, 2}},
         {{0x0, 0x1000, 2}, {0x1000, 0x1000, 4}, {0x2000, 0x1000, 5}, {0x3000, 0x2000, 7}}},
        {"empty map", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot_params* bp = page_with_map(c.descs);
        ASSERT_EQ(convert_memory_map_to_e820(bp, nullptr, 0), EFI_SUCCESS);
        EXPECT_EQ(e820_of(bp), c.expected);
        EXPECT_EQ(bp->boot_header.setup_data, 0u);
    }
}

// Firmware reports descriptor sizes that are not a multiple of 8 (44, 52): every descriptor
// after the first then sits misaligned, and each is still read whole at the firmware's stride
// (the sanitizer build reports a misaligned typed access).
TEST_F(MemoryMapTest, ConversionReadsDescriptorsAtTheFirmwaresStride) {
    fake_firmware fw;
    const std::vector<test_descriptor> descs = {
        {7, 0x0, 16}, {6, 0x10000, 1}, {9, 0x11000, 2}, {7, 0x100000, 0x100}};
    const std::vector<e820_record> expected = {
        {0x0, 0x10000, 1}, {0x10000, 0x1000, 2}, {0x11000, 0x2000, 3}, {0x100000, 0x100000, 1}};
    for (uint32_t stride : {40u, 44u, 48u, 52u, 56u}) {
        SCOPED_TRACE(testing::Message() << "descriptor size " << stride);
        boot_params* bp = page_with_map(descs, stride);
        ASSERT_EQ(convert_memory_map_to_e820(bp, nullptr, 0), EFI_SUCCESS);
        EXPECT_EQ(e820_of(bp), expected);
    }
}

// n descriptors that never merge: RAM and ACPI memory alternate, each one page, contiguous.
std::vector<test_descriptor> alternating(unsigned n) {
    std::vector<test_descriptor> d;
    for (unsigned i = 0; i < n; i++) d.push_back({i % 2 ? 9u : 7u, uint64_t(i) * 0x1000, 1});
    return d;
}

TEST_F(MemoryMapTest, EntriesPast128GoToTheExtensionAtTheChainTail) {
    fake_firmware fw;
    constexpr uint64_t EXT = 0x300000;
    constexpr uint64_t EARLIER_NODE = 0x310000;
    struct overflow_case {
        const char* name;
        std::vector<test_descriptor> descs;
        uint64_t ext_size;
        efi_status status;
        uint32_t ext_len;  // 0: not linked
    } cases[] = {
        {"exactly 128 entries", alternating(128), 16 + 20 * 32, EFI_SUCCESS, 0},
        {"129 entries", alternating(129), 16 + 20 * 33, EFI_SUCCESS, 20},
        {"a merge carries across into the extension",
         [] {
             auto d = alternating(129);
             d.push_back({7, 129 * 0x1000, 1});  // RAM after RAM: merges with entry 129
             return d;
         }(),
         16 + 20 * 34, EFI_SUCCESS, 20},
        {"no extension", alternating(129), 0, EFI_BUFFER_TOO_SMALL, 0},
        {"extension one entry short", alternating(130), 16 + 20 * 1, EFI_BUFFER_TOO_SMALL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot_params* bp = page_with_map(c.descs);
        // A record a loader left in the chain: the extension goes after it.
        auto* earlier = phys_as<setup_data>(EARLIER_NODE);
        *earlier = {0, 0x77, 0};
        bp->boot_header.setup_data = EARLIER_NODE;
        auto* ext = c.ext_size ? phys_as<setup_data>(EXT) : nullptr;
        ASSERT_EQ(convert_memory_map_to_e820(bp, ext, c.ext_size), c.status);
        if (c.status != EFI_SUCCESS) continue;
        EXPECT_EQ(bp->e820_count, 128);
        EXPECT_EQ(bp->e820_list[127].start, 127u * 0x1000);
        if (!c.ext_len) {
            EXPECT_EQ(earlier->next, 0u);
            continue;
        }
        ASSERT_EQ(earlier->next, EXT);
        EXPECT_EQ(ext->next, 0u);
        EXPECT_EQ(ext->type, setup_type::e820_extension_record);
        EXPECT_EQ(ext->len, c.ext_len);
        auto* first = phys_as<e820_record>(EXT + 16);
        EXPECT_EQ(first->start, 128u * 0x1000);
        EXPECT_EQ(first->size, c.descs.size() == 130 ? 0x2000u : 0x1000u);
    }
}

// ---- leave_boot_services ----

struct callback_log {
    int runs = 0;
    efi_status result = EFI_SUCCESS;
    std::vector<uint64_t> keys;
};

efi_status logging_callback(boot_memory_map* map, void* context) {
    auto* log = static_cast<callback_log*>(context);
    log->runs++;
    log->keys.push_back(map->map_key);
    return log->result;
}

TEST_F(MemoryMapTest, StaleMapKeyIsRetriedOnceInPlace) {
    struct retry_case {
        const char* name;
        std::vector<efi_status> exit_failures;  // queued for ExitBootServices
        efi_status expected;
        int callback_runs;
        bool exited;
    } cases[] = {
        {"first attempt succeeds", {}, EFI_SUCCESS, 1, true},
        {"stale key, then success", {EFI_INVALID_PARAMETER}, EFI_SUCCESS, 2, true},
        {"stale key twice: the second status is final",
         {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, EFI_INVALID_PARAMETER, 2, false},
        {"another failure is not retried", {EFI_DEVICE_ERROR}, EFI_DEVICE_ERROR, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw;
        for (efi_status s : c.exit_failures) fw.fail_next("ExitBootServices", s);
        callback_log log;
        EXPECT_EQ(leave_boot_services(fw.new_handle(), &log, logging_callback), c.expected);
        EXPECT_EQ(log.runs, c.callback_runs);
        EXPECT_EQ(fw.exited_boot_services(), c.exited);
        // Between the failed attempt and the retry, only GetMemoryMap.
        auto first_exit = std::find(fw.calls.begin(), fw.calls.end(), "ExitBootServices");
        ASSERT_NE(first_exit, fw.calls.end());
        std::vector<std::string> after(first_exit + 1, fw.calls.end());
        if (c.callback_runs == 2)
            EXPECT_EQ(after, (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
        else
            EXPECT_TRUE(after.empty());
        // One published buffer, whatever happened.
        EXPECT_TRUE(fw.config_table(BOOT_MEMORY_MAP_GUID).has_value());
    }
}

TEST_F(MemoryMapTest, FailingCallbackEndsBeforeExitBootServices) {
    fake_firmware fw;
    callback_log log;
    log.result = EFI_ABORTED;
    EXPECT_EQ(leave_boot_services(fw.new_handle(), &log, logging_callback), EFI_ABORTED);
    EXPECT_EQ(count_calls(fw, "ExitBootServices"), 0u);
}

// With "efi=disable_early_pci_dma" the bridges stop bus mastering before the final map is read,
// so that the map the kernel receives already holds whatever that released or allocated.
TEST_F(MemoryMapTest, BusMasteringStopsBeforeTheFinalMapOnlyWhenAsked) {
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "disable_early_pci_dma" : "default");
        reset_stub_state();
        fake_firmware fw;
        stub_opt_disable_pci_dma = asked;
        callback_log log;
        ASSERT_EQ(leave_boot_services(fw.new_handle(), &log, logging_callback), EFI_SUCCESS);
        const auto pci = std::find(fw.calls.begin(), fw.calls.end(), "LocateHandleBuffer");
        const auto map = std::find(fw.calls.begin(), fw.calls.end(), "GetMemoryMap");
        ASSERT_NE(map, fw.calls.end());
        if (!asked) {
            EXPECT_EQ(pci, fw.calls.end());
            continue;
        }
        ASSERT_NE(pci, fw.calls.end());
        EXPECT_LT(pci, map);
    }
    stub_opt_disable_pci_dma = 0;
}

TEST_F(MemoryMapTest, FirmwareInfoDescribesThePublishedMap) {
    for (bool is_64bit : {true, false}) {
        SCOPED_TRACE(is_64bit ? "64-bit" : "32-bit");
        fake_firmware fw(firmware_of_width(is_64bit));
        auto* bp = phys_as<boot_params>(TEST_BP);
        std::memset(bp, 0xee, sizeof *bp);
        exit_boot_context ctx = {TEST_BP, TEST_BP + offsetof(boot_params, firmware_info)};
        // A stale first key: the second run of the callback must overwrite everything.
        fw.fail_next("ExitBootServices", EFI_INVALID_PARAMETER);
        ASSERT_EQ(leave_boot_services(fw.new_handle(), &ctx, store_firmware_info), EFI_SUCCESS);
        const firmware_info& fi = bp->firmware_info;
        EXPECT_EQ(fi.loader_signature, is_64bit ? FIRMWARE_SIGNATURE_EL64 : FIRMWARE_SIGNATURE_EL32);
        EXPECT_EQ(uint64_t(fi.system_table_high) << 32 | fi.system_table_low,
                  fw.system_table_address());
        const uint64_t map = *fw.config_table(BOOT_MEMORY_MAP_GUID);
        EXPECT_EQ(uint64_t(fi.memory_map_high) << 32 | fi.memory_map_low, map + 0x28);
        EXPECT_EQ(fi.descriptor_size, 48u);
        EXPECT_EQ(fi.descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
        EXPECT_EQ(fi.memory_map_size, fw.memory_map().size() * 48);
    }
}

// ---- exit_boot ----

// Conventional ranges with holes between them: with the firmware's own region and the map
// buffer's split, the first map has n + 2 descriptors.
fake_firmware_config ranges(unsigned n) {
    fake_firmware_config cfg;
    cfg.conventional.clear();
    for (unsigned i = 0; i < n; i++)
        cfg.conventional.push_back({0x1000000 + uint64_t(i) * 0x200000, 0x100000});
    return cfg;
}

TEST_F(MemoryMapTest, ExtensionIsReservedOnlyAbove96Descriptors) {
    struct size_case {
        unsigned ranges;
        bool extension;
    } cases[] = {{94, false}, {95, true}, {98, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ranges + 2 << " descriptors");
        fake_firmware fw(ranges(c.ranges));
        auto* bp = phys_as<boot_params>(TEST_BP);
        std::memset(bp, 0, sizeof *bp);
        ASSERT_EQ(exit_boot(bp, fw.new_handle()), EFI_SUCCESS);
        // The first map's buffer, the published one, and the extension when needed.
        EXPECT_EQ(count_calls(fw, "AllocatePool"), c.extension ? 3u : 2u);
        EXPECT_EQ(bp->extended_memory_kib, 0x8000u);
        EXPECT_EQ(bp->boot_header.setup_data, 0u);
        EXPECT_TRUE(boot_services_have_ended());
    }
}

TEST_F(MemoryMapTest, LargeMapEndsInTheLinkedExtension) {
    fake_firmware fw(ranges(150));
    auto* bp = phys_as<boot_params>(TEST_BP);
    std::memset(bp, 0, sizeof *bp);
    ASSERT_EQ(exit_boot(bp, fw.new_handle()), EFI_SUCCESS);
    EXPECT_EQ(bp->e820_count, 128);
    ASSERT_NE(bp->boot_header.setup_data, 0u);
    auto* ext = phys_as<setup_data>(bp->boot_header.setup_data);
    EXPECT_EQ(ext->type, setup_type::e820_extension_record);
    // Every descriptor of the final map is its own E820 entry here (holes everywhere except
    // where an allocation split a range: those pieces are RAM next to RAM and merge).
    uint32_t total = 128 + ext->len / 20;
    std::vector<e820_record> all(bp->e820_list, bp->e820_list + 128);
    auto* more = phys_as<e820_record>(bp->boot_header.setup_data + 16);
    all.insert(all.end(), more, more + ext->len / 20);
    ASSERT_EQ(all.size(), total);
    for (size_t i = 1; i < all.size(); i++) EXPECT_LT(all[i - 1].start, all[i].start);
    // The extension and the published map stay allocated for the kernel.
    EXPECT_TRUE(fw.config_table(BOOT_MEMORY_MAP_GUID).has_value());
}

TEST_F(MemoryMapTest, ExitBootFailuresBeforeTheExit) {
    struct fail_case {
        const char* name;
        unsigned ranges;
        nth_failure gmm, pool;
        const char* refused_service;
        efi_status expected;
    } cases[] = {
        {"first map", 4, {0, 2, EFI_DEVICE_ERROR}, {}, nullptr, EFI_DEVICE_ERROR},
        {"extension pool", 100, {}, {0, 2, EFI_OUT_OF_RESOURCES}, nullptr, EFI_OUT_OF_RESOURCES},
        {"published map", 4, {}, {0, 2, EFI_OUT_OF_RESOURCES}, nullptr, EFI_OUT_OF_RESOURCES},
        {"exit refused", 4, {}, {}, "ExitBootServices", EFI_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw(ranges(c.ranges));
        interpose(c.gmm, c.pool);
        if (c.refused_service) fw.fail_next(c.refused_service, EFI_DEVICE_ERROR);
        auto* bp = phys_as<boot_params>(TEST_BP);
        std::memset(bp, 0, sizeof *bp);
        EXPECT_EQ(exit_boot(bp, fw.new_handle()), c.expected);
        EXPECT_FALSE(boot_services_have_ended());
        EXPECT_FALSE(fw.exited_boot_services());
        EXPECT_EQ(bp->e820_count, 0);
    }
}

}  // namespace
