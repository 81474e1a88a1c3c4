// Where the kernel goes on the firmware road: a random slot over the firmware's free memory,
// reserved with AllocatePages at that address; a random virtual base; unpacking; and the
// firmware's page protections for the kernel's code.
#pragma once

#include <cstdint>

#include "arch/x86/boot/boot_params.h"
#include "efistub/efi_types.h"

// The kernel carried by the image: its code region counted from its start (the code section
// aligned up to 2 MiB) and its initialisation code. Measured from the kernel's ELF when the image
// is built and defined with the payload (tools/payload_wrap, tools/kernel_regions.h).
extern "C" {
extern const uint64_t kernel_code_size;
extern const uint64_t kernel_init_code_offset;
extern const uint64_t kernel_init_code_size;
}

// Virtual bases are 16 MiB apart, from LOAD_PHYSICAL_ADDR up to 1 GiB less 16 MiB less the
// kernel's own size.
inline constexpr uint64_t KERNEL_VIRT_BASE_MIN = 0x1000000;
inline constexpr uint64_t KERNEL_VIRT_SPAN = 0x3f000000;  // 1 GiB - 16 MiB
inline constexpr uint64_t KERNEL_VIRT_ALIGN_MASK = 0xffffff;
inline constexpr uint64_t KERNEL_PHYS_ALIGN = 0x1000000;
inline constexpr uint64_t KERNEL_PHYS_MIN = 0x1000000;

struct placed_kernel {
    uint64_t output;        // physical address of the reserved, unpacked kernel
    uint64_t virt_base;     // virtual base it was relocated for
    uint64_t entry_offset;  // entry point's offset from output
};

// max(output_len, kernel_total_size) raised to a multiple of 2 MiB.
uint64_t efi_needed_size();

// The virtual base chosen by the high 32 bits of a seed.
uint64_t virt_base_from_seed(uint64_t seed);

// The step of efi_stub_entry: seed, virtual base, slot, unpacking, protection.
efi_status place_and_unpack_kernel(boot_params* bp, placed_kernel* out);

// Reserves `size` bytes of conventional memory at a position chosen by random_seed among all
// `align`-aligned positions in [alloc_min, alloc_max].
efi_status alloc_random_slot(uint64_t size, uint64_t align, uint64_t* out, uint32_t random_seed,
                             uint32_t memory_type, uint64_t alloc_min, uint64_t alloc_max);

// Error callback of unpack_kernel on this road.
void report_decompress_error(const char* message);

// Maps [start, start + size) read-only and executable through the memory-attribute protocol,
// or clears read-only and no-execute through the DXE services.
efi_status set_kernel_range_protection(uint64_t start, uint64_t size);

// Protections of a whole PE image through the memory-attribute protocol. Unused on this road.
void protect_image_region(uint64_t image_base, uint64_t image_size, uint64_t code_size);
