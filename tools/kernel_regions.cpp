/*
 * Works out, from the linked ELF file alone, which part of the kernel is code and which is
 * start-up code, and refuses a kernel whose layout cannot have those parts made read-only. The
 * LOAD segments give the kernel's virtual extent, the symbol tables and section headers give the
 * bounds inside it, and each bound is tested against the extent before a size or offset is derived
 * from it. Only then are writable sections compared with the two resulting ranges. Every refusal
 * returns false with a message in the caller's error string.
 */
#include "tools/kernel_regions.h"

#include <algorithm>

#include "tools/relocs_elf.h"

namespace {

using elf::hex;

// start + size, or the top of the address space where the file's numbers would wrap past it.
uint64_t end_of(uint64_t start, uint64_t size) {
    return start > UINT64_MAX - size ? UINT64_MAX : start + size;
}

// The mask works only for a power of two: 0x1234 with align 0x1000 gives 0x1000.
uint64_t align_down(uint64_t value, uint64_t align) { return value & ~(align - 1); }

// Raised to a multiple of `align`; false when that leaves 64 bits.
bool align_up(uint64_t value, uint64_t align, uint64_t& out) {
    // A value already on a boundary stays put: with align 0x200000, 0x200000 is kept and 0x200001
    // becomes 0x400000. On false, out is left untouched.
    if (value > UINT64_MAX - (align - 1)) return false;
    out = align_down(value + align - 1, align);
    return true;
}

// The flag is separate from the value because zero is a legal symbol value and cannot stand for
// "absent".
struct named_symbol {
    bool found = false;
    uint64_t value = 0;
};

// The defined symbols of the kernel's symbol tables that measuring needs.
struct region_symbols {
    named_symbol etext, sinittext, einittext;
};

bool read_symbols(const std::vector<uint8_t>& file,
                  const std::vector<elf::section_header>& sections, region_symbols& symbols,
                  std::string& error) {
    for (const auto& symtab : sections) {
        if (symtab.type != elf::SHT_SYMTAB || symtab.link >= sections.size()) continue;
        const auto& strtab = sections[symtab.link];
        // The size test comes first because the subtraction after it would wrap for a table
        // shorter than one record. A trailing partial record is ignored: with 24-byte records, a
        // 50-byte table yields offsets 0 and 24.
        for (uint64_t off = 0; symtab.size >= sizeof(elf::symbol) &&
                               off <= symtab.size - sizeof(elf::symbol);
             off += sizeof(elf::symbol)) {
            elf::symbol sym;
            // The sum is tested for wrapping before it is formed; a wrapped offset could land back
            // inside the file and read unrelated bytes as a symbol.
            if (symtab.offset > UINT64_MAX - off ||
                !elf::read_record(file, symtab.offset + off, sym)) {
                error = "symbol table outside the file";
                return false;
            }
            // An undefined entry is only a reference, so its value must not count as a bound.
            if (sym.shndx == elf::SHN_UNDEF) continue;
            const std::string name = elf::string_at(file, strtab, sym.name);
            named_symbol* wanted = name == "_etext"       ? &symbols.etext
                                   : name == "_sinittext" ? &symbols.sinittext
                                   : name == "_einittext" ? &symbols.einittext
                                                          : nullptr;
            // When a name is defined more than once, the last definition read wins.
            if (wanted) *wanted = {true, sym.value};
        }
    }
    return true;
}

// The end of the .text section, by the section-name string table.
bool text_section_end(const std::vector<uint8_t>& file, const elf::file_header& header,
                      const std::vector<elf::section_header>& sections, uint64_t& end) {
    if (header.shstrndx >= sections.size()) return false;
    for (const auto& s : sections) {
        if (!(s.flags & elf::SHF_ALLOC) ||
            elf::string_at(file, sections[header.shstrndx], s.name) != ".text")
            continue;
        // A section that wraps counts as having no usable end, so the caller refuses it just as it
        // does a missing .text.
        if (s.addr > UINT64_MAX - s.size) return false;
        end = s.addr + s.size;
        return true;
    }
    return false;
}

// Refuses a writable section that overlaps [begin, end): the firmware would make it read-only.
bool check_no_writable_section(const std::vector<uint8_t>& file, const elf::file_header& header,
                               const std::vector<elf::section_header>& sections, uint64_t begin,
                               uint64_t end, const std::string& region, const char* layout,
                               std::string& error) {
    for (const auto& s : sections) {
        if ((s.flags & (elf::SHF_ALLOC | elf::SHF_WRITE)) != (elf::SHF_ALLOC | elf::SHF_WRITE) ||
            s.size == 0)
            continue;
        const uint64_t s_end = end_of(s.addr, s.size);
        // Both ranges are half-open, so touching is allowed: a section starting exactly at end, or
        // ending exactly at begin, passes.
        if (s.addr >= end || s_end <= begin) continue;
        std::string name;
        if (header.shstrndx < sections.size())
            name = elf::printable(elf::string_at(file, sections[header.shstrndx], s.name));
        error = "writable section " + (name.empty() ? std::string("at ") + hex(s.addr) : name) +
                " lies inside " + region + " " + hex(begin) + "-" + hex(end) +
                ", which the EFI stub makes read-only: " + layout;
        return false;
    }
    return true;
}

// Names the missing bound(s) and what to write for a kernel without start-up code of its own.
std::string missing_init_bounds(const region_symbols& symbols) {
    // Call this only when at least one bound is missing; with both found, the last branch would
    // still blame _einittext.
    const char* missing = !symbols.sinittext.found && !symbols.einittext.found
                              ? "_sinittext and _einittext are missing"
                          : !symbols.sinittext.found ? "_sinittext is missing"
                                                     : "_einittext is missing";
    return std::string(missing) +
           ": bound the code the kernel runs from its entry until it runs on page tables of its "
           "own with _sinittext = .; before it and _einittext = .; after it in the link script, "
           "or, with no such code apart, define the empty range _sinittext = .; _einittext = .; "
           "inside .text";
}

}  // namespace

