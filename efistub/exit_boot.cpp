// Exit from boot services and the E820 table built from the final firmware memory map.
#include "efistub/exit_boot.h"

#include "arch/x86/boot/compressed/phys_read.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/pci_rom.h"
#include "efistub/stub_options.h"
#include "efistub/stub_services.h"
#include "efistub/stub_state.h"

namespace {
// The page's extended-memory word (KiB above 1 MiB): a fixed 32 MiB on this road, where the
// E820 table carries the real sizes.
constexpr uint32_t EXTENDED_MEMORY_KIB = 0x8000;

// Cleared on entry to exit_boot and set right after leave_boot_services succeeds, so a failed exit
// leaves it false while a failed E820 conversion leaves it true.
bool services_ended;

}  // namespace

// The callback can run twice, once per map read, so it must overwrite what it stored before rather
// than add to it. Memory it allocated or freed would change the map and make the key stale.
efi_status leave_boot_services(efi_handle image_handle, void* context,
                               exit_boot_callback callback) {
    // Comes before the map is read, because firmware calls made after the read could change the
    // map.
    if (stub_opt_disable_pci_dma) stop_bridge_bus_mastering();

    boot_memory_map* map = nullptr;
    efi_status status = fetch_memory_map(&map, true);
    if (status != EFI_SUCCESS) return status;

    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;

    status = efi_exit_boot_services(image_handle, map->map_key);
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed after it was read. Between the failed attempt and the retry only
    // GetMemoryMap may be called; the spare descriptors make the same buffer big enough.
    map->used_bytes = map->capacity_bytes;
    // The size goes in as the buffer's capacity and comes back as the bytes filled. Passing the
    // first read's size would make a map that has grown fail with EFI_BUFFER_TOO_SMALL.
    status = efi_get_memory_map(&map->used_bytes,
                                reinterpret_cast<efi_memory_descriptor*>(map->descriptors),
                                &map->map_key, &map->stride, &map->map_version);
    if (status != EFI_SUCCESS) return status;

    // The buffer's address is unchanged, but the used size may differ, so the callback must see
    // the map again.
    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;

    return efi_exit_boot_services(image_handle, map->map_key);
}

efi_status store_firmware_info(boot_memory_map* map, void* context) {
    const auto* ctx = static_cast<const exit_boot_context*>(context);
    auto* info = phys_as<firmware_info>(ctx->firmware_info_address);
    const uint64_t table = ptr_to_phys(firmware_system_table);
    // The map is recorded by address, not copied, so its buffer has to outlive boot services:
    // convert_memory_map_to_e820 reads the descriptors from there.
    const uint64_t descriptors = ptr_to_phys(map->descriptors);
    info->loader_signature = firmware_is_64bit ? FIRMWARE_SIGNATURE_EL64 : FIRMWARE_SIGNATURE_EL32;
    info->system_table_low = uint32_t(table);
    info->system_table_high = uint32_t(table >> 32);
    info->descriptor_size = uint32_t(map->stride);
    info->descriptor_version = map->map_version;
    info->memory_map_low = uint32_t(descriptors);
    info->memory_map_high = uint32_t(descriptors >> 32);
    info->memory_map_size = uint32_t(map->used_bytes);
    return EFI_SUCCESS;
}

uint32_t e820_type_of(uint32_t efi_type) {
    switch (efi_type) {
    case EFI_RESERVED_TYPE:
        return E820_TYPE_RESERVED;
    case EFI_LOADER_CODE:
    case EFI_LOADER_DATA:
    // Boot services memory counts as RAM because the firmware gives it up at ExitBootServices; the
    // answer for these two types does not hold before that.
    case EFI_BOOT_SERVICES_CODE:
    case EFI_BOOT_SERVICES_DATA:
    case EFI_CONVENTIONAL_MEMORY:
        return E820_TYPE_RAM;
    case EFI_RUNTIME_SERVICES_CODE:
    case EFI_RUNTIME_SERVICES_DATA:
    case EFI_MEMORY_MAPPED_IO:
    case EFI_MEMORY_MAPPED_IO_PORT_SPACE:
    case EFI_PAL_CODE:
        return E820_TYPE_RESERVED;
    case EFI_UNUSABLE_MEMORY:
        return E820_TYPE_UNUSABLE;
    case EFI_ACPI_RECLAIM_MEMORY:
        return E820_TYPE_ACPI;
    case EFI_ACPI_MEMORY_NVS:
        return E820_TYPE_NVS;
    case EFI_PERSISTENT_MEMORY:
        return E820_TYPE_PMEM;
    default:
        return 0;
    }
}

