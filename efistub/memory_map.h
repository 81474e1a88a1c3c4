// The stub's memory services: the firmware memory map in a buffer that can be published to the
// kernel, page allocations below a limit, page release, and configuration-table look-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/x86/boot/compressed/phys_read.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_types.h"

// The memory-map buffer. When published, the kernel finds it as the configuration table
// BOOT_MEMORY_MAP_GUID, so the layout is fixed.
struct boot_memory_map {
    uint64_t used_bytes;      // bytes of descriptors filled (capacity on input to GetMemoryMap)
    uint64_t stride;          // size of one descriptor as the firmware reports it
    uint32_t map_version;
    uint32_t unused_14;       // not written
    uint64_t map_key;
    uint64_t capacity_bytes;  // the firmware's first answer plus BOOT_MEMORY_MAP_SPARE descriptors
    uint8_t descriptors[];
};
static_assert(offsetof(boot_memory_map, used_bytes) == 0x00);
static_assert(offsetof(boot_memory_map, stride) == 0x08);
static_assert(offsetof(boot_memory_map, map_version) == 0x10);
static_assert(offsetof(boot_memory_map, map_key) == 0x18);
static_assert(offsetof(boot_memory_map, capacity_bytes) == 0x20);
static_assert(offsetof(boot_memory_map, descriptors) == 0x28);
inline constexpr uint64_t BOOT_MEMORY_MAP_HEADER = 0x28;

// Room for this many more descriptors than the firmware first asked for: enough for the
// allocations made between reading the map and leaving boot services, and for a refill in place.
inline constexpr uint64_t BOOT_MEMORY_MAP_SPARE = 32;

inline constexpr efi_guid BOOT_MEMORY_MAP_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// Descriptor i of the map and its physical address. The firmware's stride need not keep
// descriptors 8-byte aligned (44 and 52 bytes are seen), so each is read as a copy through an
// unaligned load, never as a typed pointer into the buffer.
inline uint64_t memory_map_entry_address(const boot_memory_map* map, uint64_t i) {
    return ptr_to_phys(map->descriptors) + i * map->stride;
}
inline efi_memory_descriptor memory_map_entry(const boot_memory_map* map, uint64_t i) {
    return phys_read<efi_memory_descriptor>(memory_map_entry_address(map, i));
}

// Reads the current memory map into a new pool buffer; with `publish` the buffer is also
// installed as the BOOT_MEMORY_MAP_GUID configuration table (and is of ACPI-reclaim memory).
// A caller that does not publish releases the buffer with FreePool.
efi_status fetch_memory_map(boot_memory_map** out, bool publish);

// Whole pages of loader data ending at or below `max` (below 4 GiB on 32-bit firmware).
efi_status alloc_pages_below(uint64_t size, uint64_t* out, uint64_t max);

// Frees the pages holding `size` bytes at `addr`; nothing for size 0.
void free_pages_range(uint64_t size, uint64_t addr);

// VendorTable of the first configuration-table entry with this GUID, or null.
void* find_config_table(efi_guid guid);
