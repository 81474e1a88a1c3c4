// The host code of `make image` on arbitrary kernel files: the kernel check, and on its own (so
// that inputs the check stops early still reach them) the relocation-table extractor and the
// measuring of the code regions.
//
// Input: the linked kernel's ELF file, whole. A file that is refused gets a message of one line;
// what a passing kernel yields must hold together (table entries inside its file-backed bytes,
// regions inside its memory). The entry rule is judged apart from the check's own code: the
// regions are derived here from the section and symbol tables as the README states them, and a
// passing kernel's entry must lie in one, a kernel refused for its entry's place in neither.
// Anything else aborts.
//
// Seeds: small kernels linked at 4 KiB pages (so the files stay small) with p_align raised to
// 2 MiB: one that passes, one whose zero-initialised data is a LOAD segment of its own (no file
// bytes, file offset 0), and ones with writable data in the code region, start-up code after the
// data, and a reference to an absolute symbol inside the kernel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/kernel_check.h"
#include "tools/kernel_regions.h"
#include "tools/relocs_elf.h"
#include "tools/relocs_table.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

// A refusal is one non-empty line.
void require_one_line(const std::string& error) {
    require(!error.empty() && error.find('\n') == std::string::npos);
}

void check_table(const relocation_table& table) {
    const uint64_t low = KERNEL_WINDOW_START & 0xffffffff;
    for (const auto* entries : {&table.entries64, &table.entries32})
        for (uint32_t entry : *entries)
            require(entry >= low && entry - low < table.kernel_data_end);
    require(table.kernel_data_end <= table.kernel_total_size);
}

void check_regions(const kernel_regions& regions, uint64_t kernel_total_size) {
    require(regions.code_size % KERNEL_CODE_ALIGN == 0 && regions.code_size != 0);
    require(regions.init_code_offset <= kernel_total_size &&
            regions.init_code_size <= kernel_total_size - regions.init_code_offset);
}

// The value of a symbol the README names: unknown when the kernel defines it with two values,
// which leaves the rule's reading open.
struct named_value {
    bool found = false, ambiguous = false;
    uint64_t value = 0;
    void take(uint64_t v) {
        ambiguous |= found && v != value;
        found = true;
        value = v;
    }
};

// Where the README says the entry may lie, in virtual addresses: the code region, from the
// kernel's start (0xffffffff81000000, where it is linked) to the end of .text, or _etext where the
// kernel defines it, raised to 2 MiB; and the start-up code, _sinittext up to _einittext. Unknown
// where the file does not say (or says it twice over).
struct entry_regions {
    bool known = false;
    uint64_t code_end = 0, init_start = 0, init_end = 0;
};

entry_regions readme_regions(const std::vector<uint8_t>& file) {
    entry_regions out;
    elf::file_header h;
    if (!elf::read_record(file, 0, h)) return out;
    std::vector<elf::section_header> sections;
    std::string unread;
    if (!elf::read_section_headers(file, h, sections, unread)) return out;
    named_value etext, sinittext, einittext, text_end;
    for (const auto& s : sections) {
        if (h.shstrndx < sections.size() && (s.flags & elf::SHF_ALLOC) &&
            elf::string_at(file, sections[h.shstrndx], s.name) == ".text") {
            if (s.addr > UINT64_MAX - s.size) return out;
            text_end.take(s.addr + s.size);
        }
        if (s.type != elf::SHT_SYMTAB || s.link >= sections.size()) continue;
        for (uint64_t at = 0; s.size >= sizeof(elf::symbol) && at <= s.size - sizeof(elf::symbol);
             at += sizeof(elf::symbol)) {
            elf::symbol sym;
            if (s.offset > UINT64_MAX - at || !elf::read_record(file, s.offset + at, sym))
                return out;
            if (sym.shndx == elf::SHN_UNDEF) continue;
            const std::string name = elf::string_at(file, sections[s.link], sym.name);
            if (name == "_etext") etext.take(sym.value);
            if (name == "_sinittext") sinittext.take(sym.value);
            if (name == "_einittext") einittext.take(sym.value);
        }
    }
    const named_value& code = etext.found ? etext : text_end;
    if (!code.found || code.ambiguous || !sinittext.found || sinittext.ambiguous ||
        !einittext.found || einittext.ambiguous || code.value <= KERNEL_WINDOW_START)
        return out;
    // The code ends less than 2 GiB above the start: raising it cannot wrap, the region's end
    // may pass 2^64 and stops there.
    const uint64_t raised = (code.value - KERNEL_WINDOW_START + KERNEL_CODE_ALIGN - 1) /
                            KERNEL_CODE_ALIGN * KERNEL_CODE_ALIGN;
    out.code_end = raised > UINT64_MAX - KERNEL_WINDOW_START ? UINT64_MAX
                                                              : KERNEL_WINDOW_START + raised;
    out.init_start = sinittext.value;
    out.init_end = einittext.value;
    out.known = true;
    return out;
}

// e_entry is a physical address: the kernel's start, physical 0x1000000, is 0xffffffff81000000.
bool entry_in_regions(uint64_t entry, const entry_regions& r) {
    const uint64_t v = entry + KERNEL_MAP_BASE;
    return (v >= KERNEL_WINDOW_START && v < r.code_end) || (v >= r.init_start && v < r.init_end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);

    kernel_facts facts;
    std::string error;
    // The check has read the file header of any file it passes or refuses for the entry's place.
    const entry_regions readme = readme_regions(file);
    uint64_t entry = 0;
    elf::read_record(file, 0x18, entry);
    if (check_kernel(file, facts, error)) {
        check_table(facts.table);
        check_regions(facts.regions, facts.table.kernel_total_size);
        require(!readme.known || entry_in_regions(entry, readme));
        const std::vector<uint8_t> image = build_decompressed_image(file, facts.table);
        if (!check_image_size(image.size(), facts.table.kernel_total_size, error))
            require_one_line(error);
    } else {
        require_one_line(error);
        if (error.find("lies outside the regions the EFI stub maps executable") !=
            std::string::npos)
            require(!readme.known || !entry_in_regions(entry, readme));
    }

    relocation_table table;
    error.clear();
    if (!extract_relocation_table(file, table, error)) require_one_line(error);

    kernel_regions regions;
    error.clear();
    if (!measure_kernel_regions(file, regions, error)) require_one_line(error);
    return 0;
}
