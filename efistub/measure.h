// Measurement of data that came from outside the image (the initial RAM disk, the raw load
// options) into PCR 9 and the firmware's event log, as a tagged event that names the data.
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"

// Rows of the tagged-event table.
inline constexpr int MEASURE_EVENT_INITRD = 0;
inline constexpr int MEASURE_EVENT_LOAD_OPTIONS = 1;

// The firmware's event header (18 bytes) followed by the tagged event (ID, data size, data).
struct measure_event_header {
    uint32_t size;           // the whole record
    uint32_t header_size;    // 14: from header_version to the end of event_type
    uint16_t header_version; // 1
    uint32_t pcr_index;      // PCR (TCG2) or measurement register (confidential computing)
    uint32_t event_type;     // EV_EVENT_TAG
    uint32_t tagged_event_id;
    uint32_t tagged_event_data_size;
} __attribute__((packed));
static_assert(sizeof(measure_event_header) == 26);
static_assert(offsetof(measure_event_header, header_version) == 8);
static_assert(offsetof(measure_event_header, pcr_index) == 10);
static_assert(offsetof(measure_event_header, event_type) == 14);
static_assert(offsetof(measure_event_header, tagged_event_id) == 18);
static_assert(offsetof(measure_event_header, tagged_event_data_size) == 22);

inline constexpr uint32_t EV_EVENT_TAG = 6;

// Hashes size bytes at address into PCR 9 through TCG2, else through the confidential-computing
// measurement protocol. EFI_UNSUPPORTED (silently) when the firmware has neither; any other
// failure is warned about and returned. event is a row number above.
efi_status measure_tagged_data(uint64_t address, uint64_t size, int event);
