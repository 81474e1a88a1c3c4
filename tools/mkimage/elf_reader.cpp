/*
 * Turns a linked ELF64 file into the elf_image the packer works from. One pass over the program
 * headers copies the file bytes of the loadable segments to their addresses in flat; a second over
 * the section headers collects symbol values and non-empty relocation sections. A malformed header
 * sets error and returns at once, so callers must test error before using the rest.
 */
#include "tools/mkimage/elf_reader.h"

#include <cstring>
#include <elf.h>

namespace mkimage {
namespace {

// Tests off on its own before subtracting, so a huge offset from a bad header cannot wrap: with
// 100 bytes and off 40, 60 remain and a 64-byte header is refused.
template <typename T>
bool read_at(const std::vector<uint8_t>& f, uint64_t off, T* out) {
    if (off > f.size() || f.size() - off < sizeof(T)) return false;
    std::memcpy(out, f.data() + off, sizeof(T));
    return true;
}

}  // namespace

elf_image read_elf_image(const std::vector<uint8_t>& f) {
    elf_image img;
    Elf64_Ehdr eh;
    if (!read_at(f, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64) {
        img.error = "not an x86-64 ELF64 file";
        return img;
    }
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_shentsize != sizeof(Elf64_Shdr)) {
        img.error = "unexpected ELF header entry sizes";
        return img;
    }

    // Loadable segments at their link addresses; the image is linked at 0 so an address is an
    // offset from _head.
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        if (!read_at(f, eh.e_phoff + uint64_t(i) * sizeof ph, &ph)) {
            img.error = "program header outside the file";
            return img;
        }
        // A segment without file bytes holds only zero-initialised storage and adds nothing to
        // flat.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (ph.p_offset > f.size() || f.size() - ph.p_offset < ph.p_filesz ||
            ph.p_vaddr > (uint64_t(1) << 32)) {
            img.error = "loadable segment outside the file or above 4 GiB";
            return img;
        }
        // Grows only, so segments may come in any order; gaps between them read as zero.
        if (img.flat.size() < ph.p_vaddr + ph.p_filesz) img.flat.resize(ph.p_vaddr + ph.p_filesz);
        std::memcpy(img.flat.data() + ph.p_vaddr, f.data() + ph.p_offset, ph.p_filesz);
    }

    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        if (!read_at(f, eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), &sh[i])) {
            img.error = "section header outside the file";
            return img;
        }
    }
    // Yields an empty string for an offset outside the table or file; strnlen stops at the end of
    // the file if no NUL comes first.
    auto name_at = [&](const Elf64_Shdr& strtab, uint32_t off) -> std::string {
        if (strtab.sh_offset > f.size() || off >= strtab.sh_size ||
            strtab.sh_offset + off >= f.size())
            return {};
        const char* p = reinterpret_cast<const char*>(f.data() + strtab.sh_offset + off);
        return std::string(p, strnlen(p, f.size() - (strtab.sh_offset + off)));
    };
    const Elf64_Shdr* shstr = eh.e_shstrndx < sh.size() ? &sh[eh.e_shstrndx] : nullptr;
    for (const Elf64_Shdr& s : sh) {
        // A PIE link always has a .dynamic section; what matters is a relocation in it.
        const bool dynamic =
            s.sh_type == SHT_RELA || s.sh_type == SHT_REL || s.sh_type == SHT_RELR;
        if (dynamic && s.sh_size != 0)
            img.dynamic_sections.push_back(shstr ? name_at(*shstr, s.sh_name) : "?");
        if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size()) continue;
        const Elf64_Shdr& strtab = sh[s.sh_link];
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            if (!read_at(f, s.sh_offset + off, &sym)) break;
            std::string name = name_at(strtab, sym.st_name);
            // A repeated name keeps the value of its last entry.
            if (!name.empty()) img.symbols[name] = sym.st_value;
        }
    }
    return img;
}

}  // namespace mkimage
