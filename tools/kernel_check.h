// What the boot image asks of a kernel proper, checked on the linked kernel before anything is
// built from it.
//
// The image unpacks the kernel's ELF file at a 2 MiB-aligned physical address, moves each LOAD
// segment in place to (output + p_paddr - 0x1000000), jumps to (output + e_entry - 0x1000000)
// and, when it chose another virtual base, adds the difference at every site of the relocation
// table. So the kernel must be an x86-64 ELF64 executable linked at physical 0x1000000 and
// virtual 0xffffffff81000000 (virtual = physical + 0xffffffff80000000 in every LOAD segment),
// with at most 1170 program headers, LOAD segments aligned to a multiple of 2 MiB, ascending
// without overlap, with no more bytes in the file than in memory and those with file bytes lying
// in the file at or beyond their place (the moves go downwards), a physical e_entry inside a
// segment's bytes and inside the code region or the start-up code, its relocation sections kept
// (--emit-relocs) with every absolute site inside its file-backed bytes, no reference to a
// linker-absolute symbol that writes an address inside its window and none to a place in the
// kernel that writes an address outside it, the symbols _sinittext and
// _einittext around its start-up code, no writable section in the regions the EFI stub makes
// read-only (the code section raised to 2 MiB, the pages of the start-up code), and a size that
// fits the 1 GiB kernel mapping area above its link address.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kernel_regions.h"
#include "tools/relocs_table.h"

// The image's virtual placement: bases from 16 MiB in the 1 GiB kernel mapping area, so a kernel
// may need at most 1 GiB - 16 MiB from its link address (raised to 2 MiB).
inline constexpr uint64_t KERNEL_MAPPING_ROOM = 0x40000000 - KERNEL_LINK_PHYS_BASE;
inline constexpr uint64_t KERNEL_SEGMENT_ALIGN = 0x200000;
// The image copies the program header table into its empty 64 KiB boot heap, where a block must
// end below the heap's end: 1170 headers of 56 bytes (65,520) fit, 1171 (65,576) do not.
inline constexpr unsigned KERNEL_MAX_PROGRAM_HEADERS = 1170;

// What the build takes from a kernel that passed.
struct kernel_facts {
    relocation_table table;
    kernel_regions regions;
};

// Checks the linked kernel (relocation sections and symbols kept). Returns false with a one-line
// message in `error` that says what is wrong; the caller names the file.
bool check_kernel(const std::vector<uint8_t>& linked_elf, kernel_facts& facts, std::string& error);

// The limit the boot applies to what it unpacks: the larger of the decompressed image's length
// (output_len: the stripped kernel and its relocation table) and the kernel's memory, raised to
// 2 MiB, must fit the kernel mapping area above the link address, and 32 bits. Returns false with
// a one-line message.
bool check_image_size(uint64_t output_len, uint64_t kernel_total_size, std::string& error);
