// The random-seed table: fresh bytes, the "RandomSeed" variable and a loader's earlier table.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/random_seed.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"

namespace {

// Drives install_random_seed with a fake RNG, a fake variable store and an optional earlier table,
// then checks which configuration table is left. A new seed is the concatenation of 32 fresh
// bytes, the "RandomSeed" variable and the earlier table's bytes, in that order, without the
// sources that are missing, failing or too large. When no new seed can be gathered or allocated,
// the earlier table stays registered. Each source has its own fill byte, so the seed's contents
// show where each part came from. The last test covers rng_get_bytes, which fills a caller's
// buffer directly.
constexpr efi_status RNG_ABSENT = ~uint64_t(0); // marker: no RNG protocol

// A row without a seed also expects earlier_freed to be false: a table that stays registered must
// keep its bytes and its memory.
struct seed_case {
    const char *name;
    efi_status raw_status;     // RNG_ABSENT: no protocol
    efi_status default_status;
    size_t variable_bytes;     // 0: no variable
    std::optional<uint32_t> earlier_bytes;
    efi_status delete_status;
    // Expected
    std::optional<std::vector<uint8_t>> seed; // nullopt: the earlier table (or none) stays
    std::vector<bool> rng_calls;              // raw?, per GetRNG
    bool variable_left;
    bool earlier_freed;
    const char *console;
};

std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }
// Taking a by value lets a chain of fresh, variable and earlier bytes build up in a copy without
// changing the operands.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// True when addr lies anywhere inside a live allocation, not just at its start. Ranges are counted
// in whole pages and their end is exclusive.
bool is_live(const fake_firmware &fw, uint64_t addr)
{
    for (const auto &r : fw.live_allocations())
        if (addr >= r.base && addr < r.base + r.pages * EFI_PAGE_SIZE)
            return true;
    return false;
}

// DEFAULT must stay the bitwise complement of RAW: the fake answers a default-algorithm request
// with fill ^ 0xff, so 0xa5 becomes 0x5a.
constexpr uint8_t RAW = 0xa5, DEFAULT = 0x5a, VAR = 0x77, OLD = 0x33;
const char *const FAILED = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const char *const RETAINING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

