// ELF placement and relocation on small hand-built decompressed images.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "arch/x86/boot/compressed/elf_place.h"
#include "arch/x86/boot/compressed/heap.h"
#include "tests/decomp/decomp_test_support.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_port_io.h"

namespace {

constexpr uint32_t PT_NOTE = 4;

template <typename T>
void put(std::vector<uint8_t>& b, uint64_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}
template <typename T>
T get(const std::vector<uint8_t>& b, uint64_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

class UnpackTest : public ::testing::Test {
   protected:
    void SetUp() override {
        reset_boot_state();
        attach_serial_console();
        heap_start = reinterpret_cast<uintptr_t>(heap_area);
        heap_end = heap_start + HEAP_AREA_SIZE;
    }
};

// ---- placement -------------------------------------------------------------------------------

struct segment {
    uint32_t type;
    uint64_t offset, paddr, filesz, align;
};

struct placement_case {
    const char* name = "";
    std::vector<segment> segments{};
    uint64_t image_len = 0x6000;
    uint64_t kernel_total_size = 0x4000;
    std::optional<uint64_t> phoff{};  // default: right after the file header
    bool bad_magic = false;
    const char* fatal = nullptr;    // expected boot_fatal message; null = success
};

constexpr uint64_t ENTRY = LOAD_PHYSICAL_ADDR + 0x40;
constexpr uint64_t MIB2 = 0x200000;

// A file whose bytes are a position pattern, with the ELF header and program headers on top.
std::vector<uint8_t> build_elf(const placement_case& c, uint64_t region_len) {
    std::vector<uint8_t> b(region_len);
    for (uint64_t i = 0; i < c.image_len && i < region_len; i++)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint8_t magic[4] = {0x7f, 'E', 'L', c.bad_magic ? uint8_t('X') : uint8_t('F')};
    std::memcpy(b.data(), magic, 4);
    const uint64_t phoff = c.phoff.value_or(ELF_HEADER_SIZE);
    put<uint64_t>(b, 0x18, ENTRY);
    put<uint64_t>(b, 0x20, phoff);
    put<uint16_t>(b, 0x38, static_cast<uint16_t>(c.segments.size()));
    for (size_t i = 0; i < c.segments.size(); i++) {
        const uint64_t at = phoff + i * ELF_PROGRAM_HEADER_SIZE;
        if (at > region_len || ELF_PROGRAM_HEADER_SIZE > region_len - at) break;
        const segment& s = c.segments[i];
        put<uint32_t>(b, at + 0x00, s.type);
        put<uint64_t>(b, at + 0x08, s.offset);
        put<uint64_t>(b, at + 0x18, s.paddr);
        put<uint64_t>(b, at + 0x20, s.filesz);
        put<uint64_t>(b, at + 0x30, s.align);
    }
    return b;
}

const placement_case placement_cases[] = {
    // Like the kernel proper: the first segment moves down over its own source (and the
    // header), the second to the next page; a NOTE segment in between is ignored.
    {.name = "kernel_like",
     .segments = {{ELF_PT_LOAD, 0x2000, LOAD_PHYSICAL_ADDR, 0x2800, MIB2},
                  {PT_NOTE, 0x100, 0x0, 0x10, 4},
                  {ELF_PT_LOAD, 0x5000, LOAD_PHYSICAL_ADDR + 0x3000, 0x400, MIB2}}},
    // A segment moved up by less than its length: the move must copy from its end down. (The
    // file's pattern repeats every 256 bytes, so the distance is not a multiple of that.)
    {.name = "moved_up_over_its_source",
     .segments = {{ELF_PT_LOAD, 0x2010, LOAD_PHYSICAL_ADDR + 0x2800, 0x1000, MIB2}}},
    {.name = "no_load_segments", .segments = {{PT_NOTE, 0x2000, 0, 0x100, 4}}},
    {.name = "align_4k_refused",
     .segments = {{ELF_PT_LOAD, 0x2000, LOAD_PHYSICAL_ADDR, 0x100, 0x1000}},
     .fatal = MSG_LOAD_ALIGN},
    // Only the low 32 bits of p_align count.
    {.name = "align_high_half_ignored",
     .segments = {{ELF_PT_LOAD, 0x2000, LOAD_PHYSICAL_ADDR, 0x100, 0x100000000 | MIB2}}},
    {.name = "phdrs_past_image_end",
     .segments = {{ELF_PT_LOAD, 0x2000, LOAD_PHYSICAL_ADDR, 0x100, MIB2}},
     .phoff = 0x6000 - 0x30, .fatal = MSG_PHDRS_OUTSIDE},
    {.name = "phoff_wraps", .segments = {{ELF_PT_LOAD, 0x2000, LOAD_PHYSICAL_ADDR, 0x100, MIB2}},
     .phoff = ~uint64_t{0} - 0x10, .fatal = MSG_PHDRS_OUTSIDE},
    {.name = "source_past_image_end",
     .segments = {{ELF_PT_LOAD, 0x5000, LOAD_PHYSICAL_ADDR, 0x1001, MIB2}},
     .fatal = MSG_LOAD_SOURCE_OUTSIDE},
    {.name = "source_wraps",
     .segments = {{ELF_PT_LOAD, ~uint64_t{0} - 0xff, LOAD_PHYSICAL_ADDR, 0x200, MIB2}},
     .fatal = MSG_LOAD_SOURCE_OUTSIDE},
    {.name = "destination_below_link_base",
     .segments = {{ELF_PT_LOAD, 0x2000, LOAD_PHYSICAL_ADDR - 0x1000, 0x100, MIB2}},
     .fatal = MSG_LOAD_DEST_OUTSIDE},
    {.name = "destination_past_kernel_memory",
     .segments = {{ELF_PT_LOAD, 0x2000, LOAD_PHYSICAL_ADDR + 0x4000 - 0x100, 0x200, MIB2}},
     .fatal = MSG_LOAD_DEST_OUTSIDE},
    {.name = "destination_ends_at_kernel_memory_end",
     .segments = {{ELF_PT_LOAD, 0x2000, LOAD_PHYSICAL_ADDR + 0x4000 - 0x200, 0x200, MIB2}}},
    {.name = "not_elf", .segments = {{ELF_PT_LOAD, 0x2000, LOAD_PHYSICAL_ADDR, 0x100, MIB2}},
     .bad_magic = true, .fatal = MSG_NOT_ELF},
    {.name = "shorter_than_elf_header", .image_len = 0x20, .fatal = MSG_NOT_ELF},
};

void PrintTo(const placement_case& c, std::ostream* os) { *os << c.name; }

class PlacementTest : public UnpackTest,
                      public ::testing::WithParamInterface<placement_case> {};

TEST_P(PlacementTest, MovesLoadSegmentsOrHaltsWithItsMessage) {
    const placement_case& c = GetParam();
    const uint64_t region_len = 0x8000;
    std::vector<uint8_t> region = build_elf(c, region_len);
    const std::vector<uint8_t> before = region;
    const decompressed_image image{region.data(), c.image_len, c.kernel_total_size, 0x3000};

    if (c.fatal) {
        EXPECT_TRUE(halts_with([&] { place_kernel_segments(image); }, c.fatal));
        return;
    }
    EXPECT_EQ(place_kernel_segments(image), ENTRY - LOAD_PHYSICAL_ADDR);
    EXPECT_EQ(serial_text(), "Parsing ELF... ");
    std::vector<uint8_t> expected = before;
    for (const segment& s : c.segments) {
        if (s.type != ELF_PT_LOAD) continue;
        std::memmove(expected.data() + (s.paddr - LOAD_PHYSICAL_ADDR), before.data() + s.offset,
                     s.filesz);
    }
    EXPECT_TRUE(region == expected);
    // The copy of the program headers went back to the heap.
    EXPECT_EQ(heap_live_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlacementTest, ::testing::ValuesIn(placement_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnpackTest, ProgramHeadersThatDoNotFitTheHeapHalt) {
    const placement_case c{.name = "one_load",
                           .segments = {{ELF_PT_LOAD, 0x2000, LOAD_PHYSICAL_ADDR, 0x100, MIB2}}};
    std::vector<uint8_t> region = build_elf(c, 0x8000);
    heap_end = heap_start + ELF_PROGRAM_HEADER_SIZE;  // a block may not end exactly at heap_end
    EXPECT_TRUE(halts_with(
        [&] { place_kernel_segments({region.data(), c.image_len, c.kernel_total_size, 0}); },
        MSG_PHDRS_ALLOC));
}

// ---- relocation ------------------------------------------------------------------------------

constexpr uint64_t KERNEL_BYTES = 0x2000;
constexpr uint64_t DATA_END = 0x1000;

uint32_t entry_for(int64_t offset) {
    return static_cast<uint32_t>(0x81000000 + offset);
}

// Kernel memory with a few values to relocate, then the table.
struct reloc_fixture {
    std::vector<uint8_t> bytes;
    decompressed_image image;
};

reloc_fixture make_reloc_fixture(const std::vector<uint32_t>& e64,
                                 const std::vector<uint32_t>& e32) {
    reloc_fixture f;
    f.bytes.assign(KERNEL_BYTES, 0);
    put<uint64_t>(f.bytes, 0x000, 0xffffffff81000000);
    put<uint64_t>(f.bytes, 0x100, 0xffffffff81000100);
    put<uint32_t>(f.bytes, 0x200, 0x81000200);
    put<uint32_t>(f.bytes, 0x204, 0xffffffff);
    put<uint64_t>(f.bytes, DATA_END, 5);
    auto push = [&f](uint32_t v) {
        f.bytes.resize(f.bytes.size() + 4);
        put<uint32_t>(f.bytes, f.bytes.size() - 4, v);
    };
    push(0);
    for (uint32_t e : e64) push(e);
    push(0);
    for (uint32_t e : e32) push(e);
    f.bytes.resize(f.bytes.size() + 8);  // room past the image for nothing: the walk ends above
    f.image = {f.bytes.data(), f.bytes.size() - 8, KERNEL_BYTES, DATA_END};
    return f;
}

struct relocation_case {
    const char* name;
    std::vector<uint32_t> entries64, entries32;
    uint64_t virt_base;
    const char* fatal;
    // {offset, width, value expected afterwards}
    std::vector<std::tuple<uint64_t, unsigned, uint64_t>> expect;
};

const relocation_case relocation_cases[] = {
    {"link_base_touches_nothing", {entry_for(0x100)}, {entry_for(0x200)}, 0x1000000, nullptr,
     {{0x100, 8, 0xffffffff81000100}, {0x200, 4, 0x81000200}}},
    {"one_large_page_up", {entry_for(0x100)}, {entry_for(0x200), entry_for(0x204)}, 0x1200000,
     nullptr,
     {{0x100, 8, 0xffffffff81200100}, {0x200, 4, 0x81200200}, {0x204, 4, 0x001fffff}}},
    // 0x81000000 sign-extends to the kernel's first virtual byte, the start of the output.
    {"entry_0x81000000_names_output_start", {entry_for(0)}, {}, 0x3000000, nullptr,
     {{0x000, 8, 0xffffffff83000000}}},
    {"location_at_kernel_data_end_accepted", {entry_for(DATA_END)}, {}, 0x1200000, nullptr,
     {{DATA_END, 8, 5 + 0x200000}}},
    {"32bit_one_byte_past_kernel_data_end", {}, {entry_for(DATA_END + 1)}, 0x1200000,
     MSG_RELOC32_OUTSIDE, {}},
    {"64bit_one_byte_past_kernel_data_end", {entry_for(DATA_END + 1)}, {}, 0x1200000,
     MSG_RELOC64_OUTSIDE, {}},
    {"32bit_below_kernel_start", {}, {entry_for(-1)}, 0x1200000, MSG_RELOC32_OUTSIDE, {}},
    {"positive_entry_is_outside", {}, {0x00000200}, 0x1200000, MSG_RELOC32_OUTSIDE, {}},
    {"empty_32bit_part", {entry_for(0x100)}, {}, 0x1200000, nullptr,
     {{0x100, 8, 0xffffffff81200100}, {0x200, 4, 0x81000200}}},
    {"both_parts_empty", {}, {}, 0x1200000, nullptr,
     {{0x100, 8, 0xffffffff81000100}, {0x200, 4, 0x81000200}}},
    // The 32-bit part is walked first: its bad entry halts before the 64-bit part's is seen.
    {"bad_in_both_parts_32bit_message_first", {entry_for(DATA_END + 1)}, {entry_for(-1)},
     0x1200000, MSG_RELOC32_OUTSIDE, {}},
    // The walk starts at the image's last entry; what it applied before a bad entry stays.
    {"applied_before_bad_entry_stays", {}, {entry_for(DATA_END + 8), entry_for(0x200)}, 0x1200000,
     MSG_RELOC32_OUTSIDE, {{0x200, 4, 0x81200200}}},
};

void PrintTo(const relocation_case& c, std::ostream* os) { *os << c.name; }

class RelocationTest : public UnpackTest,
                       public ::testing::WithParamInterface<relocation_case> {};

TEST_P(RelocationTest, AddsTheDeltaToEveryNamedLocation) {
    const relocation_case& c = GetParam();
    reloc_fixture f = make_reloc_fixture(c.entries64, c.entries32);
    if (c.fatal) {
        EXPECT_TRUE(halts_with([&] { relocate_kernel(f.image, c.virt_base); }, c.fatal));
    } else {
        relocate_kernel(f.image, c.virt_base);
        EXPECT_EQ(serial_text(), c.virt_base == LOAD_PHYSICAL_ADDR ? "No relocation needed... "
                                                                   : "Performing relocations... ");
    }
    for (const auto& [offset, width, value] : c.expect) {
        const uint64_t got = width == 8 ? get<uint64_t>(f.bytes, offset) : get<uint32_t>(f.bytes, offset);
        EXPECT_EQ(got, value) << "at offset 0x" << std::hex << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RelocationTest, ::testing::ValuesIn(relocation_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The firmware road has no console: a relocation error there halts without a word.
TEST(RelocationWithoutConsole, HaltsSilently) {
    reset_boot_state();
    reloc_fixture f = make_reloc_fixture({}, {entry_for(DATA_END + 1)});
    EXPECT_THROW(relocate_kernel(f.image, 0x1200000), cpu_halted);
    EXPECT_EQ(fake_cpu.halts, 1);
    EXPECT_TRUE(fake_port_io.log.empty());
}

// A table whose terminating zero is missing would walk on below the image; the walk stops at
// the image's first byte instead. Every word of these images is a valid entry, naming a location
// just past the image (which the walk itself never reads).
TEST_F(UnpackTest, RelocationWalkStopsAtTheImageStart) {
    struct {
        const char* name;
        bool zero_inside;  // a zero word ends the 32-bit part, so the 64-bit part runs off
    } cases[] = {{"32-bit part unterminated", false}, {"64-bit part unterminated", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_boot_state();
        attach_serial_console();
        std::vector<uint8_t> bytes(0x200);
        const uint64_t image_len = 0x100, location = 0x180;
        for (size_t at = 0; at < image_len; at += 4) put<uint32_t>(bytes, at, entry_for(location));
        if (c.zero_inside) put<uint32_t>(bytes, 0x40, 0);
        const decompressed_image image{bytes.data(), image_len, bytes.size(), location};
        EXPECT_TRUE(halts_with([&] { relocate_kernel(image, 0x1200000); },
                               MSG_RELOC_TABLE_UNTERMINATED));
    }
}

}  // namespace
