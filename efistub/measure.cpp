// Tagged-event measurement through TCG2 or the confidential-computing measurement protocol.
#include "efistub/measure.h"

#include "arch/x86/boot/compressed/boot_string.h"
#include "efistub/efi_call.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"

namespace {

// Has the firmware hash a piece of data, extend a measurement register with it and log a record
// that names it. The event number picks a table row, whose description is placed behind a packed
// header in a temporary pool buffer. TCG2 is tried first and takes the row's PCR as it stands; the
// confidential-computing protocol needs that PCR mapped to its own register index before the
// header is complete. Either one is then called through the same interface layout, in its 64- or
// 32-bit form.
struct tagged_event_row {
    uint32_t pcr;
    uint32_t event_id;
    uint32_t data_len; // the description with its NUL
    char data[52];
};

constexpr tagged_event_row tagged_events[] = {
    {9, 0x8F3B22EC, 13, "Orvex initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

// Covers header_size, header_version, pcr_index and event_type, 4 + 2 + 4 + 4 bytes; the leading
// size field is not counted.
constexpr uint32_t EVENT_HEADER_SIZE = 14;
constexpr uint16_t EVENT_HEADER_VERSION = 1;

efi_status map_pcr_to_mr_index(void *protocol, uint32_t pcr, uint32_t *mr_index)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_measure64 *>(protocol);
        return p->map_pcr_to_mr_index(p, pcr, mr_index);
    }
    auto *p = static_cast<efi_measure32 *>(protocol);
    return efi_call32(p->map_pcr_to_mr_index, efi32_word(p), pcr, efi32_word(mr_index));
}

efi_status hash_log_extend_event(void *protocol, uint64_t address, uint64_t size, void *event)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_measure64 *>(protocol);
        return p->hash_log_extend_event(p, 0, address, size, event);
    }
    // Flags, address and length are UINT64: two words each, low first.
    auto *p = static_cast<efi_measure32 *>(protocol);
    return efi_call32(p->hash_log_extend_event, efi32_word(p), 0u, 0u, efi_lo(address),
                      efi_hi(address), efi_lo(size), efi_hi(size), efi32_word(event));
}

efi_status warn_failed(int event, efi_status status)
{
    // The literal is split because a hex escape takes in every hex digit after it: joined up, the
    // 4 would become part of the character code.
    stub_log("\x01" "4WARNING: Failed to measure data for event %d: 0x%lx\n", event, status);
    return status;
}

} // namespace

efi_status measure_tagged_data(uint64_t address, uint64_t size, int event)
{
    const tagged_event_row &row = tagged_events[event];
    // The initrd row gives 26 + 13 = 39 bytes; the measured data itself is not copied into the
    // record.
    const uint32_t record_size = sizeof(measure_event_header) + row.data_len;

    measure_event_header hdr = {};
    hdr.size = record_size;
    hdr.header_size = EVENT_HEADER_SIZE;
    hdr.header_version = EVENT_HEADER_VERSION;
    hdr.event_type = EV_EVENT_TAG;
    hdr.tagged_event_id = row.event_id;
    hdr.tagged_event_data_size = row.data_len;

    void *protocol = nullptr;
    efi_status status = efi_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &protocol);
    if (status == EFI_SUCCESS && protocol) {
        hdr.pcr_index = row.pcr;
    } else {
        // Drops whatever the first look-up left, so that the null test below judges the second
        // answer alone.
        protocol = nullptr;
        status = efi_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &protocol);
        if (status != EFI_SUCCESS || !protocol)
            return EFI_UNSUPPORTED;
        uint32_t mr_index = 0;
        status = map_pcr_to_mr_index(protocol, row.pcr, &mr_index);
        if (status != EFI_SUCCESS)
            return warn_failed(event, status);
        hdr.pcr_index = mr_index;
    }

    void *record = nullptr;
    status = efi_allocate_pool(EFI_LOADER_DATA, record_size, &record);
    if (status != EFI_SUCCESS)
        return warn_failed(event, status);
    memcpy(record, &hdr, sizeof(hdr));
    memcpy(static_cast<uint8_t *>(record) + sizeof(hdr), row.data, row.data_len);

    status = hash_log_extend_event(protocol, address, size, record);
    // No early return here: the record has to be freed after a failure as well.
    if (status != EFI_SUCCESS)
        warn_failed(event, status);
    efi_free_pool(record);
    return status;
}