TEST(InstallRandomSeed, Sources)
{
    // Declared before the table because a row keeps its c_str() pointer, which must stay valid
    // through the loop.
    const std::string failed_retaining = std::string(FAILED) + RETAINING;
    // The row with all three sources yields 32 + 64 + 16 = 112 bytes. EFI_UNSUPPORTED for raw
    // bytes leads to a second request, EFI_DEVICE_ERROR does not. An earlier table of 512 bytes is
    // carried over, then wiped and freed; one of 513 loses its registration but keeps its bytes
    // and memory. A variable that cannot be deleted stays and adds nothing to the seed.
    const seed_case cases[] = {
        {"raw bytes only", EFI_SUCCESS, EFI_SUCCESS, 0, {}, EFI_SUCCESS, bytes(32, RAW), {true},
         false, false, ""},
        {"raw unsupported: default algorithm", EFI_UNSUPPORTED, EFI_SUCCESS, 0, {}, EFI_SUCCESS,
         bytes(32, DEFAULT), {true, false}, false, false, ""},
        {"raw fails otherwise: no second call", EFI_DEVICE_ERROR, EFI_SUCCESS, 0, {},
         EFI_SUCCESS, std::nullopt, {true}, false, false, FAILED},
        {"fresh, variable and earlier table", EFI_SUCCESS, EFI_SUCCESS, 64, 16u, EFI_SUCCESS,
         bytes(32, RAW) + bytes(64, VAR) + bytes(16, OLD), {true}, false, true, ""},
        {"variable only", RNG_ABSENT, 0, 32, {}, EFI_SUCCESS, bytes(32, VAR), {}, false, false,
         ""},
        {"earlier table of 513 bytes is replaced, not carried", EFI_SUCCESS, EFI_SUCCESS, 0,
         513u, EFI_SUCCESS, bytes(32, RAW), {true}, false, false, ""},
        {"earlier table of 512 bytes is carried", EFI_SUCCESS, EFI_SUCCESS, 0, 512u, EFI_SUCCESS,
         bytes(32, RAW) + bytes(512, OLD), {true}, false, true, ""},
        {"RNG failing, earlier table kept", EFI_DEVICE_ERROR, EFI_SUCCESS, 0, 16u, EFI_SUCCESS,
         std::nullopt, {true}, false, false, failed_retaining.c_str()},
        {"variable not deletable: left out", EFI_SUCCESS, EFI_SUCCESS, 64, {}, EFI_ACCESS_DENIED,
         bytes(32, RAW), {true}, true, false, ""},
        {"variable not deletable, no RNG", RNG_ABSENT, 0, 8, {}, EFI_ACCESS_DENIED, std::nullopt,
         {}, true, false, FAILED},
        {"nothing at all", RNG_ABSENT, 0, 0, {}, EFI_SUCCESS, std::nullopt, {}, false, false, ""},
    };
    for (const auto &c : cases) {
        fake_firmware fw;
        fake_rng rng;
        rng.fill = RAW;
        rng.raw_status = c.raw_status;
        rng.default_status = c.default_status;
        if (c.raw_status != RNG_ABSENT)
            fw.install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, interface_of(rng));
        if (c.variable_bytes)
            fw.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, 7, bytes(c.variable_bytes, VAR));
        uint64_t earlier = 0;
        if (c.earlier_bytes) {
            // The extra 4 bytes hold seed_size, which precedes the seed. A pool allocation lets
            // the code under test free the table and is_live notice it.
            ASSERT_EQ(fw.allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 4 + *c.earlier_bytes, &earlier),
                      EFI_SUCCESS);
            auto *t = phys_as<random_seed_table>(earlier);
            t->seed_size = *c.earlier_bytes;
            std::memset(t->seed, OLD, *c.earlier_bytes);
            fw.add_config_table(RANDOM_SEED_TABLE_GUID, earlier);
        }
        // The code under test deletes the variable through SetVariable; this makes that one call
        // fail, with the variable already in place.
        if (c.delete_status != EFI_SUCCESS) {
            fw.fail_next("SetVariable", c.delete_status);
        }

        install_random_seed();

        std::optional<uint64_t> table = fw.config_table(RANDOM_SEED_TABLE_GUID);
        if (c.seed) {
            // A new address is required, since finding the earlier table again would mean that
            // nothing was installed. The assertion also guards the dereference below.
            ASSERT_TRUE(table && *table != earlier) << c.name;
            auto *t = phys_as<random_seed_table>(*table);
            EXPECT_EQ(std::vector<uint8_t>(t->seed, t->seed + t->seed_size), *c.seed) << c.name;
        } else if (c.earlier_bytes) {
            EXPECT_EQ(table, std::optional<uint64_t>(earlier)) << c.name;
        } else {
            EXPECT_FALSE(table) << c.name;
        }
        // Comparing the whole list checks both the number and the order of requests: {true, false}
        // is raw, then default.
        EXPECT_EQ(rng.raw_calls, c.rng_calls) << c.name;
        EXPECT_EQ(fw.variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID) != nullptr, c.variable_left)
            << c.name;
        if (c.earlier_bytes) {
            EXPECT_EQ(!is_live(fw, earlier), c.earlier_freed) << c.name;
            // The table is read even after it was freed, which relies on simulated memory staying
            // readable. The first and last bytes stand for the whole seed; OLD is nonzero, so an
            // untouched table cannot look wiped.
            auto *t = phys_as<random_seed_table>(earlier);
            const bool zeroed = t->seed[0] == 0 && t->seed[*c.earlier_bytes - 1] == 0;
            EXPECT_EQ(zeroed, c.earlier_freed) << c.name << ": carried seed bytes are wiped";
        }
        EXPECT_EQ(console_ascii(fw), c.console) << c.name;
        // Only the new table (when installed) stays allocated besides the earlier one.
        size_t expected_live = (c.seed ? 1 : 0) + (c.earlier_bytes && !c.earlier_freed ? 1 : 0);
        EXPECT_EQ(fw.live_allocations().size(), expected_live) << c.name;
    }
}

