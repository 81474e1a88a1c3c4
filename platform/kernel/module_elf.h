// Bounded reader of an ELF64 relocatable object for x86-64, as the module finisher and the
// module loader see a module file. Every offset and size read from the file is checked against
// the file's length before use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace modelf {

constexpr std::uint16_t ET_REL = 1;
constexpr std::uint16_t EM_X86_64 = 62;

constexpr std::uint32_t SHT_PROGBITS = 1;
constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_STRTAB = 3;
constexpr std::uint32_t SHT_RELA = 4;
constexpr std::uint32_t SHT_NOBITS = 8;

constexpr std::uint64_t SHF_WRITE = 0x1;
constexpr std::uint64_t SHF_ALLOC = 0x2;
constexpr std::uint64_t SHF_EXECINSTR = 0x4;

constexpr std::uint16_t SHN_UNDEF = 0;
constexpr std::uint16_t SHN_LORESERVE = 0xff00;
constexpr std::uint16_t SHN_ABS = 0xfff1;
constexpr std::uint16_t SHN_COMMON = 0xfff2;

constexpr std::uint8_t STB_LOCAL = 0;
constexpr std::uint8_t STB_GLOBAL = 1;
constexpr std::uint8_t STB_WEAK = 2;

// The four relocation types a module may carry.
constexpr std::uint32_t R_X86_64_64 = 1;
constexpr std::uint32_t R_X86_64_PC32 = 2;
constexpr std::uint32_t R_X86_64_PLT32 = 4;
constexpr std::uint32_t R_X86_64_32S = 11;

struct section {
    std::string name;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint64_t align = 0;
    std::uint64_t entsize = 0;
};

struct symbol {
    std::string name;
    std::uint8_t bind = 0;
    std::uint8_t type = 0;
    std::uint16_t shndx = 0;
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    bool undefined() const { return shndx == SHN_UNDEF && !name.empty(); }
    bool global() const { return bind == STB_GLOBAL || bind == STB_WEAK; }
};

struct rela {
    std::uint64_t offset;
    std::uint32_t type;
    std::uint32_t sym;
    std::int64_t addend;
};

// A parsed object. `bytes` must outlive it.
struct object {
    std::span<const std::uint8_t> bytes;
    std::vector<section> sections;
    std::vector<symbol> symbols;  // index 0 is the null symbol
    unsigned symtab_index = 0;

    // Index of the section of that name, or -1.
    int find(std::string_view name) const;
    // Contents of a section that has file bytes (empty for NOBITS).
    std::span<const std::uint8_t> contents(const section& s) const;
    // Relocation records of a RELA section (bounded by parse()).
    std::vector<rela> relocations(const section& s) const;
};

// Parses the headers, section table and symbol table; returns "" or a message saying what is
// wrong with the file.
std::string parse(std::span<const std::uint8_t> bytes, object& out);

}  // namespace modelf
