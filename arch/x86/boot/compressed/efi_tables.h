// Lookups of the firmware's EFI system and configuration tables through the firmware_info
// record that a loader on UEFI firmware (or a previous kernel) left in boot_params.
#pragma once

#include <cstdint>

struct boot_params;

// A GUID in the UEFI byte layout (first three fields little-endian).
struct efi_guid {
    uint8_t bytes[16];
};

inline constexpr int EFI_LOADER_64BIT = 0;
inline constexpr int EFI_LOADER_32BIT = 1;
inline constexpr int EFI_LOADER_NONE = 2;
inline constexpr int EFI_TABLES_EINVAL = -22;

// EFI_SYSTEM_TABLE fields, per firmware word size.
inline constexpr uint64_t EFI_SYSTAB64_TABLE_COUNT = 0x68;
inline constexpr uint64_t EFI_SYSTAB64_TABLES = 0x70;
inline constexpr uint64_t EFI_SYSTAB32_TABLE_COUNT = 0x40;
inline constexpr uint64_t EFI_SYSTAB32_TABLES = 0x44;
// EFI_CONFIGURATION_TABLE entries: the GUID, then the vendor table's address.
inline constexpr uint64_t EFI_CONFIG_ENTRY64_SIZE = 24;
inline constexpr uint64_t EFI_CONFIG_ENTRY32_SIZE = 20;

inline constexpr efi_guid EFI_ACPI_20_TABLE_GUID = {{0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3,
                                                     0x11, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c,
                                                     0x88, 0x81}};
inline constexpr efi_guid ACPI_TABLE_GUID = {{0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11, 0x9a,
                                              0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

inline constexpr const char MSG_NO_EFI[] = "No EFI environment detected.\n";
inline constexpr const char MSG_NO_SYSTEM_TABLE[] = "EFI system table not found.";
inline constexpr const char MSG_KEXEC_NO_CONFIG_TABLE[] =
    "kexec EFI environment missing valid configuration table.\n";

// EFI_LOADER_64BIT for "EL64", EFI_LOADER_32BIT for "EL32", else EFI_LOADER_NONE (and says so).
int efi_loader_kind(const boot_params* bp);
// The system table's physical address; 0 (and a console line) when the loader gave none.
uint64_t efi_system_table_address(const boot_params* bp);
// 0 with the configuration table's address and entry count stored, or EFI_TABLES_EINVAL.
int efi_config_table_location(const boot_params* bp, uint64_t* address_out, uint32_t* count_out);
// The vendor table of the first of count entries at table_address whose GUID is guid, else 0.
uint64_t efi_find_config_entry(const boot_params* bp, uint64_t table_address, uint32_t count,
                               const efi_guid& guid);
