// Module files as the loader first reads them: headers, section table, symbol table, and every
// section's contents and relocation records, all bounded by the file.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/kernel/module_elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    modelf::object obj;
    if (!modelf::parse(std::span<const std::uint8_t>(data, size), obj).empty()) return 0;
    std::size_t sum = 0;
    for (const auto& s : obj.sections) {
        for (std::uint8_t b : obj.contents(s)) sum += b;
        if (s.type == modelf::SHT_RELA)
            for (const auto& r : obj.relocations(s)) sum += r.sym < obj.symbols.size() ? r.offset : 0;
    }
    for (const auto& sym : obj.symbols) sum += sym.name.size();
    return sum == 1 ? 1 : 0;
}
