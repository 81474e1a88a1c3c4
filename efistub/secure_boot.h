// Secure Boot state from the firmware's variables, and the SMBIOS record look-up.
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"

// GetVariable in the call form of the firmware. attributes may be null.
efi_status read_firmware_variable(const efi_char16 *name, const efi_guid *vendor,
                                  uint32_t *attributes, uint64_t *size, void *data);

// 1 indeterminate, 2 disabled, 3 enabled (the values of boot_params' secure_boot_mode).
uint8_t secure_boot_state();

// The first SMBIOS record of this type, or null.
const uint8_t *smbios_find_record(uint8_t type);
// The string that the string-number byte at field names inside record's string area, or null
// (no record, string number 0, fewer strings than the number, or a string that does not end
// within 65535 bytes of the record's start).
const char *smbios_record_string(const uint8_t *record, const uint8_t *field);
