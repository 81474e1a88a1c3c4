#include "tools/relocs_table.h"

#include <algorithm>

#include "tools/relocs_elf.h"

namespace {

using elf::hex;

bool read_load_segments(const std::vector<uint8_t>& file, const elf::file_header& header,
                        relocation_table& table, std::string& error) {
    std::vector<elf::program_header> segments;
    if (!elf::read_program_headers(file, header, segments, error)) return false;
    uint64_t lowest = UINT64_MAX, mem_end = 0, last_paddr = 0, last_file_end = 0;
    for (const auto& ph : segments) {
        if (ph.type != elf::PT_LOAD) continue;
        lowest = std::min(lowest, ph.paddr);
        mem_end = std::max(mem_end, ph.paddr + ph.memsz);
        // A segment of zero-initialised data alone has no file bytes to relocate: the file-backed
        // part ends with the last segment that has some.
        if (ph.filesz != 0 && ph.paddr >= last_paddr) {
            last_paddr = ph.paddr;
            last_file_end = ph.paddr + ph.filesz;
        }
    }
    if (lowest != KERNEL_LINK_PHYS_BASE) {
        error = "the lowest LOAD segment must start at physical " + hex(KERNEL_LINK_PHYS_BASE);
        return false;
    }
    table.kernel_total_size = mem_end - KERNEL_LINK_PHYS_BASE;
    // No file bytes at all: nothing can be relocated.
    table.kernel_data_end = std::max(last_file_end, KERNEL_LINK_PHYS_BASE) - KERNEL_LINK_PHYS_BASE;
    return true;
}

// The symbol's name as messages give it: a section symbol by its section's name.
std::string symbol_name(const std::vector<uint8_t>& file, const elf::file_header& header,
                        const std::vector<elf::section_header>& sections,
                        const elf::section_header& symtab, uint32_t sym_index,
                        const elf::symbol& sym) {
    std::string name;
    if (symtab.link < sections.size())
        name = elf::printable(elf::string_at(file, sections[symtab.link], sym.name));
    if (name.empty() && elf::type_of(sym) == elf::STT_SECTION && sym.shndx < sections.size() &&
        header.shstrndx < sections.size())
        name = elf::printable(
            elf::string_at(file, sections[header.shstrndx], sections[sym.shndx].name));
    if (name.empty()) name = "symbol #" + std::to_string(sym_index);
    return name;
}

// `what` says why the reference is a constant: the symbol is absolute, or undefined and weak.
std::string constant_in_the_kernel_error(const std::string& name, const char* what,
                                         const elf::symbol& sym, const elf::rela& r,
                                         uint64_t written) {
    return name + " (" + hex(sym.value) + ") is " + what + " but its reference at " +
           hex(r.offset) + " writes " + hex(written) + ", an address in the kernel, which would " +
           "not move with it: name places in the kernel by symbols defined inside an output " +
           "section of the link script (outside them, expressions such as ALIGN(_end, ...) or " +
           "constants make a symbol absolute)";
}

std::string outside_the_window_error(const std::string& name, const elf::symbol& sym,
                                     const elf::rela& r, uint64_t written) {
    return name + " (" + hex(sym.value) + ") is relative to the kernel's sections, but a " +
           "reference to it writes " + hex(written) + " (at " + hex(r.offset) + "), outside " +
           "the kernel's window " + hex(KERNEL_WINDOW_START) + "-" + hex(KERNEL_WINDOW_END) +
           ": the image adds the virtual shift to what such a reference writes, which would " +
           "make this the address of nothing; an absolute reference to the kernel must write " +
           "its virtual address, and a physical address is taken at run time, %rip-relative " +
           "(leaq _text(%rip), %rax gives the kernel's physical start)";
}

// The address an absolute reference to `sym` writes: the symbol's value plus the addend, as the
// word of its type holds it (_32 zero-extends its low half, _32S sign-extends it).
uint64_t written_address(uint32_t type, const elf::symbol& sym, const elf::rela& r) {
    const uint64_t sum = sym.value + static_cast<uint64_t>(r.addend);
    if (type == elf::R_32) return static_cast<uint32_t>(sum);
    if (type == elf::R_32S)
        return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(sum)));
    return sum;
}

}  // namespace

