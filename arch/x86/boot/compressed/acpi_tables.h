// What the decompressor learns from the ACPI tables before it places the kernel proper: where
// the root pointer (RSDP) lies, and which memory the SRAT reports as not hot-pluggable.
#pragma once

#include <cstdint>

// RSDP: "RSD PTR " at 0, revision at 15, RSDT address (u32) at 16, XSDT address (u64) at 24.
// The first 20 bytes sum to 0 in every revision, the first 36 from revision 2 on.
inline constexpr uint64_t RSDP_REVISION = 15;
inline constexpr uint64_t RSDP_RSDT_ADDRESS = 16;
inline constexpr uint64_t RSDP_XSDT_ADDRESS = 24;
inline constexpr unsigned RSDP_CHECKSUM_V1 = 20;
inline constexpr unsigned RSDP_CHECKSUM_V2 = 36;
inline constexpr uint64_t RSDP_ALIGNMENT = 16;

// BIOS areas searched for the RSDP: the first KiB of the EBDA, whose segment the BIOS data area
// holds (a segment of 0x40 or less is the data area itself, not an EBDA), and the upper BIOS
// area.
inline constexpr uint64_t BDA_EBDA_SEGMENT_WORD = 0x40e;
inline constexpr uint16_t EBDA_SEGMENT_MIN = 0x40;
inline constexpr uint64_t EBDA_SCAN_SIZE = 1024;
inline constexpr uint64_t BIOS_AREA_START = 0xe0000;
inline constexpr uint64_t BIOS_AREA_END = 0x100000;

// ACPI table header: signature at 0, length at 4, 36 bytes; root-table entries follow it.
inline constexpr uint64_t ACPI_HEADER_SIZE = 36;
inline constexpr uint64_t ACPI_TABLE_LENGTH = 4;
// SRAT: 48-byte fixed part, then subtables {type, length, ...}. Memory affinity (type 1): base at
// 8, length at 16, flags at 28; its fields end at 32.
inline constexpr uint64_t SRAT_SUBTABLES = 48;
inline constexpr uint8_t SRAT_MEMORY_AFFINITY = 1;
inline constexpr uint64_t SRAT_MEM_BASE = 8;
inline constexpr uint64_t SRAT_MEM_LENGTH = 16;
inline constexpr uint64_t SRAT_MEM_FLAGS = 28;
inline constexpr uint64_t SRAT_MEM_FIELDS_END = 32;
inline constexpr uint32_t SRAT_MEM_HOT_PLUGGABLE = 0x2;

// Command-line buffers: "acpi" values up to 9 characters, "acpi_rsdp" values up to 18 ("0x" and
// 16 hexadecimal digits).
inline constexpr int ACPI_OPTION_BUFFER = 10;
inline constexpr int ACPI_RSDP_BUFFER = 19;

inline constexpr const char MSG_NO_SYSTEM_TABLE_FATAL[] =
    "EFI support advertised, but unable to locate system table.";
inline constexpr const char MSG_NO_CONFIG_TABLE[] = "EFI config table not found.";
inline constexpr const char MSG_NO_RSDP_IN_EFI[] = "Error getting RSDP address.\n";
inline constexpr const char MSG_ACPI_RSDP_TOO_LONG[] = "acpi_rsdp= value too long; ignoring";
inline constexpr const char MSG_SRAT_ZERO_LENGTH[] = "Invalid zero length SRAT subtable.\n";
inline constexpr const char MSG_TOO_MANY_IMMOVABLE[] =
    "Too many immovable memory regions, aborting.\n";

// The RSDP's physical address, 0 when none is found: boot_params' own value, else the EFI
// configuration table, else a scan of the BIOS areas.
uint64_t find_rsdp_address();
// Fills immovable_regions (slot_areas.h) with the SRAT's memory that is not hot-pluggable and
// returns how many entries it filled; 0 means no restriction.
int32_t collect_immovable_regions();
