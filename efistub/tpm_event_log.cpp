// TPM event-log hand-off.
#include "efistub/tpm_event_log.h"

#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/memory_map.h"
#include "efistub/service_guids.h"
#include "efistub/stub_services.h"
#include "efistub/stub_log.h"

namespace {

// TCG_PCR_EVENT (the header event of a crypto-agile log, every event of a 1.2 log).
constexpr size_t PCR_EVENT_DIGEST = 0x08;
constexpr size_t PCR_EVENT_EVENT_SIZE = 0x1c;
constexpr size_t PCR_EVENT_EVENT = 0x20;
constexpr size_t PCR_EVENT_DIGEST_BYTES = 20;
// TCG_EfiSpecIDEventStruct inside the header event.
constexpr size_t SPEC_ID_NUMBER_OF_ALGORITHMS = 0x38;
constexpr size_t SPEC_ID_DIGEST_SIZES = 0x3c;
// TCG_PCR_EVENT2: PCR index, event type, digest count, then the digests.
constexpr size_t PCR_EVENT2_COUNT = 0x08;
constexpr size_t PCR_EVENT2_DIGESTS = 0x0c;
// EFI_TCG2_FINAL_EVENTS_TABLE: Version, NumberOfEvents, then the events.
constexpr size_t FINAL_EVENTS_COUNT = 0x08;
constexpr size_t FINAL_EVENTS_EVENTS = 0x10;

constexpr uint32_t EV_NO_ACTION = 3;

// The records are packed: every field is read at any alignment.
uint32_t read32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint16_t read16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

efi_status get_event_log(void *protocol, uint32_t format, efi_physical_addr *location,
                         efi_physical_addr *last_entry)
{
    uint8_t truncated = 0;
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_measure64 *>(protocol);
        return p->get_event_log(p, format, location, last_entry, &truncated);
    }
    // The two addresses are EFI_PHYSICAL_ADDRESS, 8 bytes on both kinds of firmware.
    auto *p = static_cast<efi_measure32 *>(protocol);
    return efi_call32(p->get_event_log, efi32_word(p), format, efi32_word(location),
                      efi32_word(last_entry), efi32_word(&truncated));
}

uint32_t final_events_size(const uint8_t *final_table, const uint8_t *header,
                           uint64_t header_room)
{
    uint64_t number;
    memcpy(&number, final_table + FINAL_EVENTS_COUNT, sizeof(number));
    int32_t remaining = int32_t(uint32_t(number));
    uint32_t counted = 0;
    while (remaining > 0) {
        // The table states no length of its own, and its count (up to 2^31) is the firmware's
        // word: the walk ends where the 32-bit total could no longer describe what it counted,
        // an event running past that counting as malformed.
        uint32_t size = tpm_crypto_agile_event_size(final_table + FINAL_EVENTS_EVENTS + counted,
                                                    TPM_LOG_SIZE_MAX - counted, header,
                                                    header_room);
        if (size == 0)
            break;
        counted += size;
        remaining--;
    }
    return counted;
}

} // namespace

uint32_t tpm_crypto_agile_event_size(const uint8_t *event, uint64_t event_room,
                                     const uint8_t *header, uint64_t header_room)
{
    // Both records are firmware data: every field read lies inside the room its log allows.
    if (header_room < PCR_EVENT_EVENT)
        return 0;
    const uint64_t spec_id_size = read32(header + PCR_EVENT_EVENT_SIZE);
    if (spec_id_size > header_room - PCR_EVENT_EVENT ||
        spec_id_size < SPEC_ID_DIGEST_SIZES - PCR_EVENT_EVENT)
        return 0;
    if (read32(header) != 0 || read32(header + 4) != EV_NO_ACTION)
        return 0;
    for (size_t i = 0; i < PCR_EVENT_DIGEST_BYTES; i++)
        if (header[PCR_EVENT_DIGEST + i] != 0)
            return 0;
    if (bytes_differ(header + PCR_EVENT_EVENT, TPM_LOG_HEADER_SIGNATURE,
                     sizeof(TPM_LOG_HEADER_SIGNATURE)))
        return 0;
    const uint32_t algorithms = read32(header + SPEC_ID_NUMBER_OF_ALGORITHMS);
    if (algorithms == 0)
        return 0;
    // The digest-size list must lie inside the header's own event data.
    if (algorithms > (spec_id_size - (SPEC_ID_DIGEST_SIZES - PCR_EVENT_EVENT)) / 4)
        return 0;

    if (event_room < PCR_EVENT2_DIGESTS || read32(event + PCR_EVENT2_COUNT) != algorithms)
        return 0;
    uint64_t offset = PCR_EVENT2_DIGESTS;
    for (uint32_t i = 0; i < algorithms; i++) {
        // Every digest takes at least its 2-byte id, so the room also bounds the walk.
        if (event_room - offset < 2)
            return 0;
        const uint16_t id = read16(event + offset);
        offset += 2;
        uint32_t j = 0;
        while (j < algorithms && read16(header + SPEC_ID_DIGEST_SIZES + 4 * j) != id)
            j++;
        if (j == algorithms)
            return 0;
        offset += read16(header + SPEC_ID_DIGEST_SIZES + 4 * j + 2);
        if (offset > event_room)
            return 0;
    }
    if (event_room - offset < 4)
        return 0;
    const uint32_t event_size = read32(event + offset);
    if (read32(event + 4) == 0 && event_size == 0)
        return 0;
    if (event_size > event_room - offset - 4)
        return 0;
    return uint32_t(offset + 4 + event_size);
}

