// The demo kernel's own conversion of a firmware memory map into E820 entries, which it holds
// against the table the stub built: descriptor fixtures of the shapes firmware produces.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/payload/efi_e820.h"

namespace {

// Feeds hand-made firmware memory maps to efi_e820::convert and checks the E820 entries that come
// out. map_of turns a readable list of descriptors into the raw bytes the converter takes, at a
// chosen stride. One test compares merged results entry by entry, the other gives the converter
// less room than it needs and looks at the returned count and at the record past the end.
struct descriptor {
    uint32_t type;
    uint64_t start, pages;
};

// Descriptors of `stride` bytes (firmware may use more than the 40 it defines).
std::vector<uint8_t> map_of(const std::vector<descriptor>& ds, uint64_t stride) {
    // The fill is non-zero so that fields left unset, and the tail of a longer stride, hold junk.
    // A converter that reads a wrong offset or assumes 40-byte steps then gives wrong entries.
    std::vector<uint8_t> m(ds.size() * stride, 0xa5);
    for (size_t i = 0; i < ds.size(); i++) {
        uint8_t* d = m.data() + i * stride;
        // Widened to eight bytes so that the padding after the 32-bit type is zero instead of the
        // fill.
        const uint64_t type = ds[i].type;
        std::memcpy(d, &type, 8);
        std::memcpy(d + 8, &ds[i].start, 8);
        std::memcpy(d + 24, &ds[i].pages, 8);
    }
    return m;
}

struct e820 {
    uint64_t start, size;
    uint32_t type;
};

constexpr uint32_t CONVENTIONAL = 7, BOOT_DATA = 4, RUNTIME_DATA = 6, ACPI_RECLAIM = 9,
                   ACPI_NVS = 10, MMIO = 11, PERSISTENT = 14, UNACCEPTED = 15, LOADER_CODE = 1;

TEST(EfiMapToE820, MergesOnlyContiguousEntriesOfOneTypeWithTheEntryWrittenLast) {
    // Lengths are in 4 KiB pages, so the first case's 16 + 16 + 1 pages make one entry of 0x21000
    // bytes. In the last case types 11, 12 and 13 all become E820 type 2 and touch, giving 0x3000
    // bytes from 0x4000.
    struct map_case {
        const char* name;
        std::vector<descriptor> map;
        std::vector<e820> expected;
    } cases[] = {
        {"RAM kinds run together",
         {{CONVENTIONAL, 0x100000, 16}, {CONVENTIONAL, 0x110000, 16}, {BOOT_DATA, 0x120000, 1}},
         {{0x100000, 0x21000, 1}}},
        {"runtime data splits RAM",
         {{CONVENTIONAL, 0, 1}, {RUNTIME_DATA, 0x1000, 1}, {LOADER_CODE, 0x2000, 1}},
         {{0, 0x1000, 1}, {0x1000, 0x1000, 2}, {0x2000, 0x1000, 1}}},
        {"a type beyond persistent memory gives nothing",
         {{CONVENTIONAL, 0, 1}, {UNACCEPTED, 0x1000, 1}, {CONVENTIONAL, 0x2000, 1}},
         {{0, 0x1000, 1}, {0x2000, 0x1000, 1}}},
        {"a gap keeps equal types apart",
         {{CONVENTIONAL, 0, 1}, {CONVENTIONAL, 0x3000, 2}},
         {{0, 0x1000, 1}, {0x3000, 0x2000, 1}}},
        {"each E820 type",
         {{0, 0, 1}, {8, 0x1000, 1}, {ACPI_RECLAIM, 0x2000, 1}, {ACPI_NVS, 0x3000, 1},
          {MMIO, 0x4000, 1}, {12, 0x5000, 1}, {13, 0x6000, 1}, {PERSISTENT, 0x7000, 1},
          {5, 0x8000, 1}},
         {{0, 0x1000, 2}, {0x1000, 0x1000, 5}, {0x2000, 0x1000, 3}, {0x3000, 0x1000, 4},
          {0x4000, 0x3000, 2}, {0x7000, 0x1000, 7}, {0x8000, 0x1000, 2}}},
    };
    for (const auto& c : cases) {
        for (uint64_t stride : {40u, 48u}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", stride " << stride);
            const std::vector<uint8_t> m = map_of(c.map, stride);
            e820_record out[16];
            const uint64_t n = efi_e820::convert(m.data(), c.map.size(), stride, out, 16);
            ASSERT_EQ(n, c.expected.size());
            for (size_t i = 0; i < n; i++) {
                EXPECT_EQ(out[i].start, c.expected[i].start) << i;
                EXPECT_EQ(out[i].size, c.expected[i].size) << i;
                EXPECT_EQ(out[i].type, c.expected[i].type) << i;
            }
        }
    }
}

// More entries than the room: all are counted, only the room is written.
TEST(EfiMapToE820, CountsEveryEntryButWritesOnlyItsRoom) {
    std::vector<descriptor> map;
    // Neighbours touch but alternate in type, so none of the six can merge.
    for (uint64_t i = 0; i < 6; i++) map.push_back({i % 2 ? RUNTIME_DATA : CONVENTIONAL, i << 12, 1});
    const std::vector<uint8_t> m = map_of(map, 48);
    e820_record out[5] = {};
    // A marker in the record just past the room of 4; it must survive the call.
    out[4].type = 99;
    EXPECT_EQ(efi_e820::convert(m.data(), map.size(), 48, out, 4), 6u);
    // The fourth entry comes from i = 3, which starts at 3 << 12.
    EXPECT_EQ(out[3].start, 0x3000u);
    EXPECT_EQ(out[4].type, 99u);
}

}  // namespace