bool extract_relocation_table(const std::vector<uint8_t>& file, relocation_table& table,
                              std::string& error) {
    table = relocation_table{};
    elf::file_header header;
    std::vector<elf::section_header> sections;
    if (!elf::read_executable_header(file, header, error) ||
        !read_load_segments(file, header, table, error) ||
        !elf::read_section_headers(file, header, sections, error))
        return false;

    // Every relocated location must lie whole inside the file-backed part of the kernel: the
    // boot image bounds only a location's first byte, by kernel_data_end.
    const uint64_t lowest_location = KERNEL_MAP_BASE + KERNEL_LINK_PHYS_BASE;
    const uint64_t location_limit = lowest_location + table.kernel_data_end;

    for (const auto& rela_section : sections) {
        if (rela_section.type != elf::SHT_RELA) continue;
        if (rela_section.info >= sections.size() || rela_section.link >= sections.size()) {
            error = "relocation section names a section that does not exist";
            return false;
        }
        // Relocations of debugging information and other unloaded sections do not matter.
        if (!(sections[rela_section.info].flags & elf::SHF_ALLOC)) continue;
        const auto& symtab = sections[rela_section.link];

        for (uint64_t off = 0; off + sizeof(elf::rela) <= rela_section.size;
             off += sizeof(elf::rela)) {
            elf::rela r;
            if (!elf::read_record(file, rela_section.offset + off, r)) {
                error = "relocation records outside the file";
                return false;
            }
            uint32_t type = static_cast<uint32_t>(r.info);
            uint32_t sym_index = static_cast<uint32_t>(r.info >> 32);
            switch (type) {
                case elf::R_NONE:
                case elf::R_PC32:
                case elf::R_PLT32:
                case elf::R_PC64:
                    continue;  // moves with the code that holds it
                case elf::R_64:
                case elf::R_32:
                case elf::R_32S:
                    break;
                default:
                    error = "relocation type " + std::to_string(type) + " at " + hex(r.offset) +
                            " has no place in the table: the image adjusts only absolute " +
                            "references (R_X86_64_64, _32, _32S); build the kernel without PIC " +
                            "(-fno-pic -mcmodel=kernel)";
                    return false;
            }
            elf::symbol sym{};
            if (sym_index != 0 && uint64_t(sym_index) >= symtab.size / sizeof sym) {
                error = "relocation at " + hex(r.offset) + " names symbol #" +
                        std::to_string(sym_index) + ", past the end of its symbol table (" +
                        std::to_string(symtab.size / sizeof sym) + " symbols)";
                return false;
            }
            if (sym_index != 0 &&
                !elf::read_record(file, symtab.offset + uint64_t(sym_index) * sizeof sym, sym)) {
                error = "symbol table outside the file";
                return false;
            }
            if (sym_index == 0) continue;  // the addend alone: a constant
            // A weak symbol nobody defines resolves to 0: the linker wrote the addend alone.
            const bool undefined_weak =
                sym.shndx == elf::SHN_UNDEF && elf::binding_of(sym) == elf::STB_WEAK;
            if (undefined_weak) sym.value = 0;
            const bool constant = sym.shndx == elf::SHN_ABS || undefined_weak;
            if (!constant && sym.shndx == elf::SHN_UNDEF) {
                error = "reference to an undefined symbol at " + hex(r.offset) +
                        ": the kernel must define every symbol it refers to";
                return false;
            }
            // Every reference is judged by the address its word holds. The window's end is
            // exclusive: a modules base right above it is a constant.
            const uint64_t written = written_address(type, sym, r);
            const bool in_window = written >= KERNEL_WINDOW_START && written < KERNEL_WINDOW_END;
            if (constant) {
                // The linker makes a script symbol absolute when it is defined outside every
                // output section from an expression (ALIGN(_end, ...) and the like), or from a
                // constant to which a reference adds an offset (kbase_phys + 0xffffffff80000000):
                // what is written then names a place in the kernel, which a move leaves behind.
                if (in_window) {
                    error = constant_in_the_kernel_error(
                        symbol_name(file, header, sections, symtab, sym_index, sym),
                        undefined_weak ? "undefined and weak" : "absolute", sym, r, written);
                    return false;
                }
                continue;  // a true constant
            }
            // A place in the kernel: the image adds the virtual shift to what the reference
            // wrote, which is right only for an address in the window the kernel moves in. A
            // physical address (_text - 0xffffffff80000000), or a _32 word, which can hold no
            // address of the top 2 GiB, would come out as the address of nothing.
            if (!in_window) {
                error = outside_the_window_error(
                    symbol_name(file, header, sections, symtab, sym_index, sym), sym, r, written);
                return false;
            }
            const uint64_t width = type == elf::R_64 ? 8 : 4;
            if (r.offset < lowest_location || r.offset > location_limit ||
                width > location_limit - r.offset) {
                error = "relocation site " + hex(r.offset) + " outside the kernel's bytes " +
                        hex(lowest_location) + "-" + hex(location_limit) +
                        ", the only sites the relocation table can name: keep absolute " +
                        "references in the kernel's segments, out of zero-initialised data";
                return false;
            }
            (type == elf::R_64 ? table.entries64 : table.entries32)
                .push_back(static_cast<uint32_t>(r.offset));
        }
    }
    std::sort(table.entries64.begin(), table.entries64.end());
    std::sort(table.entries32.begin(), table.entries32.end());
    return true;
}

std::vector<uint8_t> build_decompressed_image(const std::vector<uint8_t>& loadable_elf,
                                              const relocation_table& table) {
    std::vector<uint8_t> image = loadable_elf;
    auto put32 = [&image](uint32_t v) {
        for (int i = 0; i < 4; i++) image.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put32(0);
    for (uint32_t e : table.entries64) put32(e);
    put32(0);
    for (uint32_t e : table.entries32) put32(e);
    return image;
}
