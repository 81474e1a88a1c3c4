// Placement of the kernel on the firmware road: the random slot over the firmware's memory map,
// the virtual base, the cases that turn physical randomisation off, and the page protections.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "arch/x86/boot/compressed/elf_place.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/kernel_placement.h"
#include "efistub/stub_log.h"
#include "efistub/stub_options.h"
#include "efistub/stub_state.h"
#include "tests/efi_road/stub_road_support.h"
#include "tests/fakes/fake_port_io.h"

namespace {

// Tests where the kernel is put and how its memory is protected, at two levels. The lower one
// calls alloc_random_slot(), virt_base_from_seed(), set_kernel_range_protection() and
// protect_image_region() directly; the upper one runs the whole step, place_and_unpack_kernel(),
// through run_placement(). Firmware services are replaced by plain callbacks that cannot carry
// state, so memory maps, answers and recorded requests are globals, and a case has to set or clear
// those it uses after creating its road_firmware and before the call. Expected results are
// addresses, statuses, the exact order of requests and the console text.
constexpr uint64_t MIB = 0x100000;
constexpr uint64_t GIB = 0x40000000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// The address n bytes short of 2^64.
constexpr uint64_t below_top(uint64_t n) { return ~uint64_t(0) - n + 1; }

class PlacementTest : public ::testing::Test {
protected:
    // Covers the first case of a test; loops that change the stub's globals reset them again for
    // each row.
    void SetUp() override { reset_stub_state(); }
};

// ---- a memory map of the test's own, and AllocatePages recorded instead of carried out ----

struct map_desc {
    // The UEFI memory type: 7 is conventional memory, the type that offers slots in the cases
    // below, and 2 is loader data, which must be passed over.
    uint32_t type;
    // The size is in bytes here; map_of_the_test() turns it into 4 KiB pages, so it should be a
    // multiple of 4096.
    uint64_t start, size, attribute;
};
std::vector<map_desc> test_map;
struct page_request {
    // The address is the value passed in, which for an AllocateAddress request is the place asked
    // for.
    uint32_t alloc_type, memory_type;
    uint64_t pages, address;
};
std::vector<page_request> page_requests;
efi_status page_answer = EFI_SUCCESS;
// The descriptor size the firmware reports; the bytes past a descriptor's 40 are filler.
uint64_t test_stride = sizeof(efi_memory_descriptor);

// Follows the GetMemoryMap contract: a buffer that is too small gets the needed size and
// EFI_BUFFER_TOO_SMALL, and the caller allocates and asks again. The descriptor size and version
// are reported on both calls.
EFIAPI efi_status map_of_the_test(uint64_t* size, efi_memory_descriptor* map, uint64_t* key,
                                  uint64_t* desc_size, uint32_t* version) {
    const uint64_t need = test_map.size() * test_stride;
    *desc_size = test_stride;
    *version = 1;
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto* out = reinterpret_cast<uint8_t*>(map);
    // The filler stays in the gap after each 40-byte descriptor, 4 bytes at stride 44 and 16 at
    // stride 56. A walk with the wrong stride would read it as descriptor fields.
    std::memset(out, 0xa5, need);
    for (size_t i = 0; i < test_map.size(); i++) {
        // The fourth value is the virtual start. It is a decoy: code that took it for the physical
        // start would come out at a wrong address.
        const efi_memory_descriptor d = {test_map[i].type,         0,
                                         test_map[i].start,        0x5a5a5a5a,
                                         test_map[i].size / 4096, test_map[i].attribute};
        // Copied bytewise because a stride such as 44 puts the second descriptor at an address
        // that is not a multiple of 8.
        std::memcpy(out + i * test_stride, &d, sizeof d);
    }
    *size = need;
    *key = 1;
    return EFI_SUCCESS;
}

// Reserves nothing and leaves *addr alone, so the address that comes out of alloc_random_slot() is
// its own choice.
EFIAPI efi_status recorded_pages(uint32_t type, uint32_t memory_type, uint64_t pages,
                                 efi_physical_addr* addr) {
    page_requests.push_back({type, memory_type, pages, *addr});
    return page_answer;
}

// Replaces entries in the boot services table of the firmware in use, so it has to follow the
// construction of road_firmware. It also puts the stride and the answer back to their defaults; a
// test that wants others sets them afterwards.
void use_test_map(const std::vector<map_desc>& map) {
    test_map = map;
    test_stride = sizeof(efi_memory_descriptor);
    page_requests.clear();
    page_answer = EFI_SUCCESS;
    efi_bs64()->get_memory_map = map_of_the_test;
    efi_bs64()->allocate_pages = recorded_pages;
}

// 34 MiB, or 0x2200 pages. It is not a multiple of the 16 MiB alignment, so below a 4 GiB ceiling
// the last slot starts at 0xfd000000, not at 4 GiB - 34 MiB.
constexpr uint64_t NEEDED = 0x2200000;

TEST_F(PlacementTest, RandomSlotOverTheFirmwaresMap) {
    struct slot_case {
        const char* name;
        std::vector<map_desc> map;
        // Scales over the number of slots: slot = total * seed / 2^32, rounded down. With 2 + 3
        // slots, 5 * 0x9999999a / 2^32 gives 3, which is the second slot of the second descriptor,
        // GIB + 16 MiB. Seed 0 gives the first slot and 0xffffffff the last.
        uint32_t seed;
        // The highest address the slot may cover, inclusive; all ones means no ceiling.
        uint64_t max;
        efi_status status;
        uint64_t address;  // of the one AllocateAddress request
    } cases[] = {
        {"conventional memory exactly the size, 16 MiB aligned: one slot",
         {{7, 16 * MIB, NEEDED, 0}}, 0xffffffff, ~uint64_t(0), EFI_SUCCESS, 16 * MIB},
        {"seed 0 picks the first slot in map order",
         {{7, GIB, GIB, 0}, {7, 16 * MIB, 256 * MIB, 0}}, 0, ~uint64_t(0), EFI_SUCCESS, GIB},
        {"slots counted across descriptors: 2 then 3, target 3",
         {{7, 16 * MIB, 32 * MIB + NEEDED - 16 * MIB, 0}, {7, GIB, 48 * MIB + NEEDED - 16 * MIB, 0}},
         0x9999999a, ~uint64_t(0), EFI_SUCCESS, GIB + 16 * MIB},
        {"hot-pluggable memory is never chosen",
         {{7, 4 * GIB, 4 * GIB, EFI_MEMORY_HOT_PLUGGABLE}, {7, 32 * MIB, NEEDED, 0}}, 0xffffffff,
         ~uint64_t(0), EFI_SUCCESS, 32 * MIB},
        {"mirrored memory only, when there is any",
         {{7, 16 * MIB, GIB, 0}, {7, 2 * GIB, NEEDED, EFI_MEMORY_MORE_RELIABLE}}, 0x12345678,
         ~uint64_t(0), EFI_SUCCESS, 2 * GIB},
        {"the ceiling bounds the slot's end",
         {{7, 3 * GIB, 3 * GIB, 0}}, 0xffffffff, 0xffffffff, EFI_SUCCESS,
         4 * GIB - 0x3000000},
        {"a descriptor of no pages offers nothing (its end does not wrap round to all ones)",
         {{7, 0, 0, 0}}, 0, ~uint64_t(0), EFI_OUT_OF_RESOURCES, 0},
        {"a descriptor that claims memory past 2^64 ends at the top (no slot wraps round to 0)",
         {{7, ~uint64_t(0) - 4 * MIB + 1, uint64_t(1) << 63, 0}}, 0, ~uint64_t(0),
         EFI_OUT_OF_RESOURCES, 0},
        {"a mirrored descriptor that claims memory past 2^64 keeps its slots below the top",
         {{7, 16 * MIB, GIB, 0}, {7, uint64_t(1) << 63, (uint64_t(1) << 63) + 16 * MIB,
                                  EFI_MEMORY_MORE_RELIABLE}},
         0, ~uint64_t(0), EFI_SUCCESS, uint64_t(1) << 63},
        {"memory below the floor and other types offer nothing",
         {{7, 0, 16 * MIB, 0}, {2, 16 * MIB, GIB, 0}, {7, 16 * MIB + GIB, NEEDED - 4096, 0}}, 0,
         ~uint64_t(0), EFI_OUT_OF_RESOURCES, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        road_firmware fw;
        use_test_map(c.map);
        // A marker that shows whether a failed call wrote to the result.
        uint64_t out = 0xdead;
        // Alignment and floor are both 16 MiB here, so the lowest possible slot is at 16 MiB.
        EXPECT_EQ(alloc_random_slot(NEEDED, 16 * MIB, &out, c.seed, EFI_LOADER_CODE, 16 * MIB,
                                    c.max),
                  c.status);
        // The map buffer is released on every path.
        EXPECT_TRUE(fw.live_allocations().empty());
        if (c.status != EFI_SUCCESS) {
            // When no slot fits, the function has to give up before it asks the firmware for
            // pages.
            EXPECT_TRUE(page_requests.empty());
            EXPECT_EQ(out, 0xdeadu);
            continue;
        }
        // Exactly one request, and an assertion, because the lines below index the first element.
        ASSERT_EQ(page_requests.size(), 1u);
        // AllocateAddress leaves the firmware no choice of its own: it grants this very address or
        // refuses.
        EXPECT_EQ(page_requests[0].alloc_type, EFI_ALLOCATE_ADDRESS);
        EXPECT_EQ(page_requests[0].memory_type, EFI_LOADER_CODE);
        EXPECT_EQ(page_requests[0].pages, NEEDED / 4096);
        EXPECT_EQ(page_requests[0].address, c.address);
        EXPECT_EQ(out, c.address);
    }
}

// Firmware reports descriptor sizes that are not a multiple of 8 (44, 52): every descriptor
// after the first then sits misaligned, and the walk must still read each one whole at the
// firmware's stride (the sanitizer build reports a misaligned typed access).
TEST_F(PlacementTest, SlotWalkReadsDescriptorsAtTheFirmwaresStride) {
    // Four usable slots, at GIB, GIB + 16 MiB, GIB + 32 MiB and 4 GiB. The loader data and the
    // hot-pluggable descriptor stand between and before them, and must be skipped without being
    // counted.
    const std::vector<map_desc> map = {
        {2, 16 * MIB, GIB, 0},
        {7, GIB, 32 * MIB + NEEDED, 0},  // 3 slots
        {7, 2 * GIB, NEEDED, EFI_MEMORY_HOT_PLUGGABLE},
        {7, 4 * GIB, NEEDED, 0},  // the 4th slot: the last
    };
    for (uint64_t stride : {40u, 44u, 48u, 52u, 56u}) {
        SCOPED_TRACE(testing::Message() << "descriptor size " << stride);
        // Of the 4 slots the seeds pick number 0, number 2 (4 * 0x80000000 / 2^32) and number 3,
        // so both the first and the last usable descriptor are reached.
        for (const auto& [seed, address] :
             {std::pair<uint32_t, uint64_t>{0, GIB}, {0x80000000, GIB + 32 * MIB},
              {0xffffffff, 4 * GIB}}) {
            road_firmware fw;
            use_test_map(map);
            // Has to come after use_test_map(), which sets the stride back to 40.
            test_stride = stride;
            uint64_t out = 0;
            EXPECT_EQ(alloc_random_slot(NEEDED, 16 * MIB, &out, seed, EFI_LOADER_CODE, 16 * MIB,
                                        ~uint64_t(0)),
                      EFI_SUCCESS);
            EXPECT_EQ(out, address);
            EXPECT_TRUE(fw.live_allocations().empty());
        }
    }
}

// The map shows dozens of other slots, but the firmware's refusal of the drawn one is returned as
// it is, with the result untouched.
TEST_F(PlacementTest, RefusedReservationIsNotRetried) {
    road_firmware fw;
    use_test_map({{7, 16 * MIB, GIB, 0}});
    page_answer = EFI_NOT_FOUND;
    uint64_t out = 0xdead;
    EXPECT_EQ(alloc_random_slot(NEEDED, 16 * MIB, &out, 77, EFI_LOADER_CODE, 16 * MIB, ~0ull),
              EFI_NOT_FOUND);
    EXPECT_EQ(page_requests.size(), 1u);
    EXPECT_EQ(out, 0xdeadu);
}

TEST_F(PlacementTest, VirtualBaseStaysInsideTheKernelMapping) {
    // A zero draw gives the lowest base, 16 MiB.
    EXPECT_EQ(virt_base_from_seed(0), 0x1000000u);
    EXPECT_EQ(virt_base_from_seed(0xffffffff), 0x1000000u);  // the low half does not count
    // From the smallest to the largest draw, with bits in the low half that must not disturb the
    // alignment.
    for (uint64_t high : {1ull, 0x12345678ull, 0x80000000ull, 0xfffffffeull, 0xffffffffull}) {
        const uint64_t base = virt_base_from_seed(high << 32 | 0x9abc);
        SCOPED_TRACE(testing::Message() << std::hex << "high 0x" << high << " base 0x" << base);
        EXPECT_EQ(base % (16 * MIB), 0u);
        EXPECT_GE(base, 16 * MIB);
        // The bound comes to 1 GiB: the base plus the whole kernel must not pass it.
        EXPECT_LE(base + kernel_total_size, GIB - 16 * MIB + 16 * MIB);
    }
    // The largest draw has to land high up, which rules out a function that stays near the minimum
    // and still meets the bounds above.
    EXPECT_GT(virt_base_from_seed(0xffffffffull << 32), 0x30000000u);
}

// ---- the step as efi_stub_entry runs it ----

constexpr uint64_t TEST_BP = 0x90000;

// What a run leaves for the checks: the step's status, where the kernel went, and the boot
// parameters the step wrote its flags to.
struct step_run {
    efi_status status;
    placed_kernel kernel;
    boot_params* bp;
};

// Runs the placement step with the options and firmware identity given. The draw reads the
// i8254 (the fake processor has neither RDRAND nor a TSC), through the port table the step
// installs.
step_run run_placement(road_firmware& fw, const char* options, bool expect_draw) {
    auto* bp = phys_as<boot_params>(TEST_BP);
    // The loops use the same page for each case, so a KASLR_FLAG left by an earlier run would
    // otherwise be taken for this run's.
    std::memset(bp, 0, sizeof *bp);
    current_boot_params = bp;
    // Options are parsed before the step, which works from the parsed globals; the memory option
    // is found by a separate scan just below.
    EXPECT_EQ(parse_stub_options(options), EFI_SUCCESS);
    memory_option_found = find_memory_option(options);
    // The accesses must be queued before the step runs. After the read-back command come a status
    // byte and then the count, low byte first: 0x78 and 0x56 make 0x5678.
    if (expect_draw) {
        fake_port_io.expect_out(0x43, 0xc2);
        fake_port_io.expect_in(0x40, 0x00);
        fake_port_io.expect_in(0x40, 0x78);
        fake_port_io.expect_in(0x40, 0x56);
    }
    step_run run{};
    run.bp = bp;
    run.status = place_and_unpack_kernel(bp, &run.kernel);
    // An expected port access that did not happen stays pending, so this proves that the draw took
    // place when one was announced.
    EXPECT_EQ(fake_port_io.pending(), 0u);
    (void)fw;
    return run;
}

// The vendor string has to match in full, and the revision must not be above 2.0 (0x20000). When
// both hold, that check decides first: the "mem=4G" row prints the firmware message and not the
// one for the memory option.
TEST_F(PlacementTest, PhysicalRandomisationOffForOldAmiFirmwareOrAMemoryOption) {
    const std::string ami_debug =
        "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n";
    struct ami_case {
        const char* name;
        uint32_t revision;
        const char16_t* vendor;
        const char* options;
        std::string console;
        // Whether the kernel must sit at 16 MiB, the first slot, in spite of the seed that was
        // drawn.
        bool first_slot;
    } cases[] = {
        {"AMI at revision 2.0, even with a memory option", 0x20000, u"American Megatrends",
         "efi=debug mem=4G", ami_debug, true},
        {"AMI after revision 2.0", 0x20001, u"American Megatrends", "efi=debug", "", false},
        {"another vendor string", 0x20000, u"American Megatrends Inc.", "efi=debug", "", false},
        {"memory option", 0x2003c, u"Fake Firmware", "efi=debug memmap=1G!4G",
         "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n",
         true},
        {"memory option, message below the default threshold", 0x2003c, u"Fake Firmware",
         "hugepages=4", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        fake_firmware_config cfg;
        cfg.vendor = c.vendor;
        road_firmware fw(cfg);
        // Written into the finished system table before the step reads it.
        static_cast<efi_table_header*>(fw.system_table())->revision = c.revision;
        // A draw is expected in each row, also where the physical address stays fixed, because the
        // virtual base is still random.
        step_run run = run_placement(fw, c.options, true);
        ASSERT_EQ(run.status, EFI_SUCCESS) << console_utf8(fw);
        EXPECT_EQ(console_utf8(fw), c.console);
        // For the same reason the flag that tells the kernel about randomisation is set in all
        // rows.
        EXPECT_NE(run.bp->boot_header.loadflags & KASLR_FLAG, 0);
        // The fake's conventional memory offers dozens of slots from 16 MiB up: the drawn seed
        // lands elsewhere than the first.
        EXPECT_EQ(run.kernel.output == 16 * MIB, c.first_slot) << std::hex << run.kernel.output;
        EXPECT_EQ(run.kernel.virt_base % (16 * MIB), 0u);
    }
}

TEST_F(PlacementTest, NokaslrDrawsNothing) {
    road_firmware fw;
    // With no draw announced, nothing is queued in the fake ports.
    step_run run = run_placement(fw, "nokaslr", false);
    ASSERT_EQ(run.status, EFI_SUCCESS);
    EXPECT_EQ(run.kernel.output, 16 * MIB);
    // The same base as a seed of zero gives.
    EXPECT_EQ(run.kernel.virt_base, 0x1000000u);
    EXPECT_EQ(run.bp->boot_header.loadflags & KASLR_FLAG, 0);
    // The port table is left as it was: nothing needed it.
    EXPECT_EQ(port_io_table.in_byte, nullptr);
    EXPECT_TRUE(fake_port_io.log.empty());
}

TEST_F(PlacementTest, PortTableKeptWhenAlreadyInstalled) {
    road_firmware fw;
    // Answers 0 to each read, the status byte included, so a draw through it comes to an end. The
    // reads bypass fake_port_io, which is why run_placement() is told to expect none.
    auto mine = [](uint16_t) -> uint8_t { return 0; };
    port_io_table.in_byte = mine;
    port_io_table.out_byte = [](uint8_t, uint16_t) {};
    step_run run = run_placement(fw, "", false);
    ASSERT_EQ(run.status, EFI_SUCCESS);
    // The lambda must be converted to a function pointer before it can be compared with the table
    // entry.
    EXPECT_EQ(port_io_table.in_byte, static_cast<uint8_t (*)(uint16_t)>(mine));
}

// ---- protections ----

struct attribute_call {
    bool set;
    uint64_t base, length, mask;
    // Lets whole vectors be compared, which checks order, number and each field of the requests at
    // once.
    bool operator==(const attribute_call&) const = default;
};
// GoogleTest finds this by name and prints failed comparisons in hex instead of as raw bytes.
void PrintTo(const attribute_call& c, std::ostream* os) {
    *os << (c.set ? "set" : "clear") << std::hex << " [0x" << c.base << ", +0x" << c.length
        << ") mask 0x" << c.mask;
}
std::vector<attribute_call> attribute_calls;
// What the two callbacks return; a test sets them before the call it checks.
efi_status set_answer, clear_answer;

EFIAPI efi_status set_attributes64(efi_memory_attribute64*, efi_physical_addr base, uint64_t len,
                                   uint64_t mask) {
    attribute_calls.push_back({true, base, len, mask});
    return set_answer;
}
EFIAPI efi_status clear_attributes64(efi_memory_attribute64*, efi_physical_addr base, uint64_t len,
                                     uint64_t mask) {
    attribute_calls.push_back({false, base, len, mask});
    return clear_answer;
}

// A 64-bit memory attribute protocol in the firmware's memory whose calls go to attribute_calls,
// which starts empty.
using set_attributes_fn = decltype(efi_memory_attribute64::set_memory_attributes);
// The set callback can be exchanged, so that a test may answer each request differently. The get
// callback is left for the caller to fill in, as WholeImageProtection does.
efi_memory_attribute64* recorded_attribute_protocol(road_firmware& fw,
                                                    set_attributes_fn set = set_attributes64) {
    auto* p = fw.place_object<efi_memory_attribute64>();
    p->set_memory_attributes = set;
    p->clear_memory_attributes = clear_attributes64;
    attribute_calls.clear();
    return p;
}

// The range is made read-only first and then executable. The first refusal ends the work and
// becomes the result, with a warning that names the attribute, so a refused set leaves 1 request
// and a refused clear leaves 2.
TEST_F(PlacementTest, MemoryAttributeProtocolMakesTheRangeReadOnlyAndExecutable) {
    const std::string set_warning = "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n";
    const std::string clear_warning =
        "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n";
    struct protect_case {
        bool is_64bit;
        efi_status set, clear;
        efi_status expected;
        // How many of the two expected requests are made, counted from the front.
        size_t calls;
        std::string console;
        // The range asked for, and what the firmware is asked to change: page-rounded outwards.
        uint64_t start = 0x1000800, size = 0x1000;
        // Start 0x1000800 rounds down to 0x1000000 and end 0x1001800 rounds up to 0x1002000, which
        // makes the length 0x2000.
        uint64_t base = 0x1000000, length = 0x2000;
    } cases[] = {
        {true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 2, ""},
        {true, EFI_UNSUPPORTED, EFI_SUCCESS, EFI_UNSUPPORTED, 1, set_warning},
        {true, EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, 2, clear_warning},
        {false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 2, ""},
        {false, EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, 2, clear_warning},
        // A slot ending in the last page: rounded up to 2^64 exactly, not short of it.
        {true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 2, "", below_top(0x2000), 0x1800,
         below_top(0x2000), 0x2000},
        {false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 2, "", below_top(0x2000), 0x1800,
         below_top(0x2000), 0x2000},
        // A size reaching past 2^64 stops at the top instead of naming memory from address 0.
        {true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 2, "", below_top(0x2000), 0x3000,
         below_top(0x2000), 0x2000},
        // An empty range asks nothing, on a page boundary or off it (firmware may refuse a
        // length of 0, which would fail the boot).
        {true, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_SUCCESS, 0, "", 0x1099000, 0},
        {false, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_SUCCESS, 0, "", 0x1099800, 0},
    };
    for (const auto& c : cases) {
        reset_stub_state();
        road_firmware fw(firmware_of_width(c.is_64bit));
        attribute_calls.clear();
        set_answer = c.set;
        clear_answer = c.clear;
        if (c.is_64bit) {
            memory_attribute_protocol = recorded_attribute_protocol(fw);
        } else {
            // 32-bit firmware receives each 64-bit value as two words, low first.
            auto* p = fw.place_object<efi_memory_attribute32>();
            // Builds the set or the clear callback. w[0] is the protocol pointer, so the base
            // starts at w[1], the length at w[3] and the mask at w[5].
            auto record = [](bool set) {
                return [set](const uint32_t* w) -> uint32_t {
                    attribute_calls.push_back({set, uint64_t(w[2]) << 32 | w[1],
                                               uint64_t(w[4]) << 32 | w[3],
                                               uint64_t(w[6]) << 32 | w[5]});
                    efi_status s = set ? set_answer : clear_answer;
                    // A 32-bit status has its error flag in bit 31 instead of bit 63. Joining the
                    // halves moves it: 0x800000000000000f becomes 0x8000000f, and success stays 0.
                    return uint32_t(s) | uint32_t(s >> 32);
                };
            };
            p->set_memory_attributes = fw.add_fn32(record(true));
            p->clear_memory_attributes = fw.add_fn32(record(false));
            memory_attribute_protocol = p;
        }
        SCOPED_TRACE(testing::Message() << std::hex << "range 0x" << c.start << " +0x" << c.size);
        EXPECT_EQ(set_kernel_range_protection(c.start, c.size), c.expected);
        const attribute_call expected[] = {{true, c.base, c.length, EFI_MEMORY_RO},
                                           {false, c.base, c.length, EFI_MEMORY_XP}};
        // Compares with the first c.calls entries; for an empty range that is an empty list.
        EXPECT_EQ(attribute_calls, std::vector<attribute_call>(expected, expected + c.calls));
        EXPECT_EQ(console_utf8(fw), c.console);
    }
}

uint64_t image_attributes;
efi_status get_answer;
EFIAPI efi_status get_attributes64(efi_memory_attribute64*, efi_physical_addr, uint64_t,
                                   uint64_t* attributes) {
    *attributes = image_attributes;
    return get_answer;
}

// The attributes read back decide the second request: if the image is no-execute the code is made
// executable, otherwise the part after the code is made no-execute. If they cannot be read,
// nothing is changed and a warning is printed.
TEST_F(PlacementTest, WholeImageProtection) {
    struct image_case {
        const char* name;
        efi_status get;
        uint64_t attributes;
        // For the sizes used below, code end 0x402800 rounds up to 0x403000 and image end 0x404800
        // to 0x405000, which leaves 0x2000 for the rest.
        std::vector<attribute_call> calls;
        std::string console;
    } cases[] = {
        {"image mapped no-execute: code made executable", EFI_SUCCESS, EFI_MEMORY_XP,
         {{true, 0x400000, 0x3000, EFI_MEMORY_RO}, {false, 0x400000, 0x3000, EFI_MEMORY_XP}}, ""},
        {"image executable: the rest made no-execute", EFI_SUCCESS, 0,
         {{true, 0x400000, 0x3000, EFI_MEMORY_RO}, {true, 0x403000, 0x2000, EFI_MEMORY_XP}}, ""},
        {"attributes unreadable", EFI_UNSUPPORTED, 0, {},
         "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x400000\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        road_firmware fw;
        auto* p = recorded_attribute_protocol(fw);
        p->get_memory_attributes = get_attributes64;
        // Here the protocol is offered through the firmware's protocol database, not by setting
        // memory_attribute_protocol as the range tests do.
        fw.install_protocol(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, uint64_t(uintptr_t(p)));
        set_answer = clear_answer = EFI_SUCCESS;
        get_answer = c.get;
        image_attributes = c.attributes;
        // Image [0x400000, 0x404800) with 0x2800 bytes of code: both rounded to whole pages.
        protect_image_region(0x400000, 0x4800, 0x2800);
        EXPECT_EQ(attribute_calls, c.calls);
        EXPECT_EQ(console_utf8(fw), c.console);
    }
}

// The firmware's memory space as the DXE services report it.
std::vector<efi_gcd_memory_space_descriptor> gcd_map;
// Each entry is the base, the length and the new attributes of one request.
std::vector<std::array<uint64_t, 3>> space_changes;
efi_status space_answer;

// Lookups made in the current case; it must go back to 0 for each one, or the limit of 64 would
// add up over the table.
int gcd_lookups;

// Returns the first descriptor that holds the address. One of length 0 holds no address, so it is
// matched by its base alone; that is how a case can hand the walk a descriptor that takes it no
// further.
EFIAPI efi_status gcd_descriptor(efi_physical_addr address, efi_gcd_memory_space_descriptor* d) {
    // A walk that does not advance would ask for ever: stop it here and say so.
    if (++gcd_lookups > 64) {
        ADD_FAILURE() << "memory space walk does not end";
        return EFI_NOT_FOUND;
    }
    // Offsets from the base, so that a descriptor at the top of the address space (or one that
    // claims memory past it) holds its addresses up to the last.
    for (const auto& g : gcd_map)
        if ((address >= g.base_address && address - g.base_address < g.length) ||
            (g.length == 0 && address == g.base_address)) {
            *d = g;
            return EFI_SUCCESS;
        }
    // A gap in the map, which ends the walk.
    return EFI_NOT_FOUND;
}
EFIAPI efi_status gcd_set_attributes(efi_physical_addr base, uint64_t len, uint64_t attributes) {
    space_changes.push_back({base, len, attributes});
    return space_answer;
}

// Without the attribute protocol the range is walked descriptor by descriptor through the DXE
// services. Those of system memory (2) or more reliable memory (5) that carry a protection are set
// to plain write-back, which drops it; device memory and unprotected memory are left alone.
TEST_F(PlacementTest, DxeServicesOnlyTakeProtectionsAway) {
    const efi_gcd_memory_space_descriptor system_ro = {0x1000000, 0x800000, 0, EFI_MEMORY_RO, 2, nullptr, nullptr};
    const efi_gcd_memory_space_descriptor mmio_xp = {0x1800000, 0x100000, 0, EFI_MEMORY_XP, 3, nullptr, nullptr};
    const efi_gcd_memory_space_descriptor plain = {0x1900000, 0x100000, 0, EFI_MEMORY_WB, 2, nullptr, nullptr};
    const efi_gcd_memory_space_descriptor reliable_xp = {0x1a00000, 0x1000000, 0, EFI_MEMORY_XP, 5, nullptr, nullptr};
    struct dxe_case {
        const char* name;
        std::vector<efi_gcd_memory_space_descriptor> map;
        efi_status answer;
        std::vector<std::array<uint64_t, 3>> changes;
        std::string console;
        // The end 0x2600800 rounds up to 0x2601000. The last descriptor starts at 0x1a00000, so
        // only 0xc01000 bytes of it are changed.
        uint64_t start = 0x1000000, size = 0x1600800;  // the range asked for
    } cases[] = {
        {"system and more-reliable memory, clipped to the range",
         {system_ro, mmio_xp, plain, reliable_xp}, EFI_SUCCESS,
         {{0x1000000, 0x800000, EFI_MEMORY_WB}, {0x1a00000, 0xc01000, EFI_MEMORY_WB}}, ""},
        {"the walk ends where the firmware has no descriptor", {system_ro}, EFI_SUCCESS,
         {{0x1000000, 0x800000, EFI_MEMORY_WB}}, ""},
        // Protected system memory right after the range is none of its business: the walk ends
        // with the descriptor that holds the range's last byte, and asks nothing about the next.
        {"a range ending at a descriptor's last byte stops there",
         {system_ro, {0x1800000, 0x100000, 0, EFI_MEMORY_RO, 2, nullptr, nullptr}}, EFI_SUCCESS,
         {{0x1000000, 0x800000, EFI_MEMORY_WB}}, "", 0x1000000, 0x800000},
        {"a descriptor that does not advance ends the walk",
         {{0x1000000, 0, 0, EFI_MEMORY_RO, 2, nullptr, nullptr}}, EFI_SUCCESS, {}, ""},
        {"a refusal is only a warning",
         {system_ro, mmio_xp, plain, reliable_xp}, EFI_ACCESS_DENIED,
         {{0x1000000, 0x800000, EFI_MEMORY_WB}},
         "EFI stub: WARNING: Unable to unprotect memory range [01000000,01800000]: "
         "800000000000000f\r\n"},
        {"a slot ending exactly at 2^64 is unprotected up to the top",
         {{below_top(2 * MIB), 2 * MIB, 0, EFI_MEMORY_RO, 2, nullptr, nullptr}}, EFI_SUCCESS,
         {{below_top(2 * MIB), 2 * MIB, EFI_MEMORY_WB}}, "", below_top(2 * MIB), 2 * MIB},
        {"a range rounded up to 2^64: each descriptor is changed only within itself",
         {{below_top(0x2000), 0x1000, 0, EFI_MEMORY_RO, 2, nullptr, nullptr},
          {below_top(0x1000), 0x1000, 0, EFI_MEMORY_XP, 5, nullptr, nullptr}},
         EFI_SUCCESS,
         {{below_top(0x2000), 0x1000, EFI_MEMORY_WB}, {below_top(0x1000), 0x1000, EFI_MEMORY_WB}},
         "", below_top(0x2000), 0x1800},
        {"a descriptor that claims memory past 2^64 ends at the top",
         {{below_top(0x1000), 0x10000, 0, EFI_MEMORY_RO, 2, nullptr, nullptr}}, EFI_SUCCESS,
         {{below_top(0x1000), 0x1000, EFI_MEMORY_WB}}, "", below_top(0x1000), 0x1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        road_firmware fw;
        auto* dxe = fw.place_object<efi_dxe_services64>();
        dxe->get_memory_space_descriptor = gcd_descriptor;
        dxe->set_memory_space_attributes = gcd_set_attributes;
        // memory_attribute_protocol is not set in this test, which is what sends the request down
        // this road.
        dxe_services_table = dxe;
        gcd_map = c.map;
        gcd_lookups = 0;
        space_changes.clear();
        space_answer = c.answer;
        // Success in all rows, even for a refusal, in contrast to the attribute protocol. The
        // refused row also shows that the walk stops there: the later protected descriptor is not
        // requested.
        EXPECT_EQ(set_kernel_range_protection(c.start, c.size), EFI_SUCCESS);
        EXPECT_EQ(space_changes, c.changes);
        EXPECT_EQ(console_utf8(fw), c.console);
    }
}

// Firmware that offers neither interface gives the step nothing to do, and that must not fail the
// boot.
TEST_F(PlacementTest, WithoutProtocolOrDxeServicesNothingIsAsked) {
    road_firmware fw;
    EXPECT_EQ(set_kernel_range_protection(0x1000000, 0x200000), EFI_SUCCESS);
    EXPECT_TRUE(fw.calls.empty());
}

// The step protects two parts of the unpacked kernel in turn: its code, then its start-up code.
// A refusal of either fails the step with the firmware's status and keeps the reservation.
std::vector<efi_status> set_answers;  // one per SetMemoryAttributes call, then success
// Picks the answer by the number of requests already recorded. A part that succeeded leaves two, a
// set and a clear, so the first set sees 0 / 2 = 0 and the second 2 / 2 = 1. This works only while
// the clear callback records into the same list.
EFIAPI efi_status set_attributes_in_turn(efi_memory_attribute64*, efi_physical_addr base,
                                         uint64_t len, uint64_t mask) {
    const efi_status answer =
        attribute_calls.size() / 2 < set_answers.size() ? set_answers[attribute_calls.size() / 2]
                                                        : EFI_SUCCESS;
    attribute_calls.push_back({true, base, len, mask});
    return answer;
}

// The kernel's slot is still reserved as loader code.
bool kernel_slot_reserved(road_firmware& fw, const step_run& run) {
    bool reserved = false;
    // Looks for an allocation that starts at the kernel's address and has the loader code type;
    // one that was freed would no longer be listed.
    for (const auto& r : fw.live_allocations())
        reserved |= r.base == run.kernel.output && r.type == EFI_LOADER_CODE;
    return reserved;
}

TEST_F(PlacementTest, KernelCodeThenStartUpCodeAreProtected) {
    // These two repeat the rounding independently of the code under test: down for a start, up for
    // an end.
    auto page_down = [](uint64_t v) { return v & ~uint64_t(0xfff); };
    auto page_up = [](uint64_t v) { return (v + 0xfff) & ~uint64_t(0xfff); };
    struct region_case {
        const char* name;
        std::vector<efi_status> answers;
        efi_status status;
        // A refusal at the start-up code comes after both requests for the kernel code, hence 3.
        size_t calls;
    } cases[] = {
        {"firmware agrees to both", {}, EFI_SUCCESS, 4},
        {"start-up code refused", {EFI_SUCCESS, EFI_ACCESS_DENIED}, EFI_ACCESS_DENIED, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stub_state();
        road_firmware fw;
        // Must be in place before the step runs, since the step makes its requests while placing
        // the kernel.
        memory_attribute_protocol = recorded_attribute_protocol(fw, set_attributes_in_turn);
        set_answers = c.answers;
        clear_answer = EFI_SUCCESS;
        step_run run = run_placement(fw, "nokaslr", false);
        EXPECT_EQ(run.status, c.status);
        const uint64_t code = run.kernel.output;
        // The start-up code lies inside the same reservation, at a fixed offset from the kernel's
        // base.
        const uint64_t init = run.kernel.output + kernel_init_code_offset;
        const attribute_call expected[] = {
            {true, page_down(code), page_up(code + kernel_code_size) - page_down(code),
             EFI_MEMORY_RO},
            {false, page_down(code), page_up(code + kernel_code_size) - page_down(code),
             EFI_MEMORY_XP},
            {true, page_down(init), page_up(init + kernel_init_code_size) - page_down(init),
             EFI_MEMORY_RO},
            {false, page_down(init), page_up(init + kernel_init_code_size) - page_down(init),
             EFI_MEMORY_XP},
        };
        EXPECT_EQ(attribute_calls, std::vector<attribute_call>(expected, expected + c.calls));
        // Holds after a refusal too: the step returns the error without freeing the slot.
        EXPECT_TRUE(kernel_slot_reserved(fw, run));
    }
}

TEST_F(PlacementTest, RefusedProtectionFailsTheStepAndKeepsTheReservation) {
    road_firmware fw;
    memory_attribute_protocol = recorded_attribute_protocol(fw);
    set_answer = EFI_UNSUPPORTED;
    clear_answer = EFI_SUCCESS;
    step_run run = run_placement(fw, "nokaslr", false);
    EXPECT_EQ(run.status, EFI_UNSUPPORTED);
    EXPECT_TRUE(kernel_slot_reserved(fw, run));
    // The first refusal ends the step: no clear request follows, and the start-up code is not
    // reached.
    ASSERT_EQ(attribute_calls.size(), 1u);
    EXPECT_EQ(attribute_calls[0].base, run.kernel.output);
    // Equal without rounding, which needs a kernel code size in whole pages.
    EXPECT_EQ(attribute_calls[0].length, kernel_code_size);
}

}  // namespace

namespace {

// 32-bit firmware cannot reach memory above 4 GiB: the step's ceiling keeps the kernel below it
// there, while 64-bit firmware may place it higher.
TEST_F(PlacementTest, KernelStaysBelow4GiBOn32BitFirmware) {
    // The same memory map is used for both widths, so a difference in status can come only from
    // the firmware's width.
    struct width_case {
        bool is_64bit;
        efi_status status;
    } cases[] = {{true, EFI_SUCCESS}, {false, EFI_OUT_OF_RESOURCES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.is_64bit ? "64-bit" : "32-bit");
        reset_stub_state();
        fake_firmware_config cfg = firmware_of_width(c.is_64bit);
        // Below 16 MiB nothing fits the kernel; the only room for it starts at 4 GiB.
        cfg.conventional = {{0x1000, 0x9f000}, {0x100000, 0xf00000}, {4 * GIB, 64 * MIB}};
        road_firmware fw(cfg);
        // Without randomisation the first slot is taken, which makes the address for 64-bit
        // firmware exact: 4 GiB, the start of the one region that is large enough.
        step_run run = run_placement(fw, "nokaslr", false);
        EXPECT_EQ(run.status, c.status);
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(run.kernel.output, 4 * GIB);
        }
    }
}

}  // namespace
