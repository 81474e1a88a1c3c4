// The regions of the kernel proper that the EFI stub asks the firmware to map read-only and
// executable, measured from the linked kernel when the image is built, so that an image carrying
// another kernel protects that kernel's own code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Both code regions are counted from the kernel's start: the virtual address of its lowest LOAD
// segment.
struct kernel_regions {
    // From the start to the end of the last allocated code section, raised to a multiple of
    // 2 MiB: the firmware maps the kernel's code with the same large pages the kernel will.
    uint64_t code_size = 0;
    // The initialisation code, bounded by the symbols _sinittext and _einittext.
    uint64_t init_code_offset = 0;
    uint64_t init_code_size = 0;
};

inline constexpr uint64_t KERNEL_CODE_ALIGN = 0x200000;

// Reads the linked kernel (ELF64 x86-64 executable with its symbol table). Returns false with a
// message in `error` when it has no code section, lacks either bounding symbol, or when the
// initialisation code does not lie inside the kernel.
bool measure_kernel_regions(const std::vector<uint8_t>& linked_elf, kernel_regions& regions,
                            std::string& error);