bool measure_kernel_regions(const std::vector<uint8_t>& file, kernel_regions& regions,
                            std::string& error) {
    // Results of an earlier call are cleared, but a later refusal can leave some fields filled in,
    // so use them only after a return of true.
    regions = kernel_regions{};
    elf::file_header header;
    std::vector<elf::program_header> segments;
    if (!elf::read_executable_header(file, header, error) ||
        !elf::read_program_headers(file, header, segments, error))
        return false;

    // The kernel's extent in virtual memory, from its lowest LOAD segment (by physical address,
    // the one the boot image places first) to the end of its highest.
    uint64_t lowest_paddr = UINT64_MAX, start = 0, end = 0;
    for (const auto& ph : segments) {
        if (ph.type != elf::PT_LOAD) continue;
        if (ph.paddr < lowest_paddr) {
            lowest_paddr = ph.paddr;
            start = ph.vaddr;
        }
        end = std::max(end, end_of(ph.vaddr, ph.memsz));
    }
    if (lowest_paddr == UINT64_MAX) {
        error = "no LOAD segment";
        return false;
    }

    std::vector<elf::section_header> sections;
    region_symbols symbols;
    if (!elf::read_section_headers(file, header, sections, error) ||
        !read_symbols(file, sections, symbols, error))
        return false;

    // The code section only: read-only data after it and the start-up code, wherever it lies,
    // are not the code region.
    uint64_t code_end = symbols.etext.value;
    // _etext takes precedence; the section is looked up only when the symbol is absent.
    if (!symbols.etext.found && !text_section_end(file, header, sections, code_end)) {
        error = "neither a .text section nor _etext: the end of the kernel's code is unknown; "
                "define _etext at the end of the code (_etext = .; in the link script after "
                "the code sections)";
        return false;
    }
    // Testing code_end against start first keeps the subtraction from wrapping. With start
    // 0xffffffff81000000 and code_end 0xffffffff81234567, the 0x234567 bytes of code become a
    // region of 0x400000. Only the unrounded end must lie in the kernel; the rounded region may
    // reach past it.
    if (code_end <= start || code_end > end ||
        !align_up(code_end - start, KERNEL_CODE_ALIGN, regions.code_size)) {
        error = "the kernel's code (up to " + hex(code_end) + ") does not lie inside the " +
                "kernel " + hex(start) + "-" + hex(end) + ": _etext, or the end of .text, " +
                "must lie past the kernel's start and not past its end";
        return false;
    }

    if (!symbols.sinittext.found || !symbols.einittext.found) {
        error = missing_init_bounds(symbols);
        return false;
    }
    const uint64_t init_start = symbols.sinittext.value, init_end = symbols.einittext.value;
    // Equal bounds pass, which is how a kernel declares that it has no separate start-up code.
    if (init_start < start || init_end < init_start || init_end > end) {
        error = "the start-up code _sinittext-_einittext " + hex(init_start) + "-" +
                hex(init_end) + " does not lie inside the kernel " + hex(start) + "-" + hex(end) +
                ": _sinittext must lie at or before _einittext, both in the kernel";
        return false;
    }
    // Both numbers stay exact, not rounded to pages: bounds 0xffffffff81600000 and
    // 0xffffffff81612340 give offset 0x600000 and size 0x12340, while the check below covers pages
    // up to 0xffffffff81613000.
    regions.init_code_offset = init_start - start;
    regions.init_code_size = init_end - init_start;

    // The stub protects the pages from _sinittext's down to _einittext's rounded up, and
    // nothing for an empty range.
    const uint64_t code_region_end = end_of(start, regions.code_size);
    uint64_t init_pages_end = 0;
    if (!align_up(init_end, KERNEL_PAGE_SIZE, init_pages_end)) init_pages_end = UINT64_MAX;
    // An empty start-up range has to skip the second check: with both bounds in the middle of a
    // page, rounding down and up would turn it into that whole page and could refuse a writable
    // section there for no reason.
    return check_no_writable_section(
               file, header, sections, start, code_region_end, "the code region",
               "start writable data on a 2 MiB boundary after the code", error) &&
           (init_start == init_end ||
            check_no_writable_section(
                file, header, sections, align_down(init_start, KERNEL_PAGE_SIZE), init_pages_end,
                "the pages of the start-up code (_sinittext-_einittext)",
                "give the start-up code pages of its own (align it and what follows to 4 KiB)",
                error));
}
