// Copy of the firmware's TPM event log, handed to the kernel as a configuration table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "efistub/efi_types.h"

// Configuration table under TPM_EVENT_LOG_TABLE_GUID (12 + log_size bytes of ACPI-reclaim pool).
struct tpm_event_log_table {
    uint32_t log_size;
    uint32_t final_events_size; // bytes of final-events records counted at the time of the copy
    uint8_t log_version;        // TPM_LOG_FORMAT_*
    uint8_t log[];
} __attribute__((packed));
static_assert(offsetof(tpm_event_log_table, final_events_size) == 4);
static_assert(offsetof(tpm_event_log_table, log_version) == 8);
static_assert(offsetof(tpm_event_log_table, log) == 9);

// The largest log the table's 32-bit log_size can describe.
inline constexpr uint64_t TPM_LOG_SIZE_MAX = 0xffffffffu;

inline constexpr uint32_t TPM_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr uint32_t TPM_LOG_FORMAT_TCG_2 = 2;

// The 16 bytes (NUL included) that open the header event's data in a crypto-agile log.
inline constexpr char TPM_LOG_HEADER_SIGNATURE[16] = "Spec ID Event03";

// Size of the crypto-agile event at event, measured against the log's first event header;
// 0 marks an invalid event (or an invalid header). The event must end within event_room bytes
// of its start and the header within header_room bytes of its own.
uint32_t tpm_crypto_agile_event_size(const uint8_t *event, uint64_t event_room,
                                     const uint8_t *header, uint64_t header_room);

void install_tpm_event_log();
