// The kernel's own reading of the firmware memory map as E820 entries, to hold against the
// E820 table the stub built from the same map: descriptors in map order, each firmware memory
// type turned into its E820 type (types above persistent memory give no entry), and a
// descriptor that continues the entry written last, with the same E820 type, merged into it.
//
// Header only, so that a host test runs the same conversion.
#pragma once

#include <cstdint>

#include "arch/x86/boot/boot_params.h"

namespace efi_e820 {

// EFI_MEMORY_DESCRIPTOR: Type u32, PhysicalStart u64 at 8, NumberOfPages u64 at 24.
inline constexpr uint64_t DESCRIPTOR_MIN = 40;
inline constexpr uint64_t PAGE = 4096;

// E820 type of each EFI memory type 0..14; 0 for a type that gives no entry.
inline uint32_t e820_type(uint32_t efi_type) {
    constexpr uint32_t map[15] = {
        E820_TYPE_RESERVED,                                    // reserved
        E820_TYPE_RAM, E820_TYPE_RAM, E820_TYPE_RAM, E820_TYPE_RAM,  // loader, boot services
        E820_TYPE_RESERVED, E820_TYPE_RESERVED,                // runtime services
        E820_TYPE_RAM,                                         // conventional
        E820_TYPE_UNUSABLE,
        E820_TYPE_ACPI, E820_TYPE_NVS,
        E820_TYPE_RESERVED, E820_TYPE_RESERVED, E820_TYPE_RESERVED,  // MMIO, port space, PAL
        E820_TYPE_PMEM};
    return efi_type < 15 ? map[efi_type] : 0;
}

inline uint64_t read_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

// Converts count descriptors, stride bytes apart, into out (room for max entries). Returns the
// number of entries the map gives, which may exceed max (only max are written).
inline uint64_t convert(const uint8_t* map, uint64_t count, uint64_t stride, e820_record* out,
                        uint64_t max) {
    uint64_t n = 0;
    e820_record last{};
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t* d = map + i * stride;
        const uint32_t type = e820_type(uint32_t(read_u64(d)));
        if (type == 0) continue;
        const uint64_t start = read_u64(d + 8), size = read_u64(d + 24) * PAGE;
        if (n > 0 && last.type == type && last.start + last.size == start) {
            last.size += size;
        } else {
            last = {start, size, type};
            n++;
        }
        if (n <= max) out[n - 1] = last;
    }
    return n;
}

}  // namespace efi_e820
