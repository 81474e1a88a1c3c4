// Leaving boot services: the final memory map, ExitBootServices with one retry after a stale
// map key, firmware_info for the kernel, and the conversion of the map into the E820 table
// (with an overflow record in the setup_data chain when the page's 128 entries do not suffice).
#pragma once

#include <cstdint>

#include "arch/x86/boot/boot_params.h"
#include "efistub/efi_types.h"
#include "efistub/memory_map.h"

// What exit_boot hands through leave_boot_services to its callback.
struct exit_boot_context {
    uint64_t boot_params_address;
    uint64_t firmware_info_address;
};

using exit_boot_callback = efi_status (*)(boot_memory_map* map, void* context);

// Reads and publishes the final map, runs the callback, and calls ExitBootServices; a stale map
// key (EFI_INVALID_PARAMETER) is retried once with the map refilled in place.
efi_status leave_boot_services(efi_handle image_handle, void* context,
                               exit_boot_callback callback);

// Fills the firmware_info named by an exit_boot_context from the map. Always succeeds.
efi_status store_firmware_info(boot_memory_map* map, void* context);

// Step of efi_stub_entry: size the E820 overflow record, leave boot services, convert the map.
efi_status exit_boot(boot_params* bp, efi_handle image_handle);

// True once the last exit_boot got past ExitBootServices: no firmware call may follow.
bool boot_services_have_ended();

// The E820 overflow record: a setup_data node whose payload is e820_record entries.
inline constexpr uint64_t E820_EXTENSION_HEADER = 16;
inline constexpr uint64_t E820_RECORD_SIZE = 20;
// The first map is read this many descriptors short of the 128 page entries, because the map
// can grow by the spare descriptors before boot services end.
inline constexpr uint64_t E820_DIRECT_DESCRIPTORS = E820_LIST_MAX - BOOT_MEMORY_MAP_SPARE;

// E820 type of an EFI memory type, or 0 for a type the table does not carry (15 and above).
uint32_t e820_type_of(uint32_t efi_type);

// Converts the map that bp->firmware_info describes into e820_list (and, past 128 entries, into
// the extension of ext_size bytes at `ext`, which may be null), links the extension when used
// and sets e820_count. EFI_BUFFER_TOO_SMALL when the entries do not fit.
efi_status convert_memory_map_to_e820(boot_params* bp, setup_data* ext, uint64_t ext_size);
