// The relocation-table extractor on small hand-built kernel files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/decomp/elf_fixture.h"
#include "tools/relocs_elf.h"
#include "tools/relocs_table.h"

namespace {

// Checks extract_relocation_table and build_decompressed_image on ELF images assembled in memory.
// build_kernel turns lists of segments and relocations into file bytes, and the table of extractor
// cases feeds it one row at a time through a single parameterised test. A row expects either the
// two sorted entry lists and the kernel sizes or a piece of the error message. Two plain tests
// follow: one fixes the byte layout of the decompressed image, the other the refusal of unsuitable
// input. Addresses in the rows build on TEXT and DATA, which must stay in step with the physical
// addresses in KERNEL_LOADS.
constexpr uint64_t TEXT = 0xffffffff81000000;
constexpr uint64_t DATA = 0xffffffff81200000;

// Symbols of the test file: 1 defined at the start of .text, 2 absolute (0), 3 undefined, 4
// absolute at an address inside the kernel (what a link script's ALIGN(_end, ...) outside
// sections gives).
constexpr uint32_t SYM_TEXT = 1, SYM_ABS = 2, SYM_UNDEF = 3, SYM_ABS_IN_KERNEL = 4;

// The offset is a virtual address for relocations of .text, but a small offset into the section
// for those of the debugging section.
struct reloc {
    uint32_t type;
    uint32_t symbol;
    uint64_t offset;
};

// Where memsz exceeds filesz, the difference is zero-initialised memory with no bytes in the file.
struct load {
    uint64_t paddr, filesz, memsz;
};

using elf_fixture::append;

// Header, program headers, symbol table, relocations of .text and of a debugging section, and
// the section headers.
std::vector<uint8_t> build_kernel(const std::vector<load>& loads, const std::vector<reloc>& text,
                                  const std::vector<reloc>& debug) {
    // Room for the ELF header is reserved first and filled in last, because the offset of the
    // section headers is known only once everything before them has been appended.
    std::vector<uint8_t> b(sizeof(elf::file_header));
    for (const load& l : loads) {
        elf::program_header ph{};
        ph.type = elf::PT_LOAD;
        ph.paddr = l.paddr;
        ph.vaddr = l.paddr + KERNEL_MAP_BASE;
        ph.filesz = l.filesz;
        ph.memsz = l.memsz;
        ph.align = 0x200000;
        append(b, ph);
    }
    const uint64_t symtab_at = b.size();
    // The position in this array is the symbol's index, so the order must match the SYM_
    // constants; entry 0 is the null symbol.
    const uint16_t shndx[] = {0, 1, elf::SHN_ABS, elf::SHN_UNDEF, elf::SHN_ABS};
    for (uint16_t s : shndx) {
        elf::symbol sym{};
        sym.shndx = s;
        // The bytes appended since symtab_at, divided by the symbol size, give the index of the
        // symbol being built. SYM_TEXT is 1, so the test holds when exactly one symbol precedes
        // it. Symbols matched by neither line keep the value 0.
        if (b.size() - symtab_at == SYM_TEXT * sizeof sym) sym.value = TEXT;
        if (b.size() - symtab_at == SYM_ABS_IN_KERNEL * sizeof sym) sym.value = DATA + 0x200000;
        append(b, sym);
    }
    auto put_relas = [&b](const std::vector<reloc>& rs) {
        // The info word of a 64-bit ELF relocation holds the symbol index in its upper half and
        // the type in its lower half. The addend is 0, so an absolute reference resolves to the
        // symbol's value itself.
        for (const reloc& r : rs) append(b, elf::rela{r.offset, uint64_t{r.symbol} << 32 | r.type, 0});
    };
    const uint64_t text_rela_at = b.size();
    put_relas(text);
    const uint64_t debug_rela_at = b.size();
    put_relas(debug);

    std::vector<elf::section_header> sh(6);
    sh[1].type = 1;  // .text
    sh[1].flags = elf::SHF_ALLOC | 0x4;
    sh[1].addr = TEXT;
    // The flags stay zero, and the missing SHF_ALLOC is what marks the section as not loaded.
    sh[2].type = 1;  // .debug_info: not loaded
    sh[3].type = 2;  // .symtab
    sh[3].offset = symtab_at;
    sh[3].size = sizeof shndx / sizeof shndx[0] * sizeof(elf::symbol);
    // The values 3 and 1 after the size are the link to the symbol table's section and the index
    // of the section being relocated. The next header differs in the latter, 2, which ties its
    // relocations to the debugging section.
    sh[4] = {0, elf::SHT_RELA, 0, 0, text_rela_at, text.size() * sizeof(elf::rela), 3, 1, 8, 24};
    sh[5] = {0, elf::SHT_RELA, 0, 0, debug_rela_at, debug.size() * sizeof(elf::rela), 3, 2, 8, 24};
    const uint64_t shoff = b.size();
    for (const auto& s : sh) append(b, s);

    elf_fixture::put_executable_header(b, sizeof(elf::file_header),
                                       static_cast<uint16_t>(loads.size()), shoff,
                                       static_cast<uint16_t>(sh.size()));
    return b;
}

// Text at the link base, data on the next 2 MiB page: kernel_data_end 0x200100.
const std::vector<load> KERNEL_LOADS = {{0x1000000, 0x1000, 0x1000}, {0x1200000, 0x100, 0x3000}};

struct extractor_case {
    const char* name;
    std::vector<reloc> text;
    std::vector<reloc> debug = {};
    std::vector<uint32_t> entries64 = {}, entries32 = {};
    const char* error = nullptr;  // part of the expected message; null: success
    // Copied when a case is built. KERNEL_LOADS has to be defined above the case table, since both
    // are initialised at run time in the order of their definitions.
    std::vector<load> loads = KERNEL_LOADS;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const extractor_case& c, std::ostream* os) { *os << c.name; }

// Expected entries are the low 32 bits of the location, so DATA + 0x8 becomes 0x81200008; R_64
// locations go to entries64 and R_32S ones to entries32. At the upper boundary, four bytes at DATA
// + 0xfc end exactly at DATA + 0x100, the end of the file-backed data, while eight bytes there
// would end at 0x104 and are refused.
const extractor_case extractor_cases[] = {
    {.name = "absolute_references_collected_and_sorted",
     .text = {{elf::R_32S, SYM_TEXT, TEXT + 0x300}, {elf::R_64, SYM_TEXT, DATA + 0x8},
              {elf::R_32S, SYM_TEXT, TEXT + 0x200}, {elf::R_64, SYM_TEXT, TEXT + 0x100}},
     .entries64 = {0x81000100, 0x81200008},
     .entries32 = {0x81000200, 0x81000300}},
    {.name = "relative_references_need_nothing",
     .text = {{elf::R_PC32, SYM_TEXT, TEXT + 0x10}, {elf::R_PLT32, SYM_TEXT, TEXT + 0x20},
              {elf::R_PC64, SYM_TEXT, TEXT + 0x30}, {elf::R_NONE, 0, TEXT + 0x40}}},
    {.name = "absolute_symbols_stay", .text = {{elf::R_64, SYM_ABS, TEXT + 0x10},
                                               {elf::R_32S, 0, TEXT + 0x20}}},
    {.name = "absolute_symbol_inside_the_kernel_refused",
     .text = {{elf::R_32S, SYM_ABS_IN_KERNEL, TEXT + 0x10}},
     .error = "symbol #4 (0xffffffff81400000) is absolute but its reference at 0xffffffff81000010 "
              "writes 0xffffffff81400000, an address in the kernel, which would not move with "
              "it: name places in the kernel by symbols defined inside an output section of the "
              "link script"},
    {.name = "unloaded_sections_ignored", .text = {},
     .debug = {{9, SYM_UNDEF, 0x10}, {elf::R_64, SYM_TEXT, 0x20}}},
    {.name = "unsupported_type_refused", .text = {{9, SYM_TEXT, TEXT + 0x10}},
     .error = "relocation type 9"},
    {.name = "undefined_symbol_refused", .text = {{elf::R_64, SYM_UNDEF, TEXT + 0x10}},
     .error = "undefined symbol"},
    {.name = "location_below_kernel_refused", .text = {{elf::R_64, SYM_TEXT, TEXT - 8}},
     .error = "outside the kernel"},
    // A location must lie whole below kernel_data_end.
    {.name = "32bit_location_ending_at_data_end",
     .text = {{elf::R_32S, SYM_TEXT, DATA + 0xfc}}, .entries32 = {0x812000fc}},
    {.name = "64bit_location_past_data_end_refused",
     .text = {{elf::R_64, SYM_TEXT, DATA + 0xfc}}, .error = "outside the kernel"},
    // A last segment of zero-initialised data alone leaves the file-backed bytes where they
    // were: the data segment's zero-initialised tail is no place for a location either.
    {.name = "location_before_a_segment_without_file_bytes_refused",
     .text = {{elf::R_64, SYM_TEXT, DATA + 0x1000}}, .error = "outside the kernel",
     .loads = {KERNEL_LOADS[0], KERNEL_LOADS[1], {0x1400000, 0, 0x1000}}},
    {.name = "lowest_segment_off_link_base_refused", .text = {},
     .error = "must start at physical", .loads = {{0x2000000, 0x100, 0x100}}},
};

class ExtractorTest : public ::testing::TestWithParam<extractor_case> {};

TEST_P(ExtractorTest, CollectsTheLocationsTheBootImageMustAdjust) {
    const extractor_case& c = GetParam();
    relocation_table table;
    std::string error;
    const bool ok = extract_relocation_table(build_kernel(c.loads, c.text, c.debug), table, error);
    if (c.error) {
        EXPECT_FALSE(ok);
        // Only a part of the message has to match, so a row can name just the words that tell its
        // refusal from the others.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        return;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(table.entries64, c.entries64);
    EXPECT_EQ(table.entries32, c.entries32);
    // Both sizes count from the link base at 0x1000000: 0x1200000 + 0x3000 gives 0x203000 in
    // memory, and 0x1200000 + 0x100 gives 0x200100 in the file. They are fixed numbers because the
    // rows expecting success use KERNEL_LOADS; one with other segments would need its own.
    EXPECT_EQ(table.kernel_total_size, 0x203000u);
    EXPECT_EQ(table.kernel_data_end, 0x200100u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtractorTest, ::testing::ValuesIn(extractor_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Entries are stored as little-endian 32-bit words, so 0x81000010 becomes 10 00 00 81. A zero word
// stands before each list, which lets a reader walking back from the end of the image see where
// each list stops.
TEST(DecompressedImage, ElfThenZeroThe64BitEntriesZeroThe32BitEntries) {
    relocation_table table;
    table.entries64 = {0x81000010, 0x81000020};
    table.entries32 = {0x81000030};
    const std::vector<uint8_t> image = build_decompressed_image({0xaa, 0xbb}, table);
    const std::vector<uint8_t> expected = {0xaa, 0xbb,                    // the ELF file
                                           0, 0, 0, 0,                    // end of the 64-bit part
                                           0x10, 0, 0, 0x81, 0x20, 0, 0, 0x81,
                                           0, 0, 0, 0,                    // end of the 32-bit part
                                           0x30, 0, 0, 0x81};             // last entry last
    EXPECT_EQ(image, expected);
}

TEST(ExtractorInput, NotAKernelFileIsRefused) {
    relocation_table table;
    std::string error;
    std::vector<uint8_t> file = build_kernel(KERNEL_LOADS, {}, {});
    // Byte 18 is the low byte of the machine field, after 16 identification bytes and the two-byte
    // file type.
    file[18] = 3;  // e_machine i386
    EXPECT_FALSE(extract_relocation_table(file, table, error));
    // Three bytes stop inside the ELF magic, so the length has to be checked before any header
    // field is read.
    EXPECT_FALSE(extract_relocation_table({0x7f, 'E', 'L'}, table, error));
}

}  // namespace
