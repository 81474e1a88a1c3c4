// Just enough of ELF64 to turn the linked protected-mode image into file bytes: its loadable
// segments laid out from address 0, its symbol values, and whether it carries anything that
// would need run-time relocation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mkimage {

struct elf_image {
    std::vector<uint8_t> flat;                // loadable file bytes from address 0
    std::map<std::string, uint64_t> symbols;  // every named symbol
    std::vector<std::string> dynamic_sections;  // relocation sections (must stay empty)
    std::string error;
};

elf_image read_elf_image(const std::vector<uint8_t>& file);

}  // namespace mkimage
