// Kernels the boot image cannot carry, each made from the demo kernel's linked ELF file by one
// change, with the refusal the kernel check gives it. The host test checks the messages; the
// command test hands the same files to `make image`.
#pragma once
#include <cstdint>
#include <vector>

struct kernel_defect {
    const char* name;
    void (*apply)(std::vector<uint8_t>& elf);
    const char* message;  // null: the changed kernel still passes
};

extern const std::vector<kernel_defect> kernel_defects;

// The value of the symbol `name` in the kernel's symbol table, 0 when it has none.
uint64_t symbol_value(const std::vector<uint8_t>& elf, const char* name);
