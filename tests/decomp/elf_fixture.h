// Writing small hand-built kernel files for the tests of the build tools that read the linked
// kernel.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/relocs_elf.h"

namespace elf_fixture {

// Appends the bytes of `v` to `b`.
template <typename T>
void append(std::vector<uint8_t>& b, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

// Writes a little-endian x86-64 executable's file header over the first bytes of `b`, which the
// caller kept free for it, with the program header table at `phoff` and the section header
// table at `shoff`.
inline void put_executable_header(std::vector<uint8_t>& b, uint64_t phoff, uint16_t phnum,
                                  uint64_t shoff, uint16_t shnum) {
    elf::file_header h{};
    std::memcpy(h.ident, elf::MAGIC, 4);
    h.ident[4] = elf::CLASS_64;
    h.ident[5] = elf::DATA_LITTLE_ENDIAN;
    h.type = elf::TYPE_EXEC;
    h.machine = elf::MACHINE_X86_64;
    h.phoff = phoff;
    h.phnum = phnum;
    h.shoff = shoff;
    h.shnum = shnum;
    h.phentsize = sizeof(elf::program_header);
    h.shentsize = sizeof(elf::section_header);
    std::memcpy(b.data(), &h, sizeof h);
}

}  // namespace elf_fixture
