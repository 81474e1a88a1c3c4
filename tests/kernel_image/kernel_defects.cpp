#include "tests/kernel_image/kernel_defects.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "tools/relocs_elf.h"

namespace {

constexpr uint64_t MAP_BASE = 0xffffffff80000000;

// Reads the record of type T at `offset`, lets `change` edit it and writes it back.
template <typename T, typename F>
void edit(std::vector<uint8_t>& b, uint64_t offset, F change) {
    T record;
    std::memcpy(&record, b.data() + offset, sizeof record);
    change(record);
    std::memcpy(b.data() + offset, &record, sizeof record);
}

elf::file_header header_of(const std::vector<uint8_t>& b) {
    elf::file_header h;
    std::memcpy(&h, b.data(), sizeof h);
    return h;
}

template <typename F>
void edit_header(std::vector<uint8_t>& b, F change) {
    edit<elf::file_header>(b, 0, change);
}

// The demo kernel's program headers: LOAD text at the link address, LOAD data after it.
template <typename F>
void edit_segment(std::vector<uint8_t>& b, unsigned index, F change) {
    edit<elf::program_header>(b, header_of(b).phoff + index * sizeof(elf::program_header),
                              change);
}

// Moves segment `index` to `paddr` (and the matching virtual address).
void place_segment(std::vector<uint8_t>& b, unsigned index, uint64_t paddr) {
    edit_segment(b, index, [paddr](elf::program_header& ph) {
        ph.paddr = paddr;
        ph.vaddr = paddr + MAP_BASE;
    });
}

// A third LOAD segment, in the padding after the program header table.
void add_third_segment(std::vector<uint8_t>& b, uint64_t paddr, uint64_t offset,
                       uint64_t memsz) {
    edit_header(b, [](auto& h) { h.phnum = 3; });
    edit_segment(b, 2, [&](auto& ph) {
        ph = {};
        ph.type = elf::PT_LOAD;
        ph.paddr = paddr;
        ph.vaddr = paddr + MAP_BASE;
        ph.offset = offset;
        ph.memsz = memsz;
        ph.align = 0x200000;
    });
}

template <typename F>
void edit_sections(std::vector<uint8_t>& b, F change) {
    const elf::file_header h = header_of(b);
    for (unsigned i = 0; i < h.shnum; i++)
        edit<elf::section_header>(b, h.shoff + i * sizeof(elf::section_header), change);
}

uint32_t type_of(const elf::rela& r) { return static_cast<uint32_t>(r.info); }
uint32_t symbol_of(const elf::rela& r) { return static_cast<uint32_t>(r.info >> 32); }

// The first relocation record of a loaded section that `pick` accepts.
template <typename P, typename F>
void edit_relocation(std::vector<uint8_t>& b, P pick, F change) {
    const elf::file_header h = header_of(b);
    std::vector<elf::section_header> sections(h.shnum);
    std::memcpy(sections.data(), b.data() + h.shoff, h.shnum * sizeof(elf::section_header));
    for (const auto& s : sections) {
        if (s.type != elf::SHT_RELA || !(sections[s.info].flags & elf::SHF_ALLOC)) continue;
        for (uint64_t off = s.offset; off < s.offset + s.size; off += sizeof(elf::rela)) {
            elf::rela r;
            std::memcpy(&r, b.data() + off, sizeof r);
            if (!pick(r)) continue;
            edit<elf::rela>(b, off, change);
            return;
        }
    }
}

bool absolute(const elf::rela& r) { return type_of(r) == elf::R_64 || type_of(r) == elf::R_32S; }
bool absolute64(const elf::rela& r) { return type_of(r) == elf::R_64; }
bool relative(const elf::rela& r) {
    return type_of(r) == elf::R_PC32 || type_of(r) == elf::R_PLT32;
}

// Renames a symbol by overwriting the first byte of its name in the string tables.
void rename_symbol(std::vector<uint8_t>& b, const char* name) {
    const std::string wanted = std::string(1, '\0') + name + '\0';
    const auto at = std::search(b.begin(), b.end(), wanted.begin(), wanted.end());
    if (at != b.end()) at[1] = 'X';
}

std::vector<elf::section_header> sections_of(const std::vector<uint8_t>& b) {
    const elf::file_header h = header_of(b);
    std::vector<elf::section_header> sections(h.shnum);
    std::memcpy(sections.data(), b.data() + h.shoff, h.shnum * sizeof(elf::section_header));
    return sections;
}

// The index of the first symbol that `match` accepts, and the file offset of its record; {0, 0}
// when there is none.
template <typename M>
std::pair<uint32_t, uint64_t> find_symbol_where(const std::vector<uint8_t>& b, M match) {
    const auto sections = sections_of(b);
    for (const auto& s : sections) {
        if (s.type != elf::SHT_SYMTAB) continue;
        for (uint32_t i = 0; i < s.size / sizeof(elf::symbol); i++) {
            const uint64_t at = s.offset + i * sizeof(elf::symbol);
            elf::symbol sym;
            std::memcpy(&sym, b.data() + at, sizeof sym);
            if (match(sym, sections, s)) return {i, at};
        }
    }
    return {0, 0};
}

// The symbol `name`.
std::pair<uint32_t, uint64_t> find_symbol(const std::vector<uint8_t>& b, const char* name) {
    return find_symbol_where(b, [&](const elf::symbol& sym, const auto& sections, const auto& s) {
        return elf::string_at(b, sections[s.link], sym.name) == name;
    });
}

bool absolute32s(const elf::rela& r) { return type_of(r) == elf::R_32S; }

// The demo kernel's first absolute reference of type `type` (64-bit, or a sign-extended 32-bit
// one for the 32-bit types), made one of type `type` to the absolute symbol KERNEL_MAP_BASE of
// its link script plus `addend`, with that symbol's value set to `value`.
template <uint64_t value, uint64_t addend = 0, uint32_t type = elf::R_64>
void refer_to_absolute_symbol(std::vector<uint8_t>& b) {
    const std::pair<uint32_t, uint64_t> found = find_symbol(b, "KERNEL_MAP_BASE");
    const uint32_t index = found.first;
    const uint64_t at = found.second;
    edit<elf::symbol>(b, at, [](elf::symbol& sym) { sym.value = value; });
    edit_relocation(b, type == elf::R_64 ? absolute64 : absolute32s, [index](elf::rela& r) {
        r.info = uint64_t{index} << 32 | type;
        r.addend = static_cast<int64_t>(addend);
    });
}

// The same reference made to KERNEL_MAP_BASE as a weak symbol that nothing defines (value 0).
template <uint64_t addend>
void refer_to_undefined_weak_symbol(std::vector<uint8_t>& b) {
    refer_to_absolute_symbol<0, addend>(b);
    edit<elf::symbol>(b, find_symbol(b, "KERNEL_MAP_BASE").second, [](elf::symbol& sym) {
        sym.shndx = elf::SHN_UNDEF;
        sym.info = elf::STB_WEAK << 4;
    });
}

// The demo kernel's data word .quad _text, made a reference of type `type` to _text (a place in
// the kernel, 0xffffffff81000000) plus `addend`.
template <uint64_t addend, uint32_t type = elf::R_64>
void refer_to_text(std::vector<uint8_t>& b) {
    const uint32_t text = find_symbol(b, "_text").first;
    edit_relocation(
        b, [text](const elf::rela& r) { return type_of(r) == elf::R_64 && symbol_of(r) == text; },
        [](elf::rela& r) {
            r.info = (r.info & ~0xffffffffull) | type;
            r.addend = static_cast<int64_t>(addend);
        });
}

// The index of the symbol of the section `name` (what compiled code refers to its local data
// by), 0 when there is none.
uint32_t section_symbol(const std::vector<uint8_t>& b, const char* name) {
    const uint16_t names = header_of(b).shstrndx;
    return find_symbol_where(b, [&](const elf::symbol& sym, const auto& sections, const auto&) {
               return elf::type_of(sym) == elf::STT_SECTION && sym.shndx < sections.size() &&
                      elf::string_at(b, sections[names], sections[sym.shndx].name) == name;
           }).first;
}

// The demo kernel's first 64-bit reference to its .rodata section (a table of pointers), made to
// write the physical address of what it names.
void refer_to_rodata_physically(std::vector<uint8_t>& b) {
    const uint32_t rodata = section_symbol(b, ".rodata");
    edit_relocation(
        b,
        [rodata](const elf::rela& r) {
            return type_of(r) == elf::R_64 && symbol_of(r) == rodata;
        },
        [](elf::rela& r) { r.addend -= static_cast<int64_t>(MAP_BASE); });
}

// The demo kernel's first absolute reference, made to the first symbol index past its symbol
// table: the record read there would be the bytes after the table.
void refer_past_the_symbol_table(std::vector<uint8_t>& b) {
    uint64_t symbols = 0;
    for (const auto& s : sections_of(b))
        if (s.type == elf::SHT_SYMTAB) symbols = s.size / sizeof(elf::symbol);
    edit_relocation(b, absolute, [symbols](elf::rela& r) {
        r.info = symbols << 32 | (r.info & 0xffffffff);
    });
}

// Segment 0 with 0x2000 bytes, and the entry point at `entry`.
template <uint64_t entry>
void shorten_text_with_entry(std::vector<uint8_t>& b) {
    edit_segment(b, 0, [](elf::program_header& ph) { ph.filesz = ph.memsz = 0x2000; });
    edit_header(b, [](elf::file_header& h) { h.entry = entry; });
}

}  // namespace