void install_tpm_event_log()
{
    efi_physical_addr location = 0, last_entry = 0;
    uint32_t format;
    const void *final_table = nullptr;

    void *protocol = nullptr;
    if (efi_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &protocol) == EFI_SUCCESS) {
        if (get_event_log(protocol, TPM_LOG_FORMAT_TCG_2, &location, &last_entry) ==
                EFI_SUCCESS &&
            location != 0) {
            format = TPM_LOG_FORMAT_TCG_2;
            final_table = find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        } else {
            format = TPM_LOG_FORMAT_TCG_1_2;
            location = 0;
            last_entry = 0;
            if (get_event_log(protocol, TPM_LOG_FORMAT_TCG_1_2, &location, &last_entry) !=
                EFI_SUCCESS)
                return;
        }
    } else {
        protocol = nullptr;
        if (efi_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &protocol) !=
            EFI_SUCCESS)
            return;
        format = TPM_LOG_FORMAT_TCG_2;
        if (get_event_log(protocol, TPM_LOG_FORMAT_TCG_2, &location, &last_entry) != EFI_SUCCESS)
            return;
        final_table = find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
    }
    if (location == 0)
        return;

    const uint8_t *log = phys_as<const uint8_t>(location);
    // The header event ends at or before a last entry behind it; with no such entry only the
    // table's 32-bit size bounds it.
    const uint64_t header_room =
        last_entry > location ? last_entry - location : TPM_LOG_SIZE_MAX;
    uint32_t log_size = 0;
    if (last_entry != 0) {
        // The two addresses come from the firmware: a last entry below the log's start, or a
        // log too long for the table's 32-bit size, describes no log that can be copied, and is
        // treated like a log without a location.
        if (last_entry < location || last_entry - location > TPM_LOG_SIZE_MAX)
            return;
        const uint8_t *last = phys_as<const uint8_t>(last_entry);
        uint64_t size = last_entry - location;
        if (format == TPM_LOG_FORMAT_TCG_1_2)
            size += uint64_t(read32(last + PCR_EVENT_EVENT_SIZE)) + PCR_EVENT_EVENT;
        else
            // A malformed last event, or one that would take the log past the table's 32-bit
            // size, measures 0 and is left out of the copy.
            size += tpm_crypto_agile_event_size(last, TPM_LOG_SIZE_MAX - size, log, header_room);
        if (size > TPM_LOG_SIZE_MAX)
            return;
        log_size = uint32_t(size);
    }

    void *buffer = nullptr;
    if (efi_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, uint64_t(12) + log_size, &buffer) !=
        EFI_SUCCESS) {
        stub_log("\x01" "3ERROR: Unable to allocate memory for event log\n");
        return;
    }

    uint32_t counted = 0;
    if (format == TPM_LOG_FORMAT_TCG_2 && final_table) {
        const auto *ft = static_cast<const uint8_t *>(final_table);
        uint64_t number;
        memcpy(&number, ft + FINAL_EVENTS_COUNT, sizeof(number));
        if (number != 0)
            counted = final_events_size(ft, log, header_room);
    }

    auto *table = static_cast<tpm_event_log_table *>(buffer);
    memset(table, 0, uint64_t(12) + log_size);
    table->log_size = log_size;
    table->final_events_size = counted;
    table->log_version = uint8_t(format);
    memcpy(table->log, log, log_size);

    if (efi_install_configuration_table(&TPM_EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS)
        efi_free_pool(table);
}
