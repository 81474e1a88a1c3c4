// The few ELF64 records the build tools read from the linked kernel, written out from the ELF
// format (little-endian x86-64 only), with their sizes checked, and the reading of its headers
// with every record bounded by the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace elf {

inline constexpr uint8_t MAGIC[4] = {0x7f, 'E', 'L', 'F'};
inline constexpr uint8_t CLASS_64 = 2;
inline constexpr uint8_t DATA_LITTLE_ENDIAN = 1;
inline constexpr uint16_t TYPE_EXEC = 2;
inline constexpr uint16_t MACHINE_X86_64 = 62;

inline constexpr uint32_t PT_LOAD = 1;

inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint64_t SHF_WRITE = 0x1;
inline constexpr uint64_t SHF_ALLOC = 0x2;
inline constexpr uint64_t SHF_EXECINSTR = 0x4;

inline constexpr uint16_t SHN_UNDEF = 0;
inline constexpr uint16_t SHN_ABS = 0xfff1;

// A symbol's st_info: binding in the high four bits, type in the low four.
inline constexpr uint8_t STB_WEAK = 2;
inline constexpr uint8_t STT_SECTION = 3;

// x86-64 relocation types the kernel proper's objects use.
inline constexpr uint32_t R_NONE = 0;
inline constexpr uint32_t R_64 = 1;      // 64-bit absolute
inline constexpr uint32_t R_PC32 = 2;    // 32-bit %rip-relative
inline constexpr uint32_t R_PLT32 = 4;   // 32-bit %rip-relative call or jump
inline constexpr uint32_t R_32 = 10;     // 32-bit absolute, zero-extended
inline constexpr uint32_t R_32S = 11;    // 32-bit absolute, sign-extended
inline constexpr uint32_t R_PC64 = 24;   // 64-bit %rip-relative

struct file_header {
    uint8_t ident[16];
    uint16_t type;
    uint16_t machine;
    uint32_t version;
    uint64_t entry;
    uint64_t phoff;
    uint64_t shoff;
    uint32_t flags;
    uint16_t ehsize;
    uint16_t phentsize;
    uint16_t phnum;
    uint16_t shentsize;
    uint16_t shnum;
    uint16_t shstrndx;
};
static_assert(sizeof(file_header) == 64);
static_assert(offsetof(file_header, entry) == 0x18);
static_assert(offsetof(file_header, phoff) == 0x20);
static_assert(offsetof(file_header, shoff) == 0x28);
static_assert(offsetof(file_header, phnum) == 0x38);
static_assert(offsetof(file_header, shnum) == 0x3c);

struct program_header {
    uint32_t type;
    uint32_t flags;
    uint64_t offset;
    uint64_t vaddr;
    uint64_t paddr;
    uint64_t filesz;
    uint64_t memsz;
    uint64_t align;
};
static_assert(sizeof(program_header) == 56);
static_assert(offsetof(program_header, offset) == 0x08);
static_assert(offsetof(program_header, paddr) == 0x18);
static_assert(offsetof(program_header, filesz) == 0x20);
static_assert(offsetof(program_header, memsz) == 0x28);
static_assert(offsetof(program_header, align) == 0x30);

struct section_header {
    uint32_t name;
    uint32_t type;
    uint64_t flags;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
    uint32_t info;
    uint64_t addralign;
    uint64_t entsize;
};
static_assert(sizeof(section_header) == 64);
static_assert(offsetof(section_header, offset) == 0x18);
static_assert(offsetof(section_header, link) == 0x28);
static_assert(offsetof(section_header, info) == 0x2c);

struct symbol {
    uint32_t name;
    uint8_t info;
    uint8_t other;
    uint16_t shndx;
    uint64_t value;
    uint64_t size;
};
static_assert(sizeof(symbol) == 24);
static_assert(offsetof(symbol, info) == 4);
static_assert(offsetof(symbol, shndx) == 6);

inline uint8_t binding_of(const symbol& sym) { return sym.info >> 4; }
inline uint8_t type_of(const symbol& sym) { return sym.info & 0xf; }

struct rela {
    uint64_t offset;
    uint64_t info;  // symbol index << 32 | type
    int64_t addend;
};
static_assert(sizeof(rela) == 24);

// The record of type T at `offset` of `file`; false when it does not lie whole inside the file.
template <typename T>
bool read_record(const std::vector<uint8_t>& file, uint64_t offset, T& out) {
    if (offset > file.size() || sizeof(T) > file.size() - offset) return false;
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

// The file header, which must be a little-endian x86-64 ELF64 executable's.
inline bool read_executable_header(const std::vector<uint8_t>& file, file_header& header,
                                   std::string& error) {
    if (!read_record(file, 0, header) || std::memcmp(header.ident, MAGIC, 4) != 0 ||
        header.ident[4] != CLASS_64 || header.ident[5] != DATA_LITTLE_ENDIAN ||
        header.machine != MACHINE_X86_64 || header.type != TYPE_EXEC) {
        error = "not a little-endian x86-64 ELF64 executable";
        return false;
    }
    return true;
}

// The `count` records of a header table at `offset`; `table` names it in the error.
template <typename T>
bool read_table(const std::vector<uint8_t>& file, uint64_t offset, unsigned count,
                std::vector<T>& records, const char* table, std::string& error) {
    records.assign(count, T{});
    for (unsigned i = 0; i < count; i++) {
        if (!read_record(file, offset + uint64_t(i) * sizeof(T), records[i])) {
            error = std::string(table) + " outside the file";
            return false;
        }
    }
    return true;
}

inline bool read_program_headers(const std::vector<uint8_t>& file, const file_header& header,
                                 std::vector<program_header>& segments, std::string& error) {
    return read_table(file, header.phoff, header.phnum, segments, "program header table", error);
}

inline bool read_section_headers(const std::vector<uint8_t>& file, const file_header& header,
                                 std::vector<section_header>& sections, std::string& error) {
    return read_table(file, header.shoff, header.shnum, sections, "section header table", error);
}

// The NUL-terminated name at `offset` of the string table `strtab`, or "" when the table or the
// name's start lies outside the file; a name running to the table's end stops there.
inline std::string string_at(const std::vector<uint8_t>& file, const section_header& strtab,
                             uint32_t offset) {
    if (strtab.offset > file.size() || strtab.size > file.size() - strtab.offset ||
        offset >= strtab.size)
        return "";
    const char* begin = reinterpret_cast<const char*>(file.data() + strtab.offset + offset);
    return std::string(begin, strnlen(begin, strtab.size - offset));
}

// A value as messages about the file show it: 0x and lower-case hex digits.
inline std::string hex(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// A name from the file as a message may show it: bytes outside printable ASCII written as \xNN,
// so that a refusal stays one line whatever the file holds.
inline std::string printable(const std::string& name) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace elf
