// Relocation-table extraction for the kernel proper.
//
// The kernel proper is linked with its relocation records kept (--emit-relocs). The boot image
// cannot process those records; it gets a compact table instead, appended to the kernel's ELF
// file in the decompressed image:
//
//   ELF file | u32 0 | 64-bit entries (u32 each) | u32 0 | 32-bit entries (u32 each)
//
// read from its end backwards. Each entry is the low half of the kernel virtual address of a
// location that holds an absolute address (sign extension restores the full address in the top
// 2 GiB); 64-bit entries name 8-byte locations, 32-bit entries 4-byte sign-extended ones.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint64_t KERNEL_LINK_PHYS_BASE = 0x1000000;
inline constexpr uint64_t KERNEL_MAP_BASE = 0xffffffff80000000;
// The window the kernel may occupy in virtual memory wherever the image places it: from its link
// address up to the end of the 1 GiB kernel mapping area (exclusive).
inline constexpr uint64_t KERNEL_WINDOW_START = KERNEL_MAP_BASE + KERNEL_LINK_PHYS_BASE;
inline constexpr uint64_t KERNEL_WINDOW_END = KERNEL_MAP_BASE + 0x40000000;

struct relocation_table {
    std::vector<uint32_t> entries64;
    std::vector<uint32_t> entries32;
    // Bytes from the kernel's start to the end of its zero-initialised data.
    uint64_t kernel_total_size = 0;
    // Offset from the kernel's start of the first byte past the file-backed part of its last
    // LOAD segment with file bytes: no relocated location lies beyond it.
    uint64_t kernel_data_end = 0;
};

// Reads the linked kernel (ELF64, x86-64, executable, relocation sections kept) and collects
// the locations that a change of virtual base must adjust. %rip-relative references need nothing;
// references to absolute symbols and to weak symbols nobody defines (0) are true constants and
// stay as they are. Every absolute reference is judged by the address it writes (the symbol's
// value plus the addend, as its word holds it). Returns false with a message in `error` for
// anything the boot image could not honour: a relocation type it has no table for, a reference
// to an undefined symbol, a location outside the kernel, a bad layout, a constant that writes an
// address in the kernel's window (it would go unmoved), or a reference to a place in the kernel
// that writes an address outside the window (the shift would make it the address of nothing).
bool extract_relocation_table(const std::vector<uint8_t>& linked_elf, relocation_table& table,
                              std::string& error);

// The decompressed image: the loadable ELF file followed by the table.
std::vector<uint8_t> build_decompressed_image(const std::vector<uint8_t>& loadable_elf,
                                              const relocation_table& table);
