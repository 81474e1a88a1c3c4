#include "tools/kernel_regions.h"

#include <algorithm>
#include <cstring>

#include "tools/relocs_elf.h"

namespace {

// The NUL-terminated name at `offset` of a string table, or "" when it runs outside the table.
std::string name_at(const std::vector<uint8_t>& file, const elf::section_header& strtab,
                    uint32_t offset) {
    if (strtab.offset > file.size() || strtab.size > file.size() - strtab.offset ||
        offset >= strtab.size)
        return "";
    const char* begin = reinterpret_cast<const char*>(file.data() + strtab.offset + offset);
    const size_t room = strtab.size - offset;
    return std::string(begin, strnlen(begin, room));
}

}  // namespace

bool measure_kernel_regions(const std::vector<uint8_t>& file, kernel_regions& regions,
                            std::string& error) {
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
        end = std::max(end, ph.vaddr + ph.memsz);
    }
    if (lowest_paddr == UINT64_MAX) {
        error = "no LOAD segment";
        return false;
    }

    std::vector<elf::section_header> sections;
    if (!elf::read_section_headers(file, header, sections, error)) return false;

    uint64_t code_end = 0;
    for (const auto& s : sections) {
        if ((s.flags & elf::SHF_ALLOC) && (s.flags & elf::SHF_EXECINSTR) && s.size != 0)
            code_end = std::max(code_end, s.addr + s.size);
    }
    if (code_end <= start || code_end > end) {
        error = "no code section inside the kernel";
        return false;
    }
    regions.code_size = (code_end - start + KERNEL_CODE_ALIGN - 1) & ~(KERNEL_CODE_ALIGN - 1);

    bool have_start = false, have_end = false;
    uint64_t init_start = 0, init_end = 0;
    for (const auto& symtab : sections) {
        if (symtab.type != elf::SHT_SYMTAB || symtab.link >= sections.size()) continue;
        const auto& strtab = sections[symtab.link];
        for (uint64_t off = 0; off + sizeof(elf::symbol) <= symtab.size;
             off += sizeof(elf::symbol)) {
            elf::symbol sym;
            if (!elf::read_record(file, symtab.offset + off, sym)) {
                error = "symbol table outside the file";
                return false;
            }
            if (sym.shndx == elf::SHN_UNDEF) continue;
            const std::string name = name_at(file, strtab, sym.name);
            if (name == "_sinittext") {
                init_start = sym.value;
                have_start = true;
            } else if (name == "_einittext") {
                init_end = sym.value;
                have_end = true;
            }
        }
    }
    if (!have_start || !have_end) {
        error = "_sinittext or _einittext, the bounds of the initialisation code, is missing";
        return false;
    }
    if (init_start < start || init_end < init_start || init_end > end) {
        error = "the initialisation code does not lie inside the kernel";
        return false;
    }
    regions.init_code_offset = init_start - start;
    regions.init_code_size = init_end - init_start;
    return true;
}
