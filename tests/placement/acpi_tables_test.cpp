// Firmware tables: the RSDP from boot_params, the EFI configuration table (64- and 32-bit
// layouts, the handed-over table of a previous kernel) and the BIOS areas; the SRAT's memory
// that is not hot-pluggable, reached through the RSDT or XSDT.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/acpi_tables.h"
#include "arch/x86/boot/compressed/efi_tables.h"
#include "arch/x86/boot/compressed/kaslr.h"
#include "arch/x86/boot/compressed/slot_areas.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/sim_memory.h"
#include "tests/placement/placement_test_support.h"

namespace {

// Builds firmware tables byte by byte in simulated physical memory, then checks what
// find_rsdp_address and collect_immovable_regions make of them and what they print. The put_
// helpers cover the chain from RSDP through RSDT or XSDT to SRAT, and the EFI system and
// configuration tables. Most tests loop over cases that change a fresh fixture, run the lookup and
// compare result and console text. The last test follows the collected regions into the choice of
// the kernel's location.
std::string warning(const char* message) { return std::string("\n\n") + message + "\n\n"; }
std::string fatal(const char* message) {
    return std::string("\n\n") + message + "\n\n -- System halted";
}

template <typename T>
void put(uint64_t address, T value) {
    sim_memory_write(address, &value, sizeof value);
}

// Adds bytes modulo 256. An ACPI checksum is right when the covered bytes, checksum included, add
// up to 0.
uint8_t sum(uint64_t address, unsigned length) {
    uint8_t s = 0;
    for (unsigned i = 0; i < length; i++) s = static_cast<uint8_t>(s + *phys_as<uint8_t>(address + i));
    return s;
}

// The defaults describe a valid revision 2 pointer without root tables, so a case names just the
// fields it varies.
struct rsdp_spec {
    uint8_t revision = 2;
    uint32_t rsdt = 0;
    uint64_t xsdt = 0;
    bool good_sum20 = true;
    bool good_sum36 = true;
    const char* signature = "RSD PTR ";
};

void put_rsdp(uint64_t at, const rsdp_spec& r) {
    sim_memory_write(at, r.signature, 8);
    put<uint8_t>(at + 15, r.revision);
    put<uint32_t>(at + 16, r.rsdt);
    put<uint32_t>(at + 20, 36);
    put<uint64_t>(at + 24, r.xsdt);
    // Both checksum bytes are cleared first because the sums below run over them; an old value
    // would be counted in.
    put<uint8_t>(at + 8, 0);
    put<uint8_t>(at + 32, 0);
    // The 20-byte sum has to be settled first, since byte 8 also lies in the 36-byte range. If the
    // first 20 bytes add up to 0x37, byte 8 becomes 0xc9 and the total wraps to 0; a bad sum ends
    // at 1 instead. The 36-byte sum is then made right or wrong independently of it.
    put<uint8_t>(at + 8, static_cast<uint8_t>(-sum(at, 20) + (r.good_sum20 ? 0 : 1)));
    put<uint8_t>(at + 32, static_cast<uint8_t>(-sum(at, 36) + (r.good_sum36 ? 0 : 1)));
}

// An ACPI table: header (signature, length) and body.
void put_table(uint64_t at, const char* signature, const std::vector<uint8_t>& body) {
    sim_memory_write(at, signature, 4);
    // The length counts the 36-byte header too. Header bytes 8 to 35, the checksum among them, are
    // not written.
    put<uint32_t>(at + 4, static_cast<uint32_t>(36 + body.size()));
    // The FACP table has no body, and an empty vector's data() may be null.
    if (!body.empty()) sim_memory_write(at + 36, body.data(), body.size());
}

template <typename Entry>
void put_root(uint64_t at, const char* signature, const std::vector<Entry>& entries) {
    // Entry must match the root's kind: uint32_t for an RSDT, uint64_t for an XSDT. The code under
    // test derives the number of entries from the table length.
    std::vector<uint8_t> body(entries.size() * sizeof(Entry));
    std::memcpy(body.data(), entries.data(), body.size());
    put_table(at, signature, body);
}

struct affinity {
    uint64_t base, length;
    uint32_t flags = 0x1;  // enabled, not hot-pluggable
};

std::vector<uint8_t> memory_affinity(const affinity& a) {
    std::vector<uint8_t> s(40, 0);
    // Type 1 with length 40 is SRAT memory affinity. The base goes at byte 8, the length at 16 and
    // the flags at 28, where bit 0 means enabled and bit 1 hot-pluggable.
    s[0] = 1;
    s[1] = 40;
    std::memcpy(&s[8], &a.base, 8);
    std::memcpy(&s[16], &a.length, 8);
    std::memcpy(&s[28], &a.flags, 4);
    return s;
}

// SRAT: 12 more fixed bytes after the header, then the subtables.
void put_srat(uint64_t at, const std::vector<std::vector<uint8_t>>& subtables) {
    std::vector<uint8_t> body(12, 0);
    for (const auto& s : subtables) body.insert(body.end(), s.begin(), s.end());
    put_table(at, "SRAT", body);
}

// The first address of the upper BIOS area, and so the first candidate of that scan.
constexpr uint64_t BIOS_RSDP = 0xe0000;
constexpr uint64_t RSDT = 0x7000000, XSDT = 0x7001000, OTHER_TABLE = 0x7002000;
// The XSDT's SRAT comes last among the ACPI tables because it grows: 2053 subtables of 40 bytes
// end near 0x7018100, still well below SYSTEM_TABLE.
constexpr uint64_t SRAT_OF_RSDT = 0x7003000, SRAT_OF_XSDT = 0x7004000;
constexpr uint64_t SYSTEM_TABLE = 0x7100000, CONFIG_TABLE = 0x7101000, HANDED_OVER = 0x7102000;

using FindRsdpTest = PlacementTest;

// The BIOS data area keeps the EBDA's real-mode segment at 0x40e; the address is the segment times
// 16, so 0x9fc0 means 0x9fc00.
void put_ebda_segment(uint16_t segment) { put<uint16_t>(0x40e, segment); }

// A configuration table of the given word size: {GUID, vendor table} entries.
void put_config_table(uint64_t at, bool is64, const std::vector<std::pair<efi_guid, uint64_t>>& entries) {
    // A 16-byte GUID followed by a pointer of 8 or 4 bytes, with no padding in the 32-bit layout.
    const uint64_t size = is64 ? 24 : 20;
    for (size_t i = 0; i < entries.size(); i++) {
        sim_memory_write(at + i * size, entries[i].first.bytes, 16);
        if (is64)
            put<uint64_t>(at + i * size + 16, entries[i].second);
        else
            put<uint32_t>(at + i * size + 16, static_cast<uint32_t>(entries[i].second));
    }
}

void put_efi_firmware(boot_params* bp, bool is64, uint64_t tables, uint32_t count) {
    // The signature decides how the system table is read. The entry count and the table pointer
    // sit at 0x68 and 0x70 in the 64-bit layout, at 0x40 and 0x44 in the 32-bit one.
    bp->firmware_info.loader_signature = is64 ? FIRMWARE_SIGNATURE_EL64 : FIRMWARE_SIGNATURE_EL32;
    bp->firmware_info.system_table_low = static_cast<uint32_t>(SYSTEM_TABLE);
    if (is64) {
        put<uint64_t>(SYSTEM_TABLE + 0x68, 0xdead00000000ull | count);  // only the low half counts
        put<uint64_t>(SYSTEM_TABLE + 0x70, tables);
    } else {
        put<uint32_t>(SYSTEM_TABLE + 0x40, count);
        put<uint32_t>(SYSTEM_TABLE + 0x44, static_cast<uint32_t>(tables));
    }
}

const efi_guid OTHER_GUID = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

TEST_F(FindRsdpTest, FindsTheRootPointerInEachSource) {
    struct {
        const char* name;
        std::function<void(FindRsdpTest&)> setup;
        uint64_t expected;
        std::string console;
    } cases[] = {
        {"the loader's own value", [](FindRsdpTest& t) { t.bp->rsdp_address = 0x12345; }, 0x12345,
         ""},
        {"BIOS: the EBDA before the upper BIOS area",
         [](FindRsdpTest&) {
             // The EBDA starts at 0x9fc00, so this pointer is 0x40 bytes in. The valid one at
             // 0xe0010 must lose to it.
             put_ebda_segment(0x9fc0);
             put_rsdp(0x9fc40, {});
             put_rsdp(0xe0010, {});
         },
         0x9fc40, MSG_NO_EFI},
        {"BIOS: the upper area when the EBDA has none",
         [](FindRsdpTest&) {
             put_ebda_segment(0x9fc0);
             put_rsdp(0xf5a30, {});
         },
         0xf5a30, MSG_NO_EFI},
        {"BIOS: an EBDA segment of 0x40 is not scanned",
         [](FindRsdpTest&) {
             // Segment 0x40 would start a scan at 0x400 and meet the valid pointer at 0x410, so
             // the expected 0 shows that no such scan took place.
             put_ebda_segment(0x40);
             put_rsdp(0x410, {});
         },
         0, MSG_NO_EFI},
        {"BIOS: revision 0 needs only the 20-byte sum",
         [](FindRsdpTest&) { put_rsdp(BIOS_RSDP, {.revision = 0, .good_sum36 = false}); },
         BIOS_RSDP, MSG_NO_EFI},
        {"BIOS: revision 2 with a bad 36-byte sum is skipped",
         [](FindRsdpTest&) {
             put_rsdp(BIOS_RSDP, {.revision = 2, .good_sum36 = false});
             // A valid pointer further on shows that the scan continues after a rejected
             // candidate.
             put_rsdp(BIOS_RSDP + 0x100, {});
         },
         BIOS_RSDP + 0x100, MSG_NO_EFI},
        {"BIOS: a bad 20-byte sum or signature is skipped",
         [](FindRsdpTest&) {
             put_rsdp(BIOS_RSDP, {.revision = 0, .good_sum20 = false});
             // This pointer overlaps the end of the one before and puts the letters RSD and a
             // space into its bytes 16 to 19. The earlier sum goes from 1 to 0x0a modulo 256, so
             // it still fails.
             put_rsdp(BIOS_RSDP + 0x10, {.signature = "RSD PTR_"});
             // The last 16-byte boundary below 1 MiB. Revision 0 needs just 20 bytes, but even
             // those run past the end of the area to 0x100003.
             put_rsdp(0xffff0, {.revision = 0});
         },
         0xffff0, MSG_NO_EFI},
        {"BIOS: a candidate off a 16-byte boundary is not seen",
         [](FindRsdpTest&) { put_rsdp(BIOS_RSDP + 8, {}); }, 0, MSG_NO_EFI},
        {"EFI 64-bit: the ACPI 2.0 table first",
         [](FindRsdpTest& t) {
             // The ACPI 1.0 entry comes earlier in the table, yet the 2.0 entry wins. Its address
             // above 4 GiB shows that all 64 bits are kept.
             put_efi_firmware(t.bp, true, CONFIG_TABLE, 3);
             put_config_table(CONFIG_TABLE, true,
                              {{OTHER_GUID, 0x111}, {ACPI_TABLE_GUID, 0x222},
                               {EFI_ACPI_20_TABLE_GUID, 0x1234567890}});
         },
         0x1234567890, ""},
        {"EFI 64-bit: the ACPI 1.0 table alone",
         [](FindRsdpTest& t) {
             put_efi_firmware(t.bp, true, CONFIG_TABLE, 2);
             put_config_table(CONFIG_TABLE, true, {{OTHER_GUID, 0x111}, {ACPI_TABLE_GUID, 0x222}});
         },
         0x222, ""},
        {"EFI 64-bit: only the counted entries",
         [](FindRsdpTest& t) {
             // A count of 1 hides the ACPI entry in second place, so the lookup reports that EFI
             // had none and goes on to the BIOS areas.
             put_efi_firmware(t.bp, true, CONFIG_TABLE, 1);
             put_config_table(CONFIG_TABLE, true, {{OTHER_GUID, 0x111}, {ACPI_TABLE_GUID, 0x222}});
             put_rsdp(BIOS_RSDP, {});
         },
         BIOS_RSDP, MSG_NO_RSDP_IN_EFI},
        {"EFI 32-bit: 20-byte entries",
         [](FindRsdpTest& t) {
             // The second entry starts at byte 20; stepping by 24 would miss its GUID.
             put_efi_firmware(t.bp, false, CONFIG_TABLE, 2);
             put_config_table(CONFIG_TABLE, false,
                              {{OTHER_GUID, 0x111}, {EFI_ACPI_20_TABLE_GUID, 0x333}});
         },
         0x333, ""},
        {"EFI 64-bit after a previous kernel: its handed-over table",
         [](FindRsdpTest& t) {
             put_efi_firmware(t.bp, true, CONFIG_TABLE, 1);
             // The firmware's own table answers 0x222 and the handed-over one 0x444, so the result
             // tells which was read.
             put_config_table(CONFIG_TABLE, true, {{ACPI_TABLE_GUID, 0x222}});
             put_config_table(HANDED_OVER, true, {{ACPI_TABLE_GUID, 0x444}});
             // The table address is the third 64-bit word of the payload, at byte 16.
             uint64_t payload[3] = {0, 0, HANDED_OVER};
             t.add_setup_data(0x30000, 3, payload, sizeof payload);  // not the handing-over type
             t.add_setup_data(0x31000, setup_type::kexec_firmware_info, payload, sizeof payload);
             uint64_t later[3] = {0, 0, CONFIG_TABLE};  // only the first such node counts
             t.add_setup_data(0x32000, setup_type::kexec_firmware_info, later, sizeof later);
         },
         0x444, ""},
        {"EFI 64-bit: a handed-over address of 0 is not used",
         [](FindRsdpTest& t) {
             put_efi_firmware(t.bp, true, CONFIG_TABLE, 1);
             put_config_table(CONFIG_TABLE, true, {{ACPI_TABLE_GUID, 0x222}});
             // A zero address brings a message, and the search falls back to the firmware's own
             // configuration table.
             uint64_t payload[3] = {0, 0, 0};
             t.add_setup_data(0x31000, setup_type::kexec_firmware_info, payload, sizeof payload);
         },
         0x222, MSG_KEXEC_NO_CONFIG_TABLE},
        {"EFI 32-bit: no handed-over table",
         [](FindRsdpTest& t) {
             // Under the 32-bit signature the node is ignored without a message, although its
             // address is usable.
             put_efi_firmware(t.bp, false, CONFIG_TABLE, 1);
             put_config_table(CONFIG_TABLE, false, {{ACPI_TABLE_GUID, 0x222}});
             uint64_t payload[3] = {0, 0, HANDED_OVER};
             t.add_setup_data(0x31000, setup_type::kexec_firmware_info, payload, sizeof payload);
         },
         0x222, ""},
        {"EFI without an ACPI table: the BIOS areas",
         [](FindRsdpTest& t) {
             put_efi_firmware(t.bp, true, CONFIG_TABLE, 1);
             put_config_table(CONFIG_TABLE, true, {{OTHER_GUID, 0x111}});
             put_rsdp(BIOS_RSDP, {});
         },
         BIOS_RSDP, MSG_NO_RSDP_IN_EFI},
        {"nothing anywhere", [](FindRsdpTest&) {}, 0, MSG_NO_EFI},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework calls SetUp once per test, so the loop calls it again to keep one
        // case's tables and console text out of the next.
        SetUp();
        c.setup(*this);
        EXPECT_EQ(find_rsdp_address(), c.expected);
        EXPECT_EQ(console_text(), c.console);
    }
}

TEST_F(FindRsdpTest, HaltsWhenTheAdvertisedEfiTablesAreMissing) {
    struct {
        const char* name;
        std::function<void(FindRsdpTest&)> setup;
        std::string console;
    } cases[] = {
        {"no system table",
         [](FindRsdpTest& t) {
             put_efi_firmware(t.bp, true, CONFIG_TABLE, 1);
             // Cleared after the helper has filled it in. Two messages are expected: the plain one
             // from the lookup, then the fatal one.
             t.bp->firmware_info.system_table_low = 0;
         },
         std::string(MSG_NO_SYSTEM_TABLE) + fatal(MSG_NO_SYSTEM_TABLE_FATAL)},
        {"no configuration table", [](FindRsdpTest& t) { put_efi_firmware(t.bp, true, 0, 1); },
         fatal(MSG_NO_CONFIG_TABLE)},
        {"no configuration table, 32-bit", [](FindRsdpTest& t) { put_efi_firmware(t.bp, false, 0, 1); },
         fatal(MSG_NO_CONFIG_TABLE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.setup(*this);
        EXPECT_TRUE(halts([] { find_rsdp_address(); }));
        EXPECT_EQ(console_text(), c.console);
    }
}

TEST_F(FindRsdpTest, EfiLookupsRefuseAMissingFirmware) {
    // Marker values: a refused lookup must leave both outputs as they were, which is checked
    // further down.
    uint64_t address = 0x99;
    uint32_t count = 0x99;
    // The signature is missing here as well, but the console shows just the missing system table,
    // so that check comes first.
    EXPECT_EQ(efi_config_table_location(bp, &address, &count), EFI_TABLES_EINVAL);
    EXPECT_EQ(console_text(), MSG_NO_SYSTEM_TABLE);

    SetUp();
    bp->firmware_info.system_table_low = static_cast<uint32_t>(SYSTEM_TABLE);
    // With a system table address present the unknown signature is what gets refused, and each of
    // the three calls below prints its own message.
    bp->firmware_info.loader_signature = 0x12345678;
    EXPECT_EQ(efi_config_table_location(bp, &address, &count), EFI_TABLES_EINVAL);
    EXPECT_EQ(efi_find_config_entry(bp, CONFIG_TABLE, 1, ACPI_TABLE_GUID), 0u);
    EXPECT_EQ(efi_loader_kind(bp), EFI_LOADER_NONE);
    EXPECT_EQ(console_text(), std::string(MSG_NO_EFI) + MSG_NO_EFI + MSG_NO_EFI);
    EXPECT_EQ(address, 0x99u);
    EXPECT_EQ(count, 0x99u);

    SetUp();
    // The halves join as (1 << 32) | 0x2000.
    bp->firmware_info.system_table_high = 0x1;
    bp->firmware_info.system_table_low = 0x2000;
    EXPECT_EQ(efi_system_table_address(bp), 0x100002000u);
}

// Offers two complete chains from one RSDP, with different memory behind each, so the regions
// found reveal which root table was followed.
class ImmovableTest : public PlacementTest {
protected:
    void SetUp() override {
        PlacementTest::SetUp();
        // The RSDT leads to an SRAT with 1-2 GiB, the XSDT to one with 2-3 GiB and 5-6 GiB (and
        // entries that do not count).
        put_rsdp(BIOS_RSDP, {.revision = 2, .rsdt = RSDT, .xsdt = XSDT});
        // A table that is not an SRAT stands ahead of it in both roots, so the search has to go by
        // signature and not by position.
        put_table(OTHER_TABLE, "FACP", {});
        put_root<uint32_t>(RSDT, "RSDT", {OTHER_TABLE, SRAT_OF_RSDT});
        // The leading 0 is an empty entry, which must be passed over without ending the search.
        put_root<uint64_t>(XSDT, "XSDT", {0, OTHER_TABLE, SRAT_OF_XSDT});
        put_srat(SRAT_OF_RSDT, {memory_affinity({GiB, GiB})});
        std::vector<uint8_t> processor(16, 0);
        // Type 0 with length 16 is a processor entry. It has to be stepped over by its own length,
        // not by the 40 bytes of a memory entry.
        processor[1] = 16;
        put_srat(SRAT_OF_XSDT, {processor, memory_affinity({2 * GiB, GiB}),
                                memory_affinity({3 * GiB, GiB, 0x3}),  // hot-pluggable
                                memory_affinity({4 * GiB, 0}),         // empty
                                memory_affinity({5 * GiB, GiB, 0x0})});  // disabled still counts
        // With the address given directly, no firmware search runs and the console stays free of
        // its messages.
        bp->rsdp_address = BIOS_RSDP;
    }

    std::vector<mem_range> regions(int32_t count) const {
        // A count of 0 or less gives an empty vector; used as it stands, a negative one would put
        // the end before the beginning.
        return std::vector<mem_range>(immovable_regions, immovable_regions + (count > 0 ? count : 0));
    }
};

TEST_F(ImmovableTest, CollectsMemoryThatIsNotHotPluggable) {
    const std::vector<mem_range> from_xsdt{{2 * GiB, GiB}, {5 * GiB, GiB}};
    const std::vector<mem_range> from_rsdt{{GiB, GiB}};
    // A second RSDP away from the fixture's own. Its cases make it lead to the RSDT, so from_rsdt
    // proves that acpi_rsdp took effect and from_xsdt that it was refused. The longest accepted
    // value is 18 characters: 0x and 16 digits.
    constexpr uint64_t OTHER_RSDP = 0x7200000;
    // The cut lengths are exact. In the XSDT, 36 + 7 is one byte short of an entry, and 36 + 16
    // covers the 0 and the FACP but not the SRAT in third place. In the SRAT, 48 + 16 + 3 * 40 +
    // 20 = 204 ends halfway through the fifth subtable.
    struct {
        const char* name;
        const char* cmdline;
        std::function<void(ImmovableTest&)> setup;
        std::vector<mem_range> expected;
        std::string console;
    } cases[] = {
        {"the XSDT of a revision 2 RSDP", "console=ttyS0", nullptr, from_xsdt, ""},
        {"no command line at all", nullptr, nullptr, from_xsdt, ""},
        {"acpi=rsdt", "acpi=rsdt", nullptr, from_rsdt, ""},
        {"acpi=off", "acpi=off", nullptr, {}, ""},
        {"acpi=offline is not off", "acpi=offline", nullptr, from_xsdt, ""},
        {"revision 1: the RSDT", "console=ttyS0",
         [](ImmovableTest&) { put_rsdp(BIOS_RSDP, {.revision = 1, .rsdt = RSDT, .xsdt = XSDT}); },
         from_rsdt, ""},
        {"no XSDT address: the RSDT", "console=ttyS0",
         [](ImmovableTest&) { put_rsdp(BIOS_RSDP, {.revision = 2, .rsdt = RSDT}); }, from_rsdt, ""},
        {"acpi_rsdp in hexadecimal with 0x", "acpi_rsdp=0x7200000",
         [](ImmovableTest&) { put_rsdp(OTHER_RSDP, {.revision = 0, .rsdt = RSDT}); }, from_rsdt,
         ""},
        {"acpi_rsdp in hexadecimal without 0x", "acpi_rsdp=7200000",
         [](ImmovableTest&) { put_rsdp(OTHER_RSDP, {.revision = 0, .rsdt = RSDT}); }, from_rsdt,
         ""},
        {"acpi_rsdp of 19 characters", "acpi_rsdp=0x00000000007200000",
         [](ImmovableTest&) { put_rsdp(OTHER_RSDP, {.revision = 0, .rsdt = RSDT}); }, from_xsdt,
         warning(MSG_ACPI_RSDP_TOO_LONG)},
        {"acpi_rsdp of 18 characters", "acpi_rsdp=0x0000000007200000",
         [](ImmovableTest&) { put_rsdp(OTHER_RSDP, {.revision = 0, .rsdt = RSDT}); }, from_rsdt,
         ""},
        {"acpi_rsdp that is not a number", "acpi_rsdp=7200000g", nullptr, from_xsdt, ""},
        {"acpi_rsdp of 0", "acpi_rsdp=0", nullptr, from_xsdt, ""},
        {"no RSDP", "console=ttyS0", [](ImmovableTest& t) { t.bp->rsdp_address = 0; }, {}, ""},
        {"root table without room for one entry", "console=ttyS0",
         [](ImmovableTest&) { put<uint32_t>(XSDT + 4, 36 + 7); }, {}, ""},
        {"root table whose length counts only the first two entries", "console=ttyS0",
         [](ImmovableTest&) { put<uint32_t>(XSDT + 4, 36 + 16); }, {}, ""},
        {"no SRAT among the root's tables", "acpi=rsdt",
         [](ImmovableTest&) { put_root<uint32_t>(RSDT, "RSDT", {OTHER_TABLE}); }, {}, ""},
        {"a subtable of length 0", "console=ttyS0",
         [](ImmovableTest&) {
             std::vector<uint8_t> broken(8, 0);
             // Byte 1, the length, stays 0, so stepping by it would never move on. The region
             // collected before it is dropped as well: the expected list is empty, not 2-3 GiB.
             broken[0] = 2;
             put_srat(SRAT_OF_XSDT, {memory_affinity({2 * GiB, GiB}), broken,
                                     memory_affinity({5 * GiB, GiB})});
         },
         {}, MSG_SRAT_ZERO_LENGTH},
        // The SRAT's length ends inside the last subtable's fields: those are not read.
        {"a memory subtable cut short by the SRAT's length", "console=ttyS0",
         [](ImmovableTest&) { put<uint32_t>(SRAT_OF_XSDT + 4, 48 + 16 + 3 * 40 + 20); },
         {{2 * GiB, GiB}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_cmdline(c.cmdline);
        // Cases without a setup use the fixture's tables unchanged; calling an empty std::function
        // would throw.
        if (c.setup) c.setup(*this);
        const int32_t count = collect_immovable_regions();
        EXPECT_EQ(count, static_cast<int32_t>(c.expected.size()));
        EXPECT_EQ(regions(count), c.expected);
        EXPECT_EQ(console_text(), c.console);
    }
}

TEST_F(ImmovableTest, AtMost2047Regions) {
    struct {
        unsigned usable;
        int32_t expected;
        // One region too many gives a count of 0 with a message, not the first 2047.
        std::string console;
    } cases[] = {{2047, 2047, ""}, {2048, 0, MSG_TOO_MANY_IMMOVABLE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usable);
        SetUp();
        set_cmdline("console=ttyS0");
        std::vector<std::vector<uint8_t>> subtables;
        for (unsigned i = 0; i < c.usable; i++) {
            subtables.push_back(memory_affinity({(i + 1) * GiB, GiB}));
            // Adds five hot-pluggable entries, at i = 0, 500, 1000, 1500 and 2000. Skipped entries
            // must not use up room, or 2047 usable ones would not fit.
            if (i % 500 == 0) subtables.push_back(memory_affinity({0, GiB, 0x2}));  // not counted
        }
        put_srat(SRAT_OF_XSDT, subtables);
        EXPECT_EQ(collect_immovable_regions(), c.expected);
        EXPECT_EQ(console_text(), c.console);
        if (c.expected) {
            // The last slot holds the entry made at i = 2046, with base 2047 GiB, so the regions
            // keep the SRAT's order.
            EXPECT_EQ(immovable_regions[2046], (mem_range{2047 * GiB, GiB}));
        }
    }
}

TEST_F(ImmovableTest, PlacementKeepsToImmovableMemory) {
    for (uint64_t tsc = 1; tsc <= 20; tsc++) {
        SCOPED_TRACE(tsc);
        SetUp();
        // The odd multiplier spreads the small loop numbers over all 64 bits, giving each round a
        // clearly different time stamp for the random choice.
        fake_cpu.tsc = tsc * 0x9e3779b97f4a7c15ull;
        // Following the RSDT leaves 1-2 GiB as the one immovable region, while the RAM added next
        // also offers places outside it.
        set_cmdline("console=ttyS0 acpi=rsdt");
        add_e820(MiB, 8 * GiB);
        bp->boot_header.init_size = 0x3000000;
        // The starting address of 16 MiB lies outside the allowed region, so a run that left
        // output unchanged would fail below.
        uint64_t output = 0x1000000, virt = 0x1000000;
        randomize_kernel_location(reinterpret_cast<const uint8_t*>(uintptr_t{0x1200000}), 0,
                                  &output, 0x2200000, &virt);
        EXPECT_EQ(immovable_count, 1);
        EXPECT_GE(output, GiB);
        // The whole image must fit, not just its start: with 0x2200000 bytes the highest allowed
        // start is 0x7de00000.
        EXPECT_LE(output + 0x2200000, 2 * GiB);
    }
}

}  // namespace
