// The copy of the firmware's TPM event log: the log's header event, its crypto-agile events up
// to the last entry the firmware names, and the final-events table, on fake firmware of either
// width.
//
// Input: 1 byte flags (bit 0: the firmware refuses the crypto-agile format and hands over a
// 1.2 log; bit 1: the confidential-computing protocol instead of the TPM one; bit 2: a
// final-events table is installed; bit 3: the last entry's address is 0; bit 4: 32-bit
// firmware, whose protocol hands the two addresses over through 8-byte slots and its own
// status words), 2 bytes log length,
// 2 bytes offset of the last entry in the log, the log, then the final-events table (its
// version and event count included). Log and table sit behind poisoned bytes (what follows
// them stays readable: their true end is only what the firmware's entries say; the table, whose
// events may claim up to 4 GiB, lies in free simulated memory with nothing but zeros after it)
// and the copy is a guarded pool buffer, so any store past it is reported. The firmware
// has 16 MiB of memory, so a log that claims more is refused quickly. The event-size function
// is also run on the log's last entry directly, with the event and the header in exact-size
// host buffers, where any read past its room is reported.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>

#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "efistub/tpm_event_log.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"
#include "tests/fakes/sim_memory.h"
#include "tests/fuzz/common/fuzz_firmware.h"
#include "tests/fuzz/common/fuzz_input.h"

namespace {
constexpr uint64_t UNGUARDED_TAIL = 0x10000;
constexpr uint64_t FINALS_AT = 0x90000000;  // above the firmware's memory, below 4 GiB
constexpr uint64_t GUARD = 64;

// The final-events table at FINALS_AT with poisoned bytes before it only.
class finals_table {
public:
    explicit finals_table(const std::vector<uint8_t>& bytes) {
        if (!bytes.empty()) sim_memory_write(FINALS_AT, bytes.data(), bytes.size());
        ASAN_POISON_MEMORY_REGION(phys_to_ptr(FINALS_AT - GUARD), GUARD);
    }
    ~finals_table() { ASAN_UNPOISON_MEMORY_REGION(phys_to_ptr(FINALS_AT - GUARD), GUARD); }
    finals_table(const finals_table&) = delete;
    finals_table& operator=(const finals_table&) = delete;
    uint64_t address() const { return FINALS_AT; }
};

// The measurement protocol of 32-bit firmware, answering GetEventLog as `fake` does: the
// protocol, the format, then the words of the two 8-byte address slots and the 1-byte flag.
uint64_t measure_protocol32(fake_firmware& fw, fake_measure& fake) {
    uint64_t addr = 0;
    auto* p = fw.place_object<efi_measure32>(&addr);
    p->get_event_log = fw.add_fn32([&fake](const uint32_t* w) {
        fake.log_formats.push_back(w[1]);
        const auto it = fake.logs.find(w[1]);
        if (it == fake.logs.end()) return efi_status_narrow(EFI_INVALID_PARAMETER);
        std::memcpy(efi32_ptr(w[2]), &it->second.location, 8);
        std::memcpy(efi32_ptr(w[3]), &it->second.last_entry, 8);
        *static_cast<uint8_t*>(efi32_ptr(w[4])) = 0;
        return efi_status_narrow(it->second.status);
    });
    return addr;
}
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
        fake_firmware_config config = firmware_of_width(!(flags & 16));
        config.conventional = {{0x1000, 0x9f000}, {0x100000, 0x1000000}};
        fake_firmware fw(config);
        fuzz::pool_guard guard(fw);
        // The log is followed by zeros that no walk runs through (a zero event ends it), and its
        // copy by the fake's 16 MiB; the table, walked as far as its events say, by the rest of
        // simulated memory, zeros past any 32-bit total.
        finals_table finals(finals_bytes);
        fuzz::guarded_bytes log(fw, log_bytes, 8, false);
        fw.place(UNGUARDED_TAIL);
        fake_measure tcg2, cc;
        const uint64_t last = (flags & 8) ? 0 : log.address() + last_offset;
        tcg2.logs[2] = {(flags & 1) ? EFI_INVALID_PARAMETER : EFI_SUCCESS, log.address(), last};
        tcg2.logs[1] = {EFI_SUCCESS, log.address(), last};
        cc.logs[2] = {EFI_SUCCESS, log.address(), last};
        fake_measure& measure = (flags & 2) ? cc : tcg2;
        const uint64_t protocol =
            fw.is_64bit() ? interface_of(measure) : measure_protocol32(fw, measure);
        fw.install_protocol(nullptr,
                            (flags & 2) ? EFI_CC_MEASUREMENT_PROTOCOL_GUID : EFI_TCG2_PROTOCOL_GUID,
                            protocol);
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
