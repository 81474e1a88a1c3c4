// Memory map, page allocation and configuration-table look-up on top of the firmware's boot
// services (through the call layer of efi_call.h, which picks the 64- or 32-bit form).
#include "efistub/memory_map.h"

#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"

namespace {
constexpr uint64_t PAGE_MASK = EFI_PAGE_SIZE - 1;
constexpr uint64_t FOUR_GIB_LIMIT = 0xffffffff;

uint64_t pages_for(uint64_t size) { return (size + PAGE_MASK) / EFI_PAGE_SIZE; }
}  // namespace

efi_status fetch_memory_map(boot_memory_map** out, bool publish) {
    uint64_t size = 0, key = 0, desc_size = 0;
    uint32_t version = 0;
    efi_status status = efi_get_memory_map(&size, nullptr, &key, &desc_size, &version);
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
    // Every count below divides by the descriptor size and every walk reads whole descriptors:
    // a size smaller than the descriptor layout is no map the stub can use.
    if (desc_size < sizeof(efi_memory_descriptor)) return EFI_LOAD_ERROR;
    // The buffer is the firmware's size plus spare descriptors plus the header. Numbers that
    // would carry that sum past what the pool size can hold (2^64, or on 32-bit firmware the
    // 32 bits of a UINTN) are no map either: the sum would wrap to a small buffer while the
    // firmware is told of the large room.
    const uint64_t pool_limit = firmware_is_64bit ? ~uint64_t(0) : UINT32_MAX;
    if (size > pool_limit - BOOT_MEMORY_MAP_HEADER ||
        desc_size > (pool_limit - BOOT_MEMORY_MAP_HEADER - size) / BOOT_MEMORY_MAP_SPARE)
        return EFI_LOAD_ERROR;

    const uint64_t capacity = size + BOOT_MEMORY_MAP_SPARE * desc_size;
    void* buffer = nullptr;
    status = efi_allocate_pool(publish ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA,
                               BOOT_MEMORY_MAP_HEADER + capacity, &buffer);
    if (status != EFI_SUCCESS) return status;
    auto* map = static_cast<boot_memory_map*>(buffer);

    if (publish) {
        status = efi_install_configuration_table(&BOOT_MEMORY_MAP_GUID, map);
        if (status != EFI_SUCCESS) {
            efi_free_pool(map);
            return status;
        }
    }

    map->used_bytes = capacity;
    map->capacity_bytes = capacity;
    status = efi_get_memory_map(&map->used_bytes,
                                reinterpret_cast<efi_memory_descriptor*>(map->descriptors),
                                &map->map_key, &map->stride, &map->map_version);
    if (status == EFI_SUCCESS && map->stride < sizeof(efi_memory_descriptor))
        status = EFI_LOAD_ERROR;
    if (status != EFI_SUCCESS) {
        if (publish) efi_install_configuration_table(&BOOT_MEMORY_MAP_GUID, nullptr);
        efi_free_pool(map);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

efi_status alloc_pages_below(uint64_t size, uint64_t* out, uint64_t max) {
    uint64_t limit = max;
    if (!firmware_is_64bit && limit > FOUR_GIB_LIMIT) limit = FOUR_GIB_LIMIT;
    // A limit below the first page's last byte leaves no whole page; rounded as below it would
    // wrap round to no limit at all.
    if (limit < PAGE_MASK) return EFI_OUT_OF_RESOURCES;
    // The last byte of the last whole page at or below the limit; all ones stays all ones.
    efi_physical_addr address = ((limit + 1) & ~PAGE_MASK) - 1;
    // The size may come from firmware (a LoadFile2 size query). Its page count is rounded up
    // without wrapping near 2^64, and a size that the pages from 0 up to the limit cannot hold
    // is refused here, as the firmware would refuse it, before its count can lose its upper
    // word on 32-bit firmware: a count cut to a few pages would have the caller fill them with
    // the whole size.
    const uint64_t pages = size / EFI_PAGE_SIZE + (size & PAGE_MASK ? 1 : 0);
    if (pages > address / EFI_PAGE_SIZE + 1) return EFI_OUT_OF_RESOURCES;
    efi_status status =
        efi_allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages, &address);
    if (status == EFI_SUCCESS) *out = address;
    return status;
}

void free_pages_range(uint64_t size, uint64_t addr) {
    if (size == 0) return;
    efi_free_pages(addr, pages_for(size));
}

void* find_config_table(efi_guid guid) {
    if (firmware_is_64bit) {
        const efi_system_table64* st = efi_st64();
        for (uint64_t i = 0; i < st->number_of_table_entries; i++) {
            const efi_config_table64& e = st->configuration_table[i];
            if (efi_guid_equal(e.vendor_guid, guid))
                return e.vendor_table ? phys_to_ptr(e.vendor_table) : nullptr;
        }
        return nullptr;
    }
    const efi_system_table32* st = efi_st32();
    const auto* table = efi32_as<const efi_config_table32>(st->configuration_table);
    for (uint32_t i = 0; i < st->number_of_table_entries; i++) {
        if (efi_guid_equal(table[i].vendor_guid, guid))
            return table[i].vendor_table ? efi32_ptr(table[i].vendor_table) : nullptr;
    }
    return nullptr;
}
