// The memory walk: usable ranges cut against the minimum, the limit, the avoided ranges and the
// setup_data chain, whole 1 GiB pages kept out, the three memory-map sources, immovable regions,
// the 100-area cap and the draw over all slots.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "arch/x86/boot/compressed/slot_areas.h"
#include "arch/x86/boot/phys_mem.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/sim_memory.h"
#include "tests/placement/placement_test_support.h"

namespace {

// Feeds the slot walk hand-made regions and memory maps and compares the stored areas with counts
// worked out beforehand. A table row starts with a fresh SetUp, fills the globals or the boot
// page, then calls clip_region_to_slots for a single region or collect_slot_areas for a whole map;
// both leave their result in slot_areas and slot_total. With a 32 MiB image and 16 MiB steps, a
// stretch of L bytes from an aligned start holds (L - 32 MiB) / 16 MiB + 1 slots, rounded down,
// and none when L is below 32 MiB. The draw tests then pick from those areas by slot number.
constexpr uint64_t IMAGE = 32 * MiB;

using SlotAreasTest = PlacementTest;

// Sums the expected areas, so that slot_total is checked against the table rather than against the
// stored areas it should agree with.
uint64_t total_of(const std::vector<slot_area>& areas) {
    uint64_t total = 0;
    for (const slot_area& a : areas) total += a.slot_count;
    return total;
}

// Each expected count can be redone by hand. For the hole at 300 to 310 MiB, the 44 MiB before it
// hold one slot; the walk resumes at 310 MiB, rounds up to 320 MiB and finds 192 MiB up to the
// region's end, which is (192 - 32) / 16 + 1 = 11 slots.
TEST_F(SlotAreasTest, ClipsOneRegionAgainstMinimumLimitAndAvoidedRanges) {
    // The index is the entry's place in avoided_ranges. It matters in the rows about scan order,
    // where a later entry can have the lower start.
    struct avoided_entry {
        unsigned index;
        mem_range range;
    };
    struct {
        const char* name;
        mem_range region;
        uint64_t minimum;
        uint64_t limit;
        std::vector<avoided_entry> avoided;
        std::vector<slot_area> expected;
    } cases[] = {
        {"exactly the image after alignment: one slot", {64 * MiB, IMAGE}, 16 * MiB, 4 * GiB, {},
         {{64 * MiB, 1}}},
        {"one byte short: no slot", {64 * MiB, IMAGE - 1}, 16 * MiB, 4 * GiB, {}, {}},
        {"start rounded up to 16 MiB", {64 * MiB + 1, 48 * MiB}, 16 * MiB, 4 * GiB, {},
         {{80 * MiB, 1}}},
        {"below the minimum", {0, 16 * MiB}, 16 * MiB, 4 * GiB, {}, {}},
        {"cut at the minimum", {0, 128 * MiB}, 64 * MiB, 4 * GiB, {}, {{64 * MiB, 3}}},
        {"above the limit", {5 * GiB, GiB}, 16 * MiB, 4 * GiB, {}, {}},
        {"cut at the limit", {3 * GiB, 2 * GiB}, 16 * MiB, 4 * GiB, {}, {{3 * GiB, 63}}},
        {"empty avoided range inside splits at its start", {256 * MiB, 256 * MiB}, 16 * MiB,
         4 * GiB, {{1, {384 * MiB, 0}}}, {{256 * MiB, 7}, {384 * MiB, 7}}},
        {"empty avoided range at the aligned start does not count", {256 * MiB, 256 * MiB},
         16 * MiB, 4 * GiB, {{1, {256 * MiB, 0}}}, {{256 * MiB, 15}}},
        {"avoided range cuts a hole", {256 * MiB, 256 * MiB}, 16 * MiB, 4 * GiB,
         {{4, {300 * MiB, 10 * MiB}}}, {{256 * MiB, 1}, {320 * MiB, 11}}},
        // Whichever of two ranges with one start is cut first, the other one is cut next.
        {"same start, shorter first", {256 * MiB, 256 * MiB}, 16 * MiB, 4 * GiB,
         {{0, {300 * MiB, 10 * MiB}}, {3, {300 * MiB, 100 * MiB}}},
         {{256 * MiB, 1}, {400 * MiB, 6}}},
        {"same start, longer first", {256 * MiB, 256 * MiB}, 16 * MiB, 4 * GiB,
         {{0, {300 * MiB, 100 * MiB}}, {3, {300 * MiB, 10 * MiB}}},
         {{256 * MiB, 1}, {400 * MiB, 6}}},
        {"the lowest start wins over scan order", {256 * MiB, 256 * MiB}, 16 * MiB, 4 * GiB,
         {{0, {450 * MiB, 1}}, {7, {300 * MiB, 10 * MiB}}},
         {{256 * MiB, 1}, {320 * MiB, 7}, {464 * MiB, 2}}},
        {"too little room before an avoided range", {256 * MiB, 256 * MiB}, 16 * MiB, 4 * GiB,
         {{2, {280 * MiB, 4 * MiB}}}, {{288 * MiB, 13}}},
        // A region whose end lies past 2^64 ends at the limit, not at the wrapped sum.
        {"region size reaching past 2^64", {3 * GiB, ~uint64_t{0} - 2 * GiB}, 16 * MiB, 4 * GiB,
         {}, {{3 * GiB, 63}}},
        // Likewise an avoided range from the command line: nothing after it is usable.
        {"avoided range reaching past 2^64", {256 * MiB, 256 * MiB}, 16 * MiB, 4 * GiB,
         {{5, {300 * MiB, ~uint64_t{0}}}}, {{256 * MiB, 1}}},
        {"region starting near 2^64", {~uint64_t{0} - MiB, 2 * MiB}, 16 * MiB, 4 * GiB, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework runs SetUp once per test, not per row. Without this call the areas and
        // avoided ranges of one row would carry over into the next.
        SetUp();
        // The limit is a global that the walk reads, while the minimum is passed as an argument;
        // it has to be set after SetUp and before the call.
        memory_limit = c.limit;
        // Entries a row does not name stay zeroed, that is, empty ranges at address 0, and must
        // not split any region.
        for (const avoided_entry& a : c.avoided) avoided_ranges[a.index] = a.range;
        clip_region_to_slots(c.region.start, c.region.size, c.minimum, IMAGE);
        EXPECT_EQ(stored_areas(), c.expected);
        EXPECT_EQ(slot_total, total_of(c.expected));
    }
}

// Nodes sit either inside the 256 to 512 MiB region, where their own bytes cut it, or at 0x30000
// below it, where only the range they name can. A node at 300 MiB leaves 44 MiB before it (one
// slot) and 208 MiB from 304 MiB on (12 slots).
TEST_F(SlotAreasTest, SetupDataNodesAndTheRangesIndirectNodesNameAreAvoided) {
    // The size comes before the address in this payload: 1 MiB at 400 MiB. The walk therefore
    // resumes at 401 MiB, rounded up to 416 MiB, where 96 MiB hold 5 slots.
    const indirect_setup_data_payload names_range{3, 0, MiB, 400 * MiB};
    // Names the same range under the indirect type itself. If it were followed, the area from 304
    // MiB would end at 400 MiB and hold 5 slots instead of 12.
    const indirect_setup_data_payload names_indirect{setup_type::indirect_setup_data, 0, MiB,
                                                     400 * MiB};
    const uint8_t plain[0xf0] = {};
    struct {
        const char* name;
        std::function<void(SlotAreasTest&)> chain;
        std::vector<slot_area> expected;
    } cases[] = {
        {"a node: its header and payload",
         [&](SlotAreasTest& t) { t.add_setup_data(300 * MiB, 3, plain, sizeof plain); },
         {{256 * MiB, 1}, {304 * MiB, 12}}},
        {"an indirect node below the region: the range it names",
         [&](SlotAreasTest& t) {
             t.add_setup_data(0x30000, setup_type::indirect_setup_data, &names_range,
                              sizeof names_range);
         },
         {{256 * MiB, 8}, {416 * MiB, 5}}},
        {"a node, then an indirect one",
         [&](SlotAreasTest& t) {
             t.add_setup_data(300 * MiB, 3, plain, sizeof plain);
             t.add_setup_data(0x30000, setup_type::indirect_setup_data, &names_range,
                              sizeof names_range);
         },
         {{256 * MiB, 1}, {304 * MiB, 5}, {416 * MiB, 5}}},
        {"an indirect node naming another indirect record: only the node itself",
         [&](SlotAreasTest& t) {
             t.add_setup_data(300 * MiB, setup_type::indirect_setup_data, &names_indirect,
                              sizeof names_indirect);
         },
         {{256 * MiB, 1}, {304 * MiB, 12}}},
        // A chain that points back at itself is followed a bounded number of times.
        {"a node whose next is itself",
         [&](SlotAreasTest& t) {
             t.add_setup_data(300 * MiB, 3, plain, sizeof plain);
             // The node must exist before its link can be bent back. Without a bound on the walk
             // this row would never return.
             phys_as<setup_data>(300 * MiB)->next = 300 * MiB;
         },
         {{256 * MiB, 1}, {304 * MiB, 12}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The chain is built after SetUp, because nodes are appended to the chain that the current
        // machine holds.
        c.chain(*this);
        clip_region_to_slots(256 * MiB, 256 * MiB, 16 * MiB, IMAGE);
        EXPECT_EQ(stored_areas(), c.expected);
    }
}

// Left-out pages split a region into a head and a tail. With budget 2 the pages at 1 and 2 GiB go,
// the head from 512 MiB to 1 GiB keeps (512 - 32) / 16 + 1 = 31 slots, and the tail from 3 to 4
// GiB keeps 63.
TEST_F(SlotAreasTest, BudgetedGigabytePagesStayOutOfTheSlotAreas) {
    const mem_range first{512 * MiB, 4 * GiB - 512 * MiB};  // whole pages at 1, 2 and 3 GiB
    const mem_range second{5 * GiB, 2 * GiB};               // whole pages at 5 and 6 GiB
    struct {
        const char* name;
        uint64_t budget;
        std::vector<slot_area> expected;
        uint64_t budget_left;
    } cases[] = {
        {"no budget: whole regions", 0, {{512 * MiB, 223}, {5 * GiB, 127}}, 0},
        {"budget 2: two pages left out, the third in the tail, nothing later", 2,
         {{512 * MiB, 31}, {3 * GiB, 63}, {5 * GiB, 127}}, 0},
        {"budget 5: three pages, then two more of the next region", 5, {{512 * MiB, 31}}, 0},
        {"budget 9: some left over", 9, {{512 * MiB, 31}}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Both regions end below 8 GiB, so the limit cuts neither and the counts depend on the
        // budget alone.
        memory_limit = 8 * GiB;
        gigabyte_page_budget = c.budget;
        // The two calls share the budget and the area table, so their order matters: with 5 pages
        // the first region uses three and the second gets the remaining two.
        clip_region_to_slots(first.start, first.size, 16 * MiB, IMAGE);
        clip_region_to_slots(second.start, second.size, 16 * MiB, IMAGE);
        EXPECT_EQ(stored_areas(), c.expected);
        EXPECT_EQ(gigabyte_page_budget, c.budget_left);
    }
    // A head of exactly the image's size before the first whole page still holds one slot.
    SetUp();
    gigabyte_page_budget = 1;
    // The region runs from 992 MiB to 2 GiB. The page at 1 GiB is left out, which leaves a 32 MiB
    // head and no tail.
    clip_region_to_slots(GiB - IMAGE, GiB + IMAGE, 16 * MiB, IMAGE);
    EXPECT_EQ(stored_areas(), (std::vector<slot_area>{{GiB - IMAGE, 1}}));
    EXPECT_EQ(gigabyte_page_budget, 0u);

    // A region without a whole 1 GiB page is stored whole and leaves the budget alone.
    SetUp();
    gigabyte_page_budget = 1;
    // The region ends at 1112 MiB. The 1 GiB boundary lies inside it, but the page starting there
    // does not fit, so 600 MiB give (600 - 32) / 16 + 1 = 36 slots.
    clip_region_to_slots(512 * MiB, 600 * MiB, 16 * MiB, IMAGE);
    EXPECT_EQ(stored_areas(), (std::vector<slot_area>{{512 * MiB, 36}}));
    EXPECT_EQ(gigabyte_page_budget, 1u);
}

constexpr uint64_t EFI_MAP = 0x50000;
constexpr uint32_t EFI_DESCRIPTOR_SIZE = 48;  // firmware may use more than the 40 bytes defined

// Places the descriptors 48 bytes apart whatever descriptor_size is announced. With
// descriptor_size 0 the map thus keeps its address and a nonzero size, and only the divisor is
// zero.
void put_efi_map(boot_params* bp, const std::vector<efi_memory_descriptor>& map,
                 uint32_t descriptor_size = EFI_DESCRIPTOR_SIZE) {
    bp->firmware_info.loader_signature = FIRMWARE_SIGNATURE_EL64;
    bp->firmware_info.memory_map_low = static_cast<uint32_t>(EFI_MAP);
    bp->firmware_info.memory_map_high = 0;
    bp->firmware_info.descriptor_size = descriptor_size;
    bp->firmware_info.memory_map_size = static_cast<uint32_t>(map.size() * EFI_DESCRIPTOR_SIZE);
    for (size_t i = 0; i < map.size(); i++)
        sim_memory_write(EFI_MAP + i * EFI_DESCRIPTOR_SIZE, &map[i], sizeof map[i]);
}

// Takes the length in bytes and stores 4 KiB pages, so bytes should be a multiple of 4096; a
// remainder is dropped.
efi_memory_descriptor efi(uint32_t type, uint64_t start, uint64_t bytes, uint64_t attribute = 0) {
    return {type, 0, start, 0, bytes / 4096, attribute};
}

// Writes the areas to a table of their own and hangs a node that points to it on the setup_data
// chain. The size is in bytes and independent of the areas given, so a row can announce 0 or a
// huge table. At 16 bytes an area, 0x800000000 bytes make 2^31 entries, which is negative as a
// 32-bit int.
void put_scratch_list(PlacementTest& t, const std::vector<mem_range>& areas, uint64_t size) {
    constexpr uint64_t TABLE = 0x60000;
    for (size_t i = 0; i < areas.size(); i++)
        sim_memory_write(TABLE + i * sizeof(mem_range), &areas[i], sizeof areas[i]);
    kexec_scratch_list_payload payload{};
    payload.areas_address = TABLE;
    payload.areas_size = size;
    t.add_setup_data(0x70000, setup_type::kexec_scratch_list, &payload, sizeof payload);
}

// The sources rank kexec scratch list, EFI map, E820. Because a lower source is filled as well, a
// walk that used the wrong one, or that fell through after an empty one, would show that source's
// areas instead of the expected ones.
TEST_F(SlotAreasTest, WalksTheFirstMemorySourcePresent) {
    // Every case also has this E820 list, which yields {256 MiB, 15} when it is walked.
    auto e820 = [](PlacementTest& t) {
        t.add_e820(0, 640 * 1024);
        t.add_e820(MiB, 255 * MiB, E820_TYPE_RESERVED);
        t.add_e820(256 * MiB, 256 * MiB);
        t.add_e820(GiB, GiB, E820_TYPE_ACPI);
    };
    const std::vector<slot_area> from_e820{{256 * MiB, 15}};
    const uint64_t reliable = EFI_MEMORY_MORE_RELIABLE;
    struct {
        const char* name;
        std::function<void(PlacementTest&)> setup;
        std::vector<slot_area> expected;
    } cases[] = {
        {"E820: usable records only", [](PlacementTest&) {}, from_e820},
        {"EFI map: conventional memory only",
         [](PlacementTest& t) {
             put_efi_map(t.bp, {efi(7, 2 * GiB, 256 * MiB), efi(4, 3 * GiB, GiB),
                                efi(7, 5 * GiB, 64 * MiB)});
         },
         {{2 * GiB, 15}, {5 * GiB, 3}}},
        {"EFI map with mirrored memory: only mirrored regions, however large",
         [&](PlacementTest& t) {
             // The first entry is the largest but not mirrored, and the second is mirrored but not
             // conventional memory. Only the third is both, and its 64 MiB give 3 slots.
             put_efi_map(t.bp, {efi(7, 2 * GiB, 4 * GiB), efi(4, 7 * GiB, GiB, reliable),
                                efi(7, 9 * GiB, 64 * MiB, reliable)});
         },
         {{9 * GiB, 3}}},
        {"EFI map, 32-bit firmware",
         [](PlacementTest& t) {
             put_efi_map(t.bp, {efi(7, 2 * GiB, 256 * MiB)});
             t.bp->firmware_info.loader_signature = FIRMWARE_SIGNATURE_EL32;
         },
         {{2 * GiB, 15}}},
        {"EFI map with descriptor size 0: present, but empty",
         [](PlacementTest& t) { put_efi_map(t.bp, {efi(7, 2 * GiB, 256 * MiB)}, 0); }, {}},
        {"kexec scratch list: only its areas",
         [](PlacementTest& t) {
             // An EFI map is present too, so the result shows that the scratch list outranks it.
             put_efi_map(t.bp, {efi(7, 2 * GiB, 256 * MiB)});
             // The second area is smaller than the image and adds nothing, which leaves the 3
             // slots of the first.
             put_scratch_list(t, {{3 * GiB, 64 * MiB}, {4 * GiB, 16 * MiB}}, 32);
         },
         {{3 * GiB, 3}}},
        {"kexec scratch list whose areas hold no slot",
         [](PlacementTest& t) { put_scratch_list(t, {{4 * GiB, 16 * MiB}}, 16); }, {}},
        {"kexec scratch list of size 0: the next source",
         [](PlacementTest& t) { put_scratch_list(t, {{3 * GiB, 64 * MiB}}, 0); }, from_e820},
        {"kexec scratch list with a negative count: present, but empty",
         [](PlacementTest& t) { put_scratch_list(t, {{3 * GiB, 64 * MiB}}, 0x800000000); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        e820(*this);
        c.setup(*this);
        collect_slot_areas(16 * MiB, IMAGE);
        EXPECT_EQ(stored_areas(), c.expected);
        EXPECT_EQ(slot_total, total_of(c.expected));
    }
}

TEST_F(SlotAreasTest, AnE820CountBeyondTheListReadsOnlyTheList) {
    // Reserved records fill all but the last place, so the one usable record also proves that the
    // walk reaches the end of the list.
    for (unsigned i = 0; i < E820_LIST_MAX - 1; i++) add_e820(i * MiB, MiB, E820_TYPE_RESERVED);
    add_e820(GiB, GiB);
    // Past the list, inside the page: a usable record that a count of 200 would reach.
    const e820_record beyond{8 * GiB, GiB, E820_TYPE_RAM};
    sim_memory_write(TEST_BOOT_PARAMS + offsetof(boot_params, e820_list) +
                         E820_LIST_MAX * sizeof(e820_record),
                     &beyond, sizeof beyond);
    // Set last, over the count that the add_e820 calls built up. Reading record 128 would add a
    // second area at 8 GiB.
    bp->e820_count = 200;
    collect_slot_areas(16 * MiB, IMAGE);
    EXPECT_EQ(stored_areas(), (std::vector<slot_area>{{GiB, 63}}));
}

// Each usable range is reduced to its overlap with each immovable region before slots are counted.
// The first overlap is 300 to 400 MiB: rounded up to 304 MiB it leaves 96 MiB, or 5 slots. A range
// may yield several areas or none.
TEST_F(SlotAreasTest, ImmovableRegionsRestrictTheWalk) {
    immovable_regions[0] = {300 * MiB, 100 * MiB};
    immovable_regions[1] = {2 * GiB, GiB};
    immovable_regions[2] = {3 * GiB + 512 * MiB, 256 * MiB};
    immovable_count = 3;
    add_e820(256 * MiB, 256 * MiB);        // meets the first region
    add_e820(GiB, 512 * MiB);              // meets none
    add_e820(2 * GiB + 512 * MiB, 2 * GiB);  // meets the second and the third
    collect_slot_areas(16 * MiB, IMAGE);
    EXPECT_EQ(stored_areas(),
              (std::vector<slot_area>{{304 * MiB, 5}, {2 * GiB + 512 * MiB, 31}, {3 * GiB + 512 * MiB, 15}}));
    EXPECT_EQ(console_text(), "");
}

// The ranges start at multiples of 64 MiB and hold exactly one image each, so the number of areas
// equals the number of slots. The last one kept, index 99, starts at 100 * 64 MiB.
TEST_F(SlotAreasTest, StopsAtOneHundredAreasWithOneMessage) {
    struct {
        const char* name;
        bool immovable;
        const char* message;
    } cases[] = {
        {"whole memory", false, MSG_SLOT_AREAS_FULL},
        {"inside immovable regions", true, MSG_SLOT_AREAS_FULL_IMMOVABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // 128 usable ranges with one slot each.
        for (unsigned i = 0; i < E820_LIST_MAX; i++) add_e820((i + 1) * 64 * MiB, IMAGE);
        if (c.immovable) {
            // One region from 0 to 2^46 covers all the ranges, so it changes no area and only
            // sends the walk down the immovable path with its own message.
            immovable_regions[0] = {0, uint64_t{1} << 46};
            immovable_count = 1;
        }
        collect_slot_areas(16 * MiB, IMAGE);
        EXPECT_EQ(slot_area_count, SLOT_AREA_MAX);
        EXPECT_EQ(slot_total, SLOT_AREA_MAX);
        EXPECT_EQ(slot_areas[SLOT_AREA_MAX - 1].start, 100 * 64 * MiB);
        EXPECT_EQ(console_text(), c.message);
        // The draw picks among the 100.
        const uint64_t slot = slots_fetch_random();
        EXPECT_EQ(slot % (64 * MiB), 0u);
        EXPECT_GE(slot, 64 * MiB);
        EXPECT_LE(slot, 100 * 64 * MiB);
    }
}

// Fills the tables directly, without a walk, so that only the draw is under test. Slots are
// numbered through the areas in order: of the nine, 0 to 2 lie in the first area, 3 is the one at
// 1 GiB, and 6 is 4 GiB + 32 MiB.
TEST_F(SlotAreasTest, DrawsUniformlyOverEverySlot) {
    const std::vector<slot_area> areas{{16 * MiB, 3}, {GiB, 1}, {4 * GiB, 5}};
    std::vector<uint64_t> slots;
    for (const slot_area& a : areas)
        for (uint64_t k = 0; k < a.slot_count; k++) slots.push_back(a.start + k * SLOT_SIZE);

    std::set<uint64_t> seen;
    for (uint64_t tsc = 1; tsc <= 200; tsc++) {
        SCOPED_TRACE(tsc);
        SetUp();
        for (const slot_area& a : areas) slot_areas[slot_area_count++] = a;
        // The draw is reduced modulo this total, so it has to match the areas just stored.
        slot_total = slots.size();
        // The product wraps modulo 2^64. As the factor is odd, the 200 counter values stay
        // distinct.
        fake_cpu.tsc = tsc * 0x9e3779b97f4a7c15ull;
        const uint64_t expected = slots[next_draw() % slots.size()];
        EXPECT_EQ(slots_fetch_random(), expected);
        EXPECT_EQ(console_text(), "Physical KASLR using RDTSC...\n");
        seen.insert(expected);
    }
    EXPECT_EQ(seen.size(), slots.size());  // the table of cases reaches every slot
}

// With a total of zero the draw has nothing to reduce its number by, so it returns 0 before it
// reads the counter or prints.
TEST_F(SlotAreasTest, WithoutSlotsNothingIsDrawn) {
    EXPECT_EQ(slots_fetch_random(), 0u);
    EXPECT_EQ(console_text(), "");
}

}  // namespace
