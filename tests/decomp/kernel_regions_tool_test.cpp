// The code regions the EFI stub protects, measured from the linked kernel at build time: on small
// hand-built kernel files, and on the demo kernel against the values its image carries.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/decomp/elf_fixture.h"
#include "tools/kernel_regions.h"
#include "tools/relocs_elf.h"

// The values the payload step generated for the demo kernel, linked from its payload object.
extern "C" {
// Checked only by the last test. `extern` is needed because a namespace-scope const otherwise has
// internal linkage, and C linkage keeps the names unmangled for the payload object. Both sizes are
// in bytes and the offset counts from the kernel's start.
extern const uint64_t kernel_code_size;
extern const uint64_t kernel_init_code_offset;
extern const uint64_t kernel_init_code_size;
}

namespace {

// Virtual address of the lowest segment in the built kernels. Expected offsets count from here, so
// a symbol at START + 0x40 is offset 0x40.
constexpr uint64_t START = 0xffffffff81000000;
constexpr uint64_t PHYS = 0x1000000;
constexpr uint64_t MiB = 0x100000;
constexpr uint64_t SHF_ALLOC = 0x2, SHF_WRITE = 0x1, SHF_EXECINSTR = 0x4;
constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3;

// One row of the section table to build. Only the header is written, with file offset 0 and no
// contents, so a size may far exceed the bytes in the file.
struct section {
    const char* name;
    uint64_t flags, addr, size;
};
struct named_symbol {
    const char* name;
    uint64_t value;
    // Section index of the symbol. 0 is ELF's undefined section, so a symbol with 0 here is in the
    // table but has no definition.
    uint16_t shndx;
};

using elf_fixture::append;

// Patches the index of the section-name table in a header already at the front of `b`, so it must
// run after the header is written. The copies in and out avoid reading a struct through a byte
// buffer.
void edit_shstrndx(std::vector<uint8_t>& b, uint16_t index) {
    elf::file_header h;
    std::memcpy(&h, b.data(), sizeof h);
    h.shstrndx = index;
    std::memcpy(b.data(), &h, sizeof h);
}

// A kernel of two LOAD segments (text from START, data 2 MiB aligned after it, `memsz` bytes in
// all), the given sections, a symbol table and the section names.
std::vector<uint8_t> build_kernel(uint64_t memsz, const std::vector<section>& sections,
                                  const std::vector<named_symbol>& symbols) {
    // Room for the file header, which is filled in last, when the offset and number of the section
    // headers are known.
    std::vector<uint8_t> b(sizeof(elf::file_header));
    const uint64_t phoff = b.size();
    elf::program_header text{elf::PT_LOAD, 5, 0, START, PHYS, 0x1000, 2 * MiB, 2 * MiB};
    // Takes what the 2 MiB text segment leaves of `memsz`: 4 MiB gives two segments of 2 MiB,
    // ending at START + 4 MiB. `memsz` must not be below 2 MiB, or the unsigned subtraction wraps.
    elf::program_header data{elf::PT_LOAD, 6, 0, START + 2 * MiB, PHYS + 2 * MiB, 0x1000,
                             memsz - 2 * MiB, 2 * MiB};
    append(b, data);  // out of order: the lowest by address is the kernel's start
    append(b, text);

    // Starts with a NUL so that name offset 0 reads as the empty string, as ELF string tables
    // require.
    std::string strtab(1, '\0');
    const uint64_t symtab_at = b.size();
    // ELF reserves symbol 0 as a null entry; real symbols follow it.
    append(b, elf::symbol{});
    for (const named_symbol& s : symbols) {
        elf::symbol sym{};
        // The offset is taken before the name is appended. With _sinittext first it is 1, and the
        // next name starts at 1 + 10 + 1 = 12.
        sym.name = static_cast<uint32_t>(strtab.size());
        sym.shndx = s.shndx;
        sym.value = s.value;
        append(b, sym);
        strtab += s.name;
        strtab += '\0';
    }
    const uint64_t symtab_size = b.size() - symtab_at;
    const uint64_t strtab_at = b.size();
    b.insert(b.end(), strtab.begin(), strtab.end());

    std::string shstrtab(1, '\0');
    // Entry 0 is the reserved null section, so the first section given gets index 1, the index
    // that the symbol helpers below use.
    std::vector<elf::section_header> sh(1);
    for (const section& s : sections) {
        sh.push_back({static_cast<uint32_t>(shstrtab.size()), SHT_PROGBITS, s.flags, s.addr, 0,
                      s.size, 0, 0, 16, 0});
        shstrtab += s.name;
        shstrtab += '\0';
    }
    // Computed before the symbol table's own header is pushed: with two given sections the size is
    // 3, the symbol table becomes entry 3 and its strings entry 4. Pushing another header between
    // them would break this link.
    const uint32_t strtab_index = static_cast<uint32_t>(sh.size() + 1);
    sh.push_back({0, SHT_SYMTAB, 0, 0, symtab_at, symtab_size, strtab_index, 0, 8, 24});
    sh.push_back({0, SHT_STRTAB, 0, 0, strtab_at, strtab.size(), 0, 0, 1, 0});
    const uint64_t shstrtab_at = b.size();
    b.insert(b.end(), shstrtab.begin(), shstrtab.end());
    // Must stay the last header, because the name-table index set below is the header count minus
    // one.
    sh.push_back({0, SHT_STRTAB, 0, 0, shstrtab_at, shstrtab.size(), 0, 0, 1, 0});
    const uint64_t shoff = b.size();
    for (const auto& s : sh) append(b, s);

    // Overwrites the space reserved at the start. The name-table index is not among the arguments,
    // so it is patched in the next step.
    elf_fixture::put_executable_header(b, phoff, 2, shoff, static_cast<uint16_t>(sh.size()));
    edit_shstrndx(b, static_cast<uint16_t>(sh.size() - 1));
    return b;
}

// Defines both bounds of the start-up code as virtual addresses in section 1. The order is not
// checked, which lets the refusal cases pass a reversed range.
std::vector<named_symbol> init_bounds(uint64_t from, uint64_t to) {
    return {{"_sinittext", from, 1}, {"_einittext", to, 1}};
}

struct regions_case {
    const char* name;
    uint64_t memsz;
    std::vector<section> sections;
    std::vector<named_symbol> symbols;
    // Expected code size, start-up code offset and start-up code size, in that order.
    kernel_regions want;
};

// Takes the list by value, so the caller's symbols stay as they were.
std::vector<named_symbol> with_etext(std::vector<named_symbol> symbols, uint64_t etext) {
    symbols.push_back({"_etext", etext, 1});
    return symbols;
}

TEST(KernelRegions, CodeRaisedTo2MiBAndInitCodeBetweenItsSymbols) {
    const section text{".text", SHF_ALLOC | SHF_EXECINSTR, START, 0x1234};
    // Ends at offset 0x502000, so counting it as code would raise the region to 6 MiB instead of 2
    // MiB.
    const section rodata{".rodata", SHF_ALLOC, START + 0x2000, 0x500000};
    // Starts exactly where a 2 MiB code region ends; touching the region is accepted, overlapping
    // it is not.
    const section data{".data", SHF_ALLOC | SHF_WRITE, START + 2 * MiB, 0x1000};
    // Lacks SHF_ALLOC, so it is never loaded. If it counted, the code region would grow to 42 MiB.
    const section debug_code{".debug_code", SHF_EXECINSTR, START + 40 * MiB, 0x100};
    // Only the code size is rounded: 0x1234 bytes of .text give 2 MiB and 2 MiB + 1 gives 4 MiB,
    // which is why .data moves to 4 MiB in that case. The start-up range stays exact, as in
    // 0x1aca000 - 0x1a31000 = 0x99000. In the _etext case .text alone would give 2 MiB, so the 4
    // MiB shows that the symbol takes precedence.
    const regions_case cases[] = {
        {"small_code", 4 * MiB, {text, data}, init_bounds(START, START + 0x1a0),
         {2 * MiB, 0, 0x1a0}},
        {"code_ends_on_2mib", 4 * MiB,
         {{".text", SHF_ALLOC | SHF_EXECINSTR, START, 2 * MiB}, data},
         init_bounds(START, START + 0x1000), {2 * MiB, 0, 0x1000}},
        {"code_one_byte_past_2mib", 8 * MiB,
         {{".text", SHF_ALLOC | SHF_EXECINSTR, START, 2 * MiB + 1},
          {".data", SHF_ALLOC | SHF_WRITE, START + 4 * MiB, 0x1000}},
         init_bounds(START, START + 0x1000), {4 * MiB, 0, 0x1000}},
        // The code section alone: read-only data, other code (start-up code placed later, as
        // here) and unloaded code (debugging) do not make the code region.
        {"code_section_only", 48 * MiB,
         {text, rodata, {".init.text", SHF_ALLOC | SHF_EXECINSTR, START + 0x1a31000, 0x99000},
          data, debug_code},
         init_bounds(START + 0x1a31000, START + 0x1aca000), {2 * MiB, 0x1a31000, 0x99000}},
        // Where the kernel defines _etext, the code ends there.
        {"etext_ends_the_code", 8 * MiB,
         {text, rodata, {".data", SHF_ALLOC | SHF_WRITE, START + 4 * MiB, 0x1000}},
         with_etext(init_bounds(START, START + 0x100), START + 2 * MiB + 1), {4 * MiB, 0, 0x100}},
        {"empty_init_code", 4 * MiB, {text, data}, init_bounds(START + 0x40, START + 0x40),
         {2 * MiB, 0x40, 0}},
        // An empty range protects nothing, so writable data around it does no harm.
        {"empty_init_code_in_data", 4 * MiB, {text, data},
         init_bounds(START + 2 * MiB + 0x40, START + 2 * MiB + 0x40), {2 * MiB, 2 * MiB + 0x40, 0}},
        // Start-up code after the data, on a page of its own: the data ends where its first page
        // starts, the zero-initialised data starts where its last page ends.
        {"init_code_on_pages_of_its_own", 4 * MiB,
         {text, data, {".init.text", SHF_ALLOC | SHF_EXECINSTR, START + 2 * MiB + 0x1000, 0x800},
          {".bss", SHF_ALLOC | SHF_WRITE, START + 2 * MiB + 0x2000, 0x1000}},
         init_bounds(START + 2 * MiB + 0x1000, START + 2 * MiB + 0x1800),
         {2 * MiB, 2 * MiB + 0x1000, 0x800}},
    };
    for (const regions_case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_regions got;
        std::string error;
        // A failed measurement ends the whole test, since the fields compared below would mean
        // nothing.
        ASSERT_TRUE(measure_kernel_regions(build_kernel(c.memsz, c.sections, c.symbols), got,
                                           error))
            << error;
        EXPECT_EQ(got.code_size, c.want.code_size);
        EXPECT_EQ(got.init_code_offset, c.want.init_code_offset);
        EXPECT_EQ(got.init_code_size, c.want.init_code_size);
    }
}

struct refused_case {
    const char* name;
    std::vector<section> sections;
    std::vector<named_symbol> symbols;
    // Text that must occur somewhere in the error, so a case can pin the full wording or just the
    // part that tells it apart.
    const char* error_part;
};

TEST(KernelRegions, KernelsWithoutMeasurableRegionsAreRefused) {
    const section text{".text", SHF_ALLOC | SHF_EXECINSTR, START, 0x1234};
    // Fills half of the page at offsets 0x201000 to 0x202000. The page cases below need this gap
    // between the code's end and the page's end.
    const section init_text{".init.text", SHF_ALLOC | SHF_EXECINSTR, START + 2 * MiB + 0x1000,
                            0x800};
    const auto init_after_data = init_bounds(START + 2 * MiB + 0x1000, START + 2 * MiB + 0x1800);
    // The limits are tried by one byte where possible, against a kernel of 4 MiB. Data at 2 MiB -
    // 1 puts its first byte in the code region; .data of 0x1001 bytes from 0x200000 puts its last
    // byte on the start-up page; .bss at 0x201fff takes that page's final byte, although the
    // start-up code itself ends at 0x201800.
    const refused_case cases[] = {
        {"no_code_section", {{".rodata", SHF_ALLOC, START, 0x1000}},
         init_bounds(START, START + 0x10),
         "neither a .text section nor _etext: the end of the kernel's code is unknown; define "
         "_etext at the end of the code"},
        {"code_outside_kernel", {{".text", SHF_ALLOC | SHF_EXECINSTR, START + 5 * MiB, 0x10}},
         init_bounds(START, START + 0x10), "the kernel's code (up to 0xffffffff81500010) does "
                                           "not lie inside the kernel"},
        {"etext_outside_kernel", {text}, with_etext(init_bounds(START, START + 0x10), START - 1),
         "does not lie inside the kernel"},
        // The refusal names the missing bound and shows the empty range to write.
        {"no_end_symbol", {text}, {{"_sinittext", START, 1}},
         "_einittext is missing: bound the code the kernel runs from its entry until it runs on "
         "page tables of its own with _sinittext = .; before it and _einittext = .; after it in "
         "the link script, or, with no such code apart, define the empty range "
         "_sinittext = .; _einittext = .; inside .text"},
        {"end_symbol_undefined", {text}, {{"_sinittext", START, 1}, {"_einittext", 0, 0}},
         "_einittext is missing"},
        {"no_start_symbol", {text}, {{"_einittext", START, 1}}, "_sinittext is missing"},
        {"no_bounds", {text}, {}, "_sinittext and _einittext are missing"},
        {"bounds_reversed", {text}, init_bounds(START + 0x100, START), "inside the kernel"},
        {"init_code_past_kernel", {text}, init_bounds(START, START + 4 * MiB + 1),
         "inside the kernel"},
        {"init_code_below_kernel", {text}, init_bounds(START - 0x1000, START),
         "inside the kernel"},
        {"data_in_the_code_region",
         {text, {".data", SHF_ALLOC | SHF_WRITE, START + 2 * MiB - 1, 0x10}},
         init_bounds(START, START + 0x10),
         "writable section .data lies inside the code region 0xffffffff81000000-"
         "0xffffffff81200000"},
        // Names come from the file: the refusal stays one line.
        {"section_name_with_a_newline",
         {text, {"da\nta", SHF_ALLOC | SHF_WRITE, START + 0x100000, 0x10}},
         init_bounds(START, START + 0x10), "writable section da\\x0ata lies inside the code"},
        {"data_on_the_first_page_of_the_init_code",
         {text, {".data", SHF_ALLOC | SHF_WRITE, START + 2 * MiB, 0x1001}, init_text},
         init_after_data,
         "writable section .data lies inside the pages of the start-up code (_sinittext-"
         "_einittext) 0xffffffff81201000-0xffffffff81202000"},
        {"bss_on_the_last_page_of_the_init_code",
         {text, init_text, {".bss", SHF_ALLOC | SHF_WRITE, START + 2 * MiB + 0x1fff, 0x10}},
         init_after_data, "writable section .bss lies inside the pages of the start-up code"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel_regions got;
        std::string error;
        // `got` is not examined after a refusal. The check does not stop the loop, so the
        // remaining cases still run.
        EXPECT_FALSE(measure_kernel_regions(build_kernel(4 * MiB, c.sections, c.symbols), got,
                                            error));
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
    kernel_regions got;
    std::string error;
    // Sixteen bytes are fewer than an ELF64 file header's 64, and only the first matches the ELF
    // magic. Just the refusal is checked, not its wording.
    EXPECT_FALSE(measure_kernel_regions(std::vector<uint8_t>(16, 0x7f), got, error));
}

// The demo kernel's values as the image carries them: its .text section (found by name) ends
// inside the code region and less than 2 MiB before its end, and its entry point lies in the
// initialisation code.
TEST(KernelRegions, DemoImageCarriesItsKernelsOwnRegions) {
    std::ifstream in(DEMO_KERNEL_ELF, std::ios::binary);
    ASSERT_TRUE(in) << DEMO_KERNEL_ELF;
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    elf::file_header h;
    std::memcpy(&h, file.data(), sizeof h);
    // The headers are read here independently of measure_kernel_regions, so a mistake in that
    // function cannot hide itself in the checks that follow.
    std::vector<elf::section_header> sh(h.shnum);
    std::memcpy(sh.data(), file.data() + h.shoff, h.shnum * sizeof(elf::section_header));
    // Each section's name field is an offset into this table, whose header is found through
    // shstrndx.
    const char* names = reinterpret_cast<const char*>(file.data() + sh[h.shstrndx].offset);
    const elf::section_header* text = nullptr;
    for (const auto& s : sh)
        if (std::strcmp(names + s.name, ".text") == 0) text = &s;
    ASSERT_NE(text, nullptr);

    // Offset of the first byte after .text, counted from the kernel's start like the generated
    // values.
    const uint64_t text_end = text->addr + text->size - START;
    EXPECT_LE(text_end, kernel_code_size);
    // Together with the checks on either side, this leaves one possible value: the smallest
    // multiple of 2 MiB that holds .text. An end at 0x1234, for example, would allow only 2 MiB.
    EXPECT_GT(text_end, kernel_code_size - 2 * MiB);
    EXPECT_EQ(kernel_code_size % (2 * MiB), 0u);
    // Subtracting the physical base gives an offset comparable with the virtual ones, because
    // START is loaded at PHYS.
    const uint64_t entry = h.entry - PHYS;  // e_entry is physical
    EXPECT_GE(entry, kernel_init_code_offset);
    // Strictly below the end: the range is half-open, so an empty start-up range could not contain
    // the entry.
    EXPECT_LT(entry, kernel_init_code_offset + kernel_init_code_size);

    // Measures the same file again and requires the exact values linked into the image, so an
    // image carrying the regions of a different kernel fails here even if the looser checks above
    // pass.
    kernel_regions measured;
    std::string error;
    ASSERT_TRUE(measure_kernel_regions(file, measured, error)) << error;
    EXPECT_EQ(measured.code_size, kernel_code_size);
    EXPECT_EQ(measured.init_code_offset, kernel_init_code_offset);
    EXPECT_EQ(measured.init_code_size, kernel_init_code_size);
}

}  // namespace
