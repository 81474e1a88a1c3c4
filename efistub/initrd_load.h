// The initial RAM disk: from a boot loader's LoadFile2 device, or from the files that
// "initrd=" load options name; measured, and published as a configuration table.
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"
#include "efistub/stub_services.h"

// The vendor media device path on which a boot loader offers the RAM disk through LoadFile2.
struct initrd_media_device_path {
    efi_device_path vendor;
    efi_guid vendor_guid;
    efi_device_path end;
} __attribute__((packed));
static_assert(sizeof(initrd_media_device_path) == 24);

inline constexpr uint64_t FILE_READ_CHUNK = 0x100000;     // 1 MiB per Read
inline constexpr unsigned FILE_NAME_UNITS = 256;           // 255 characters and a NUL
inline constexpr uint64_t FILE_INFO_BUFFER_SIZE = 592;     // fixed fields and a 256-unit name

// The firmware's device-path-from-text protocol once a file name needed it, else null.
extern void *device_path_from_text_protocol;

// Loads every file that an option_name ("initrd=") in the loaded image's load options names and
// concatenates them in one page-aligned buffer. EFI_NOT_READY (address and size 0) when nothing
// was loaded; EFI_INVALID_PARAMETER for null out-pointers; on failure nothing is stored and
// every page is released.
efi_status load_option_files(void *loaded_image, const efi_char16 *option_name,
                             uint64_t name_bytes, uint64_t soft_limit, uint64_t hard_limit,
                             uint64_t *load_addr, uint64_t *load_size);
