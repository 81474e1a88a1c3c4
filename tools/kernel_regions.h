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
    // From the start to the end of the code section (.text, or _etext where the kernel defines
    // it), raised to a multiple of 2 MiB: the firmware maps the kernel's code with the same large
    // pages the kernel will.
    uint64_t code_size = 0;
    // The initialisation code, bounded by the symbols _sinittext and _einittext. The stub protects
    // the pages it touches.
    uint64_t init_code_offset = 0;
    uint64_t init_code_size = 0;
};

inline constexpr uint64_t KERNEL_CODE_ALIGN = 0x200000;
inline constexpr uint64_t KERNEL_PAGE_SIZE = 0x1000;

// Reads the linked kernel (ELF64 x86-64 executable with its section names and symbol table).
// Returns false with a one-line message in `error` when it has neither a .text section nor
// _etext, lacks either bound of the initialisation code, when a region does not lie inside the
// kernel, or when a writable section lies in either region, which the firmware would make
// read-only under the kernel.
bool measure_kernel_regions(const std::vector<uint8_t>& linked_elf, kernel_regions& regions,
                            std::string& error);