efi_status convert_memory_map_to_e820(boot_params* bp, setup_data* ext, uint64_t ext_size) {
    const firmware_info& info = bp->firmware_info;
    // Refused with the same status as an overflow: the conversion has no other way to say that
    // the map cannot be read.
    if (info.descriptor_size < sizeof(efi_memory_descriptor)) return EFI_BUFFER_TOO_SMALL;
    const uint64_t base = uint64_t(info.memory_map_high) << 32 | info.memory_map_low;
    const uint32_t count = info.memory_map_size / info.descriptor_size;

    e820_record* out = bp->e820_list;
    e820_record* prev = nullptr;
    uint32_t nr = 0;
    for (uint32_t i = 0; i < count; i++) {
        // The firmware's descriptor size need not keep descriptors 8-byte aligned.
        const efi_memory_descriptor d =
            phys_read<efi_memory_descriptor>(base + uint64_t(i) * info.descriptor_size);
        const uint32_t type = e820_type_of(d.type);
        if (type == 0) continue;
        const uint64_t size = d.number_of_pages * EFI_PAGE_SIZE;
        // Merging looks only at the last entry written: RAM at 0x1000 of size 0x1000 followed by
        // RAM at 0x2000 of size 0x3000 becomes one entry at 0x1000 of size 0x4000. The test comes
        // before the capacity check, so a full page list can still grow its last entry.
        if (prev && prev->type == type && prev->start + prev->size == d.physical_start) {
            prev->size += size;
            continue;
        }
        // With 200 descriptors and i at 150, the extension must hold 16 + 20 * 50 = 1016 bytes.
        // One check covers the rest of the loop, since nr moves past 128 with the entry written
        // below.
        if (nr == E820_LIST_MAX) {
            // Each remaining descriptor adds at most one entry.
            if (!ext || ext_size < E820_EXTENSION_HEADER + E820_RECORD_SIZE * (count - i))
                return EFI_BUFFER_TOO_SMALL;
            out = reinterpret_cast<e820_record*>(reinterpret_cast<uint8_t*>(ext) +
                                                 E820_EXTENSION_HEADER);
        }
        out->start = d.physical_start;
        out->size = size;
        out->type = type;
        prev = out;
        out++;
        nr++;
    }

    if (nr > E820_LIST_MAX) {
        ext->next = 0;
        ext->type = setup_type::e820_extension_record;
        // The length covers the payload without the header: 130 entries leave two here, so 40
        // bytes.
        ext->len = uint32_t(E820_RECORD_SIZE * (nr - E820_LIST_MAX));
        setup_data_append(bp, setup_data_tail(bp), ext);
        nr = E820_LIST_MAX;
    }
    bp->e820_count = uint8_t(nr);
    return EFI_SUCCESS;
}

bool boot_services_have_ended() { return services_ended; }

efi_status exit_boot(boot_params* bp, efi_handle image_handle) {
    services_ended = false;
    boot_memory_map* map = nullptr;
    efi_status status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    const uint64_t count = map->used_bytes / map->stride;
    void* ext = nullptr;
    uint64_t ext_size = 0;
    efi_status ext_status = EFI_SUCCESS;
    // The extension is sized for count plus the spare descriptors, less the 128 page entries.
    // Merging is not foreseen, so it may turn out larger than needed or stay unused.
    if (count > E820_DIRECT_DESCRIPTORS) {
        const uint64_t size =
            E820_EXTENSION_HEADER + E820_RECORD_SIZE * (count - E820_DIRECT_DESCRIPTORS);
        ext_status = efi_allocate_pool(EFI_LOADER_DATA, size, &ext);
        if (ext_status == EFI_SUCCESS) ext_size = size;
    }
    // Released before the allocation status is checked, so both outcomes free it while the
    // firmware still can.
    efi_free_pool(map);
    if (ext_status != EFI_SUCCESS) return ext_status;

    exit_boot_context context = {ptr_to_phys(bp), ptr_to_phys(&bp->firmware_info)};
    status = leave_boot_services(image_handle, &context, store_firmware_info);
    if (status != EFI_SUCCESS) return status;

    // Boot services have ended: no firmware call from here on.
    services_ended = true;
    bp->extended_memory_kib = EXTENDED_MEMORY_KIB;
    // An error from here comes after boot services have ended, so the caller needs
    // boot_services_have_ended to tell it from an earlier failure.
    return convert_memory_map_to_e820(bp, static_cast<setup_data*>(ext), ext_size);
}
