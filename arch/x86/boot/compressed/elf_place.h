// Unpacking of the kernel proper: LZMA decoding of the payload into the output region, ELF
// placement of its LOAD segments and application of its relocation table.
//
// The decompressed image is the kernel's ELF file followed by the relocation table, read from
// its end backwards:
//
//   ELF file | u32 0 | 64-bit entries | u32 0 | 32-bit entries (the last in the last 4 bytes)
//
// Each entry is the low half of the kernel virtual address of a location to adjust; sign
// extension restores the full address (the kernel lives in the top 2 GiB).
#pragma once
#include <cstdint>

#include "arch/x86/boot/compressed/lzma_decode.h"

// Build constants of the payload, defined by the generated payload object (tools/payload_wrap).
extern "C" {
__attribute__((visibility("hidden"))) extern const uint8_t input_data[];
// Bytes of input_data, the 32-bit size trailer after the LZMA stream included.
__attribute__((visibility("hidden"))) extern const uint32_t input_len;
// Bytes of the decompressed image.
__attribute__((visibility("hidden"))) extern const uint32_t output_len;
// Bytes the kernel proper occupies in memory from its start, zero-initialised data included.
__attribute__((visibility("hidden"))) extern const uint64_t kernel_total_size;
// Offset of the first zero-initialised byte: the upper bound of relocated locations.
__attribute__((visibility("hidden"))) extern const uint64_t kernel_data_end;
}

// The kernel is linked for this physical address, and for KERNEL_MAP_START + this virtually;
// a virtual base of LOAD_PHYSICAL_ADDR therefore means "not relocated".
inline constexpr uint64_t LOAD_PHYSICAL_ADDR = 0x1000000;
inline constexpr uint64_t KERNEL_MAP_START = 0xffffffff80000000;
// Segments and bases move in whole 2 MiB pages.
inline constexpr uint64_t KERNEL_SEGMENT_ALIGN = 0x200000;
// Program headers are taken as 56 bytes each, whatever e_phentsize says.
inline constexpr uint64_t ELF_PROGRAM_HEADER_SIZE = 56;
inline constexpr uint64_t ELF_HEADER_SIZE = 64;
inline constexpr uint32_t ELF_PT_LOAD = 1;

// Result of unpack_kernel when decoding failed and the error callback returned.
inline constexpr uint64_t UNPACK_FAILED = ~uint64_t{0};

// Messages of the unpacker's own checks; they go to boot_fatal on both roads.
inline constexpr const char MSG_NOT_ELF[] = "Kernel is not a valid ELF file";
inline constexpr const char MSG_PHDRS_ALLOC[] = "Failed to allocate space for phdrs";
inline constexpr const char MSG_LOAD_ALIGN[] = "Alignment of LOAD segment isn't multiple of 2MB";
inline constexpr const char MSG_RELOC32_OUTSIDE[] = "32-bit relocation outside of kernel!\n";
inline constexpr const char MSG_RELOC64_OUTSIDE[] = "64-bit relocation outside of kernel!\n";
inline constexpr const char MSG_PHDRS_OUTSIDE[] =
    "Kernel program headers lie outside the decompressed image";
inline constexpr const char MSG_LOAD_SOURCE_OUTSIDE[] =
    "LOAD segment source lies outside the decompressed image";
inline constexpr const char MSG_LOAD_DEST_OUTSIDE[] =
    "LOAD segment destination lies outside the kernel's memory";
inline constexpr const char MSG_RELOC_TABLE_UNTERMINATED[] =
    "Relocation table runs past the start of the decompressed image";

// Where the decompressed image lies and the sizes it was built with.
struct decompressed_image {
    uint8_t* output;             // start of the output region; the image is decoded here
    uint64_t image_len;          // bytes of the decompressed image (output_len)
    uint64_t kernel_total_size;  // the kernel's memory from output: where segments may go
    uint64_t kernel_data_end;    // upper bound (inclusive) of relocated locations
};

// Decodes the payload into the output region at physical address `output`, places the kernel's
// segments and relocates it for `virt_base`. Returns the entry point's offset from `output`, or
// UNPACK_FAILED when decoding failed and `error` returned. ELF and relocation errors end in
// boot_fatal; decoding errors go to `error`.
uint64_t unpack_kernel(uint64_t output, uint64_t virt_base, lzma_error_fn error);

// Steps of unpack_kernel after decoding, each usable on its own.

// Checks the ELF header, moves every LOAD segment from its file offset to its link offset from
// `output` (overlap-safe) and returns e_entry - LOAD_PHYSICAL_ADDR.
uint64_t place_kernel_segments(const decompressed_image& image);

// Applies the relocation table for the virtual base `virt_base` (nothing when it is the link
// base), printing which of the two it does.
void relocate_kernel(const decompressed_image& image, uint64_t virt_base);