uint64_t symbol_value(const std::vector<uint8_t>& b, const char* name) {
    const uint64_t at = find_symbol(b, name).second;
    if (at == 0) return 0;
    elf::symbol sym;
    std::memcpy(&sym, b.data() + at, sizeof sym);
    return sym.value;
}

const std::vector<kernel_defect> kernel_defects = {
    {"not_an_elf_file", [](std::vector<uint8_t>& b) { b.assign({'k', 'e', 'r', 'n', 'e', 'l'}); },
     "not a little-endian x86-64 ELF64 executable"},
    {"elf32_class", [](std::vector<uint8_t>& b) { b[4] = 1; },
     "not a little-endian x86-64 ELF64 executable"},
    {"i386_machine",
     [](std::vector<uint8_t>& b) { edit_header(b, [](auto& h) { h.machine = 3; }); },
     "not a little-endian x86-64 ELF64 executable"},
    {"relocatable_object",
     [](std::vector<uint8_t>& b) { edit_header(b, [](auto& h) { h.type = 1; }); },
     "not a little-endian x86-64 ELF64 executable"},
    {"program_headers_outside_the_file",
     [](std::vector<uint8_t>& b) { edit_header(b, [](auto& h) { h.phoff = 0x7fffffff; }); },
     "program header table outside the file"},
    {"program_headers_beyond_the_boot_heap",
     [](std::vector<uint8_t>& b) {
         // 1171 headers: the demo kernel's two, then PT_NULL ones in the padding before .text.
         edit_header(b, [](auto& h) { h.phnum = 1171; });
     },
     "1171 program headers; the image copies them into its 64 KiB boot heap, which holds 1170"},
    {"program_headers_filling_the_boot_heap",
     [](std::vector<uint8_t>& b) { edit_header(b, [](auto& h) { h.phnum = 1170; }); }, nullptr},
    {"no_load_segment",
     [](std::vector<uint8_t>& b) {
         for (unsigned i = 0; i < 2; i++) edit_segment(b, i, [](auto& ph) { ph.type = 4; });
     },
     "no LOAD segment"},
    {"first_segment_off_the_link_address",
     [](std::vector<uint8_t>& b) {
         place_segment(b, 0, 0x1200000);
         place_segment(b, 1, 0x1400000);
     },
     "the first LOAD segment is linked at physical 0x1200000, not at the link address 0x1000000"},
    {"segment_aligned_to_4k",
     [](std::vector<uint8_t>& b) { edit_segment(b, 0, [](auto& ph) { ph.align = 0x1000; }); },
     "LOAD segment at physical 0x1000000 is aligned to 0x1000; the image needs a multiple of "
     "2 MiB (0x200000): link with -z max-page-size=0x200000"},
    {"segment_virtual_not_physical_plus_map_base",
     [](std::vector<uint8_t>& b) { edit_segment(b, 0, [](auto& ph) { ph.vaddr += 0x200000; }); },
     "LOAD segment at physical 0x1000000 is linked at virtual 0xffffffff81200000; the image "
     "needs virtual = physical + 0xffffffff80000000"},
    {"segments_overlapping",
     [](std::vector<uint8_t>& b) {
         edit_segment(b, 0, [](auto& ph) { ph.memsz = 0x200000; });
         place_segment(b, 1, 0x11ff000);
     },
     "LOAD segment at physical 0x11ff000 starts below the end of the segment before it "
     "(0x1200000): LOAD segments must ascend without overlapping"},
    {"segments_descending",
     [](std::vector<uint8_t>& b) {
         edit_segment(b, 0, [](auto& ph) { ph.memsz = 0x200000; });
         place_segment(b, 1, 0x1200000);
         edit_segment(b, 1, [](auto& ph) { ph.memsz = 0x200000; });
         // A third LOAD, below the second.
         add_third_segment(b, 0x1100000, 0x300000, 0);
     },
     "LOAD segment at physical 0x1100000 starts below the end of the segment before it "
     "(0x1400000): LOAD segments must ascend without overlapping"},
    {"segment_with_more_file_bytes_than_memory",
     [](std::vector<uint8_t>& b) {
         edit_segment(b, 0, [](auto& ph) {
             ph.filesz = 0x2000;
             ph.memsz = 0x1000;
         });
     },
     "LOAD segment at physical 0x1000000 has 0x2000 bytes in the file but 0x1000 in memory"},
    {"segment_bytes_outside_the_file",
     [](std::vector<uint8_t>& b) {
         edit_segment(b, 0, [](auto& ph) { ph.filesz = ph.memsz = 0x40000000; });
         place_segment(b, 1, 0x41000000);
     },
     "LOAD segment at physical 0x1000000: its bytes lie outside the file"},
    {"segment_moving_up_in_place",
     [](std::vector<uint8_t>& b) {
         place_segment(b, 1, 0x1600000);
         edit_segment(b, 1, [](auto& ph) { ph.offset = 0x400000; });
     },
     "LOAD segment at physical 0x1600000 lies at file offset 0x400000, below its place 0x600000: "
     "the in-place move would go upwards"},
    {"segment_at_its_place",
     [](std::vector<uint8_t>& b) { edit_segment(b, 1, [](auto& ph) { ph.offset = 0x200000; }); },
     nullptr},
    // Zero-initialised data alone, at a low file offset as ld writes it: nothing moves.
    {"segment_without_file_bytes_below_its_place",
     [](std::vector<uint8_t>& b) {
         add_third_segment(b, 0x1400000, 0x1000, 0x200000);
     },
     nullptr},
    {"entry_point_virtual",
     [](std::vector<uint8_t>& b) { edit_header(b, [](auto& h) { h.entry = 0xffffffff81000000; }); },
     "entry point 0xffffffff81000000 is not a physical address inside a LOAD segment's bytes "
     "(the image jumps to e_entry as a physical address): name a physical twin of the entry "
     "symbol, phys_startup_64 = startup_64 - 0xffffffff80000000"},
    // In the data's file bytes, past the code region: mapped non-executable until the kernel
    // runs on page tables of its own.
    {"entry_point_in_data",
     [](std::vector<uint8_t>& b) { edit_header(b, [](auto& h) { h.entry = 0x1200000; }); },
     "entry point 0x1200000 (virtual 0xffffffff81200000) lies outside the regions the EFI stub "
     "maps executable: the entry must lie in the code region 0xffffffff81000000-"
     "0xffffffff81200000 or in the start-up code 0xffffffff81000000-"},
    {"entry_point_at_the_end_of_a_segments_file_bytes", shorten_text_with_entry<0x1002000>,
     "entry point 0x1002000 is not a physical address inside a LOAD segment's bytes (the image "
     "jumps to e_entry as a physical address)"},
    {"entry_point_on_the_last_file_byte_of_a_segment", shorten_text_with_entry<0x1001fff>,
     nullptr},
    {"entry_point_in_zero_initialised_data",
     [](std::vector<uint8_t>& b) { edit_header(b, [](auto& h) { h.entry = 0x1240000; }); },
     "entry point 0x1240000 is not a physical address inside a LOAD segment's bytes (the image "
     "jumps to e_entry as a physical address)"},
    {"too_large_for_the_32bit_header_fields",
     [](std::vector<uint8_t>& b) {
         place_segment(b, 1, 0x1200000);
         edit_segment(b, 1, [](auto& ph) { ph.memsz = 0x100000000; });
     },
     "the kernel needs 0x100200000 bytes, beyond what the image header's 32-bit size fields can "
     "hold"},
    {"beyond_the_kernel_mapping_area",
     [](std::vector<uint8_t>& b) {
         place_segment(b, 1, 0x1200000);
         edit_segment(b, 1, [](auto& ph) { ph.memsz = 0x3ee00001; });
     },
     "the kernel needs 0x3f200000 bytes from its link address; the kernel mapping area holds "
     "0x3f000000"},
    {"filling_the_kernel_mapping_area",
     [](std::vector<uint8_t>& b) {
         place_segment(b, 1, 0x1200000);
         edit_segment(b, 1, [](auto& ph) { ph.memsz = 0x3ee00000; });
     },
     nullptr},
    {"no_relocation_sections",
     [](std::vector<uint8_t>& b) {
         edit_sections(b, [](auto& s) {
             if (s.type == elf::SHT_RELA) s.type = 1;
         });
     },
     "no relocation sections for the loaded sections: either the kernel was linked without "
     "--emit-relocs (link with it: randomised placement needs the kernel's relocations) or it "
     "refers to no symbol at all (a kernel learns its virtual base through an absolute reference "
     "such as movq $_text, %rax)"},
    {"relocation_site_below_the_kernel",
     [](std::vector<uint8_t>& b) {
         edit_relocation(b, absolute, [](auto& r) { r.offset = MAP_BASE; });
     },
     "relocation site 0xffffffff80000000 outside the kernel's bytes 0xffffffff81000000-"},
    {"relocation_site_in_zero_initialised_data",
     [](std::vector<uint8_t>& b) {
         edit_relocation(b, absolute, [](auto& r) { r.offset = 0xffffffff81240000; });
     },
     "relocation site 0xffffffff81240000 outside the kernel's bytes 0xffffffff81000000-"},
    {"relocation_type_without_a_table",
     [](std::vector<uint8_t>& b) {
         edit_relocation(b, relative, [](auto& r) { r.info = (r.info & ~0xffffffffull) | 9; });
     },
     "relocation type 9 at 0xffffffff81"},
    {"absolute_symbol_at_the_link_address", refer_to_absolute_symbol<0xffffffff81000000>,
     "KERNEL_MAP_BASE (0xffffffff81000000) is absolute but its reference at 0xffffffff81"},
    {"absolute_symbol_on_the_last_byte_of_the_kernel_mapping_area",
     refer_to_absolute_symbol<0xffffffffbfffffff>,
     "KERNEL_MAP_BASE (0xffffffffbfffffff) is absolute but its reference at 0xffffffff81"},
    // A reference is judged by what it writes: the symbol's value plus the addend.
    {"absolute_constant_plus_addend_at_the_link_address",
     refer_to_absolute_symbol<0x1000000, 0xffffffff80000000>,
     "KERNEL_MAP_BASE (0x1000000) is absolute but its reference at 0xffffffff81"},
    {"absolute_symbol_in_the_kernel_minus_addend_below_it",
     refer_to_absolute_symbol<0xffffffff81000000, uint64_t(-1)>, nullptr},
    // A sign-extended 32-bit word holding 0x81000000 names the link address.
    {"absolute_32bit_constant_sign_extended_to_the_link_address",
     refer_to_absolute_symbol<0x81000000, 0, elf::R_32S>,
     "KERNEL_MAP_BASE (0x81000000) is absolute but its reference at 0xffffffff81"},
    // A zero-extended 32-bit word holding 0x81000000 names no place in the kernel.
    {"absolute_32bit_constant_zero_extended_below_the_kernel",
     refer_to_absolute_symbol<0x81000000, 0, elf::R_32>, nullptr},
    {"absolute_constant_below_the_link_address", refer_to_absolute_symbol<0xffffffff80ffffff>,
     nullptr},
    // The window's end is exclusive: a modules base right above it is a constant.
    {"absolute_constant_at_the_end_of_the_kernel_mapping_area",
     refer_to_absolute_symbol<0xffffffffc0000000>, nullptr},
    {"absolute_constant_beyond_the_kernel_mapping_area",
     refer_to_absolute_symbol<0xffffffffc0000001>, nullptr},
    // The linker wrote the addend alone: a constant, judged as one.
    {"undefined_weak_symbol", refer_to_undefined_weak_symbol<0>, nullptr},
    {"undefined_weak_symbol_plus_addend_at_the_link_address",
     refer_to_undefined_weak_symbol<0xffffffff81000000>,
     "KERNEL_MAP_BASE (0x0) is undefined and weak but its reference at 0xffffffff81"},
    // A reference to a place in the kernel gets the virtual shift: what it writes must lie in
    // the window the kernel moves in, 0xffffffff81000000 up to 0xffffffffc0000000 (exclusive).
    {"reference_to_the_kernel_writing_its_physical_address",
     refer_to_text<uint64_t(0) - 0xffffffff80000000>,
     "_text (0xffffffff81000000) is relative to the kernel's sections, but a reference to it "
     "writes 0x1000000 (at 0xffffffff81200000), outside the kernel's window "
     "0xffffffff81000000-0xffffffffc0000000: the image adds the virtual shift to what such a "
     "reference writes, which would make this the address of nothing; an absolute reference to "
     "the kernel must write its virtual address, and a physical address is taken at run time, "
     "%rip-relative (leaq _text(%rip), %rax gives the kernel's physical start)"},
    {"reference_to_the_kernel_one_below_its_window", refer_to_text<uint64_t(-1)>,
     "_text (0xffffffff81000000) is relative to the kernel's sections, but a reference to it "
     "writes 0xffffffff80ffffff (at 0xffffffff81200000), outside the kernel's window "
     "0xffffffff81000000-0xffffffffc0000000"},
    {"reference_to_the_kernel_on_the_last_byte_of_its_window", refer_to_text<0x3effffff>,
     nullptr},
    {"reference_to_the_kernel_at_the_end_of_its_window", refer_to_text<0x3f000000>,
     "_text (0xffffffff81000000) is relative to the kernel's sections, but a reference to it "
     "writes 0xffffffffc0000000 (at 0xffffffff81200000), outside the kernel's window "
     "0xffffffff81000000-0xffffffffc0000000"},
    // A zero-extended 32-bit word cannot hold an address in the top 2 GiB.
    {"zero_extended_32bit_reference_to_the_kernel", refer_to_text<0, elf::R_32>,
     "_text (0xffffffff81000000) is relative to the kernel's sections, but a reference to it "
     "writes 0x81000000 (at 0xffffffff81200000), outside the kernel's window "
     "0xffffffff81000000-0xffffffffc0000000"},
    // A section's symbol has no name of its own: the refusal names the section.
    {"reference_to_a_section_writing_a_physical_address", refer_to_rodata_physically,
     ".rodata (0xffffffff81"},
    {"relocation_naming_the_symbol_past_the_table", refer_past_the_symbol_table,
     "relocation at 0xffffffff81"},
    {"writable_section_in_the_code_region",
     [](std::vector<uint8_t>& b) {
         const elf::file_header h = header_of(b);
         const auto sections = sections_of(b);
         for (unsigned i = 0; i < h.shnum; i++) {
             if (elf::string_at(b, sections[h.shstrndx], sections[i].name) != ".data") continue;
             edit<elf::section_header>(b, h.shoff + i * sizeof(elf::section_header),
                                       [](auto& s) { s.addr = 0xffffffff81100000; });
         }
     },
     "writable section .data lies inside the code region 0xffffffff81000000-0xffffffff81200000, "
     "which the EFI stub makes read-only: start writable data on a 2 MiB boundary after the "
     "code"},
    {"start_up_code_start_missing",
     [](std::vector<uint8_t>& b) { rename_symbol(b, "_sinittext"); },
     "_sinittext is missing: bound the code the kernel runs from its entry until it runs on page "
     "tables of its own with _sinittext = .; before it and _einittext = .; after it in the link "
     "script, or, with no such code apart, define the empty range _sinittext = .; "
     "_einittext = .; inside .text"},
    {"start_up_code_end_missing", [](std::vector<uint8_t>& b) { rename_symbol(b, "_einittext"); },
     "_einittext is missing: bound the code"},
    {"start_up_code_bounds_missing",
     [](std::vector<uint8_t>& b) {
         rename_symbol(b, "_sinittext");
         rename_symbol(b, "_einittext");
     },
     "_sinittext and _einittext are missing: bound the code"},
};
