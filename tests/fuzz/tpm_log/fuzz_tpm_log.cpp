// The copy of the firmware's TPM event log: the log's header event, its crypto-agile events up
// to the last entry the firmware names, and the final-events table, on 64-bit fake firmware.
//
// Input: 1 byte flags (bit 0: the firmware refuses the crypto-agile format and hands over a
// 1.2 log; bit 1: the confidential-computing protocol instead of the TPM one; bit 2: a
// final-events table is installed; bit 3: the last entry's address is 0), 2 bytes log length,
// 2 bytes offset of the last entry in the log, the log, then the final-events table (its
// version and event count included). Log and table sit in firmware memory behind poisoned
// bytes (what follows them stays readable: their true end is only what the firmware's entries
// say) and the copy is a guarded pool buffer, so any store past it is reported. The firmware
// has 16 MiB of memory, so a log that claims more is refused quickly. The event-size function
// is also run on the log's last entry directly, with the event and the header in exact-size
// host buffers, where any read past its room is reported.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "arch/x86/boot/phys_mem.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "efistub/tpm_event_log.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"
#include "tests/fuzz/common/fuzz_firmware.h"
#include "tests/fuzz/common/fuzz_input.h"

namespace {
constexpr uint64_t UNGUARDED_TAIL = 0x10000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t flags = in.take<uint8_t>();
    const uint16_t asked_len = in.take<uint16_t>();
    const uint16_t last_field = in.take<uint16_t>();
    const std::vector<uint8_t> log_bytes = in.bytes(asked_len);
    const size_t log_len = log_bytes.size();
    const size_t last_offset = last_field % (log_len + 1);
    const std::vector<uint8_t> finals_bytes = in.rest();
    {
        fake_firmware_config config;
        config.conventional = {{0x1000, 0x9f000}, {0x100000, 0x1000000}};
        fake_firmware fw(config);
        fuzz::pool_guard guard(fw);
        // Each followed by zeros that no walk runs through (a zero event ends it), before the
        // next poisoned bytes.
        fuzz::guarded_bytes finals(fw, finals_bytes, 8, false);
        fw.place(UNGUARDED_TAIL);
        fuzz::guarded_bytes log(fw, log_bytes, 8, false);
        fw.place(UNGUARDED_TAIL);
        fake_measure tcg2, cc;
        const uint64_t last = (flags & 8) ? 0 : log.address() + last_offset;
        tcg2.logs[2] = {(flags & 1) ? EFI_INVALID_PARAMETER : EFI_SUCCESS, log.address(), last};
        tcg2.logs[1] = {EFI_SUCCESS, log.address(), last};
        cc.logs[2] = {EFI_SUCCESS, log.address(), last};
        if (flags & 2)
            fw.install_protocol(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, interface_of(cc));
        else
            fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, interface_of(tcg2));
        if (flags & 4)
            fw.add_config_table((flags & 2) ? EFI_CC_FINAL_EVENTS_TABLE_GUID
                                            : EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                                finals.address());
        install_tpm_event_log();

        // Exact-size host copies: the event must end in its room, the header in its own.
        const size_t room = log_len - last_offset;
        uint8_t* event = new uint8_t[room];
        uint8_t* header = new uint8_t[log_len];
        if (room) std::memcpy(event, log_bytes.data() + last_offset, room);
        if (log_len) std::memcpy(header, log_bytes.data(), log_len);
        const uint32_t n = tpm_crypto_agile_event_size(event, room, header, log_len);
        if (n > room) abort();
        delete[] event;
        delete[] header;
    }
    if (fuzz::firmware_failed()) abort();
    return 0;
}