TEST(InstallRandomSeed, AllocationFailureKeepsTheEarlierTable)
{
    fake_firmware fw;
    fake_rng rng;
    fw.install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, interface_of(rng));
    uint64_t earlier = 0;
    // At 600 bytes the table is over the limit for carrying, yet it must stay when there is no
    // memory for a new one. It is allocated before the failure is armed, which leaves that failure
    // for the call under test.
    ASSERT_EQ(fw.allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 4 + 600, &earlier), EFI_SUCCESS);
    phys_as<random_seed_table>(earlier)->seed_size = 600;
    fw.add_config_table(RANDOM_SEED_TABLE_GUID, earlier);
    fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(install_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_ascii(fw), std::string("EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n") + RETAINING);
    EXPECT_EQ(fw.config_table(RANDOM_SEED_TABLE_GUID), std::optional<uint64_t>(earlier));
}

TEST(InstallRandomSeed, InstallFailureWipesTheNewTable)
{
    fake_firmware fw;
    fake_rng rng;
    fw.install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, interface_of(rng));
    // Registration comes after the new table has been allocated, so a failure here must release it
    // again; the empty allocation list below checks that.
    fw.fail_next("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_ascii(fw), FAILED);
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_FALSE(fw.config_table(RANDOM_SEED_TABLE_GUID));
}

// A firmware whose "RandomSeed" is too large to count in the table's 32-bit size.
int huge_variable_reads = 0;
// Answers the size query with 0xfffffff0. Adding the 32 fresh bytes gives 0x100000010, which would
// wrap to 16 in a 32-bit size. The services table takes a plain function pointer, so the calls are
// counted in a global.
EFIAPI efi_status huge_get_variable(const efi_char16 *, const efi_guid *, uint32_t *,
                                    uint64_t *size, void *data)
{
    huge_variable_reads++;
    if (data)
        ADD_FAILURE() << "the variable is read into a buffer";
    *size = 0xfffffff0;
    return EFI_BUFFER_TOO_SMALL;
}

TEST(InstallRandomSeed, VariableTooLargeForTheTableIsLeftAlone)
{
    fake_firmware fw;
    fake_rng rng;
    fw.install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, interface_of(rng));
    // This patches the services table of the current fake firmware, so fw must exist by now.
    efi_st64()->runtime_services->get_variable = huge_get_variable;
    // The counter outlives the test, so a repeated run needs it cleared.
    huge_variable_reads = 0;
    EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(huge_variable_reads, 1) << "only the size query";
    auto table = fw.config_table(RANDOM_SEED_TABLE_GUID);
    ASSERT_TRUE(table);
    EXPECT_EQ(phys_as<random_seed_table>(*table)->seed_size, 32u);
}

TEST(RngGetBytes, WithoutProtocolBufferIsUntouched)
{
    fake_firmware fw;
    uint8_t buf[8];
    std::memset(buf, 0xcc, sizeof buf);
    EXPECT_EQ(rng_get_bytes(sizeof buf, buf), EFI_NOT_FOUND);
    EXPECT_EQ(buf[0], 0xcc);
    EXPECT_EQ(buf[7], 0xcc);

    fake_rng rng;
    // Installing the protocol midway shows that the earlier EFI_NOT_FOUND is not remembered.
    fw.install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, interface_of(rng));
    EXPECT_EQ(rng_get_bytes(sizeof buf, buf), EFI_SUCCESS);
    // A single false entry means no raw request was made, unlike install_random_seed, which asks
    // for raw bytes first.
    EXPECT_EQ(rng.raw_calls, std::vector<bool>{false}) << "the firmware's default algorithm";
    EXPECT_EQ(buf[7], uint8_t(rng.fill ^ 0xff));
}

} // namespace
