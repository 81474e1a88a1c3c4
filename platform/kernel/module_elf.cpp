/*
 * Turns the raw bytes of a module file into section and symbol records. parse() works in stages
 * that each rely on the one before: the file header, the section headers, the section names, the
 * single symbol table, then its symbols. The lookups on object repeat none of those bounds checks,
 * so they may be used only after parse() has returned an empty string. Section contents remain
 * views into the caller's bytes, while names are copied. After a failure the object may be partly
 * filled.
 */
#include "platform/kernel/module_elf.h"

#include <cstring>

namespace modelf {
namespace {

// Copies the value out because a file offset need not be aligned for T. It checks no bounds, so
// the caller must already know that sizeof(T) bytes lie at off, and it takes the host's byte
// order, which must be little-endian.
template <typename T>
T read_at(std::span<const std::uint8_t> b, std::uint64_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

// Subtracts instead of adding so that a huge size cannot wrap round. With limit 100, offset 90 and
// size 2^64-50 the sum would wrap to 40 and seem to fit, whereas the size is compared with 10 here
// and refused. An empty range ending exactly at the limit passes.
bool in_bounds(std::uint64_t off, std::uint64_t size, std::uint64_t limit) {
    return off <= limit && size <= limit - off;
}

// A NUL-terminated name inside a string table, or nullopt-like failure through `ok`.
bool read_name(std::span<const std::uint8_t> table, std::uint64_t off, std::string& out) {
    // Even an empty name needs its NUL byte in the table, so an offset equal to the table's size
    // fails.
    if (off >= table.size()) return false;
    const auto* start = table.data() + off;
    const void* nul = std::memchr(start, 0, table.size() - off);
    if (!nul) return false;
    out.assign(reinterpret_cast<const char*>(start), static_cast<const std::uint8_t*>(nul) - start);
    return true;
}

constexpr std::size_t EHDR_SIZE = 64;
constexpr std::size_t SHDR_SIZE = 64;
constexpr std::size_t SYM_SIZE = 24;
constexpr std::size_t RELA_SIZE = 24;

}  // namespace

// When several sections share a name, the one with the lowest index is returned.
int object::find(std::string_view name) const {
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (sections[i].name == name) return static_cast<int>(i);
    return -1;
}

std::span<const std::uint8_t> object::contents(const section& s) const {
    if (s.type == SHT_NOBITS || s.type == 0) return {};  // the null section has no bounds check
    return bytes.subspan(s.offset, s.size);
}

std::vector<rela> object::relocations(const section& s) const {
    std::vector<rela> out;
    auto c = contents(s);
    for (std::size_t off = 0; off + RELA_SIZE <= c.size(); off += RELA_SIZE) {
        // The low half is the relocation type and the high half the symbol index:
        // 0x0000000500000002 means type 2 (PC32) against symbol 5.
        std::uint64_t info = read_at<std::uint64_t>(c, off + 8);
        out.push_back({read_at<std::uint64_t>(c, off), static_cast<std::uint32_t>(info & 0xffffffff),
                       static_cast<std::uint32_t>(info >> 32), read_at<std::int64_t>(c, off + 16)});
    }
    return out;
}

std::string parse(std::span<const std::uint8_t> b, object& out) {
    // Cleared first, so that an object used for an earlier file keeps none of its sections or
    // symbols.
    out = object{};
    out.bytes = b;
    // Covers every fixed-offset header read below, the last of which takes bytes 62 and 63.
    if (b.size() < EHDR_SIZE) return "file too short for an ELF header";
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    if (std::memcmp(b.data(), "\x7f" "ELF", 4) != 0) return "not an ELF file";
    if (b[4] != 2 || b[5] != 1) return "not a little-endian ELF64 file";
    if (read_at<std::uint16_t>(b, 16) != ET_REL) return "not a relocatable object";
    if (read_at<std::uint16_t>(b, 18) != EM_X86_64) return "not an x86-64 object";
    if (read_at<std::uint16_t>(b, 56) != 0) return "a module carries no program headers";
    std::uint64_t shoff = read_at<std::uint64_t>(b, 40);
    std::uint16_t shentsize = read_at<std::uint16_t>(b, 58);
    std::uint16_t shnum = read_at<std::uint16_t>(b, 60);
    std::uint16_t shstrndx = read_at<std::uint16_t>(b, 62);
    if (shentsize != SHDR_SIZE) return "unexpected section header size";
    // The header reads in both loops below rest on this check of the whole table.
    if (shnum == 0 || !in_bounds(shoff, std::uint64_t{shnum} * SHDR_SIZE, b.size()))
        return "section header table outside the file";
    if (shstrndx >= shnum) return "section name table index out of range";

    out.sections.resize(shnum);
    for (unsigned i = 0; i < shnum; ++i) {
        std::uint64_t h = shoff + std::uint64_t{i} * SHDR_SIZE;
        section& s = out.sections[i];
        s.type = read_at<std::uint32_t>(b, h + 4);
        s.flags = read_at<std::uint64_t>(b, h + 8);
        s.offset = read_at<std::uint64_t>(b, h + 24);
        s.size = read_at<std::uint64_t>(b, h + 32);
        s.link = read_at<std::uint32_t>(b, h + 40);
        s.info = read_at<std::uint32_t>(b, h + 44);
        s.align = read_at<std::uint64_t>(b, h + 48);
        s.entsize = read_at<std::uint64_t>(b, h + 56);
        // Null and NOBITS sections have no bytes in the file, so their ranges are not checked.
        // contents() returns nothing for the same two types, and the two conditions must stay in
        // step.
        if (s.type != SHT_NOBITS && s.type != 0 && !in_bounds(s.offset, s.size, b.size()))
            return "section " + std::to_string(i) + " lies outside the file";
        // A power of two shares no bit with the number below it: 16 & 15 is 0, but 24 & 23 is 16
        // and is refused. Zero passes as well.
        if (s.align > 4096 || (s.align & (s.align - 1)) != 0)
            return "section " + std::to_string(i) + " has a bad alignment";
    }
    const section& names = out.sections[shstrndx];
    if (names.type != SHT_STRTAB) return "section name table is not a string table";
    auto name_bytes = out.contents(names);
    // Names need a second pass, because the name table may sit anywhere in the section table and
    // its own header has to be checked first.
    for (unsigned i = 0; i < shnum; ++i) {
        std::uint32_t name_off = read_at<std::uint32_t>(b, shoff + std::uint64_t{i} * SHDR_SIZE);
        if (!read_name(name_bytes, name_off, out.sections[i].name))
            return "section " + std::to_string(i) + " has a bad name";
    }

    int symtab = -1;
    for (unsigned i = 0; i < shnum; ++i) {
        const section& s = out.sections[i];
        if (s.type == SHT_SYMTAB) {
            if (symtab >= 0) return "more than one symbol table";
            symtab = static_cast<int>(i);
        }
        if (s.type == SHT_RELA) {
            if (s.size % RELA_SIZE != 0) return "relocation section " + s.name + " has a partial record";
            // Section 0 is the null section, so it cannot be the target that the relocations apply
            // to.
            if (s.info == 0 || s.info >= shnum) return "relocation section " + s.name + " names no section";
        }
    }
    if (symtab < 0) return "no symbol table";
    const section& st = out.sections[symtab];
    // With whole records only, the symbol loop can read all 24 bytes at each step without a
    // further check.
    if (st.size % SYM_SIZE != 0) return "symbol table has a partial record";
    if (st.link >= shnum || out.sections[st.link].type != SHT_STRTAB)
        return "symbol table has no string table";
    out.symtab_index = static_cast<unsigned>(symtab);
    auto strtab = out.contents(out.sections[st.link]);
    auto syms = out.contents(st);
    for (std::size_t off = 0; off < syms.size(); off += SYM_SIZE) {
        symbol sym;
        std::uint32_t name_off = read_at<std::uint32_t>(syms, off);
        std::uint8_t info = syms[off + 4];
        // The binding is in the high four bits and the type in the low four: 0x12 is binding 1
        // (global), type 2.
        sym.bind = info >> 4;
        sym.type = info & 0xf;
        sym.shndx = read_at<std::uint16_t>(syms, off + 6);
        sym.value = read_at<std::uint64_t>(syms, off + 8);
        sym.size = read_at<std::uint64_t>(syms, off + 16);
        if (!read_name(strtab, name_off, sym.name)) return "symbol with a bad name";
        // Values from SHN_LORESERVE up are markers such as SHN_ABS and SHN_COMMON, not positions
        // in the section table, so they are not compared with shnum.
        if (sym.shndx != SHN_UNDEF && sym.shndx < SHN_LORESERVE && sym.shndx >= shnum)
            return "symbol " + sym.name + " names no section";
        // The null symbol is kept too, so positions here equal the symbol indices held in
        // relocation records.
        out.symbols.push_back(std::move(sym));
    }
    // Done last because a relocation section may precede the symbol table, whose index is unknown
    // during the earlier pass.
    for (const section& s : out.sections) {
        if (s.type == SHT_RELA && s.link != out.symtab_index)
            return "relocation section " + s.name + " uses another symbol table";
    }
    return "";
}

}  // namespace modelf
