// Tagged-event measurement into PCR 9 through TCG2 or the confidential-computing protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efistub/measure.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"

namespace {

// Runs measure_tagged_data against fake firmware and checks the bytes it hands to a measurement
// protocol and how it picks that protocol. Each row builds its own fake_firmware, installs
// fake_measure instances under the TCG2 or confidential-computing GUID, makes one call, then reads
// the captured record, call counts and console text. Fields are read through u32_at, which copies
// instead of casting because fields such as the one at offset 10 are not aligned. It checks no
// bounds, so the record length must be established first.
uint32_t u32_at(const std::vector<uint8_t> &v, size_t off)
{
    uint32_t x;
    std::memcpy(&x, v.data() + off, 4);
    return x;
}

// size is the whole record: 26 bytes of fixed fields plus the text and its terminating NUL. "Orvex
// initrd" gives 26 + 12 + 1 = 39, and the 25-character load-options text gives 52.
struct record_case {
    int event;
    uint32_t size;
    uint32_t id;
    std::string text;
};

TEST(MeasureTaggedData, RecordLayoutPerRow)
{
    const record_case cases[] = {
        {MEASURE_EVENT_INITRD, 39, 0x8F3B22EC, "Orvex initrd"},
        {MEASURE_EVENT_LOAD_OPTIONS, 52, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions"},
    };
    for (const auto &c : cases) {
        fake_firmware fw;
        fake_measure tcg2;
        fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, interface_of(tcg2));
        EXPECT_EQ(measure_tagged_data(0x3000000, 4096, c.event), EFI_SUCCESS);
        ASSERT_EQ(tcg2.hash_calls, 1);
        EXPECT_EQ(tcg2.last_flags, 0u);
        EXPECT_EQ(tcg2.last_address, 0x3000000u);
        EXPECT_EQ(tcg2.last_size, 4096u);
        const std::vector<uint8_t> &r = tcg2.last_event;
        ASSERT_EQ(r.size(), c.size) << c.text;
        EXPECT_EQ(u32_at(r, 0), c.size);
        // The header covers bytes 4 to 17: its own size, a 16-bit version, the PCR and the event
        // type, 4 + 2 + 4 + 4 = 14.
        EXPECT_EQ(u32_at(r, 4), 14u) << "header size";
        EXPECT_EQ(r[8] | r[9] << 8, 1) << "header version";
        EXPECT_EQ(u32_at(r, 10), 9u) << "PCR";
        EXPECT_EQ(u32_at(r, 14), 6u) << "EV_EVENT_TAG";
        EXPECT_EQ(u32_at(r, 18), c.id);
        EXPECT_EQ(u32_at(r, 22), c.text.size() + 1);
        // The explicit length keeps the NUL in the comparison; a string built from a plain C
        // string would stop before it.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data() + 26), c.text.size() + 1),
                  c.text + std::string(1, '\0'));
        EXPECT_TRUE(fw.live_allocations().empty()) << "the record is released";
    }
}

struct protocol_case {
    const char *name;
    bool tcg2, cc;
    efi_status map_status, hash_status;
    const char *fail_service; // a boot service to fail once, or null
    efi_status result;
    uint32_t index_field; // meaningful when a record was hashed
    int map_calls;
    const char *console;
};

TEST(MeasureTaggedData, ProtocolChoiceAndFailures)
{
    // With TCG2 the index is the PCR itself, 9. With only the other protocol it comes from a
    // mapping call, here 2, and the status of a failed mapping is logged and returned.
    const protocol_case cases[] = {
        {"both: TCG2 only", true, true, EFI_SUCCESS, EFI_SUCCESS, nullptr, EFI_SUCCESS, 9, 0, ""},
        {"confidential computing only", false, true, EFI_SUCCESS, EFI_SUCCESS, nullptr,
         EFI_SUCCESS, 2, 1, ""},
        {"neither", false, false, EFI_SUCCESS, EFI_SUCCESS, nullptr, EFI_UNSUPPORTED, 0, 0, ""},
        {"hash fails", true, false, EFI_SUCCESS, EFI_DEVICE_ERROR, nullptr, EFI_DEVICE_ERROR, 9, 0,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n"},
        {"register mapping fails", false, true, EFI_INVALID_PARAMETER, EFI_SUCCESS, nullptr,
         EFI_INVALID_PARAMETER, 0, 1,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000002\r\n"},
        {"no pool for the record", true, false, EFI_SUCCESS, EFI_SUCCESS, "AllocatePool",
         EFI_OUT_OF_RESOURCES, 0, 0,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n"},
    };
    for (const auto &c : cases) {
        fake_firmware fw;
        fake_measure tcg2, cc;
        tcg2.hash_status = cc.hash_status = c.hash_status;
        cc.map_status = c.map_status;
        if (c.tcg2)
            fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, interface_of(tcg2));
        if (c.cc)
            fw.install_protocol(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, interface_of(cc));
        // Armed after the set-up and just before the call under test, so the single failure falls
        // on the record's allocation.
        if (c.fail_service)
            fw.fail_next(c.fail_service, EFI_OUT_OF_RESOURCES);

        EXPECT_EQ(measure_tagged_data(0x100000, 10, MEASURE_EVENT_INITRD), c.result) << c.name;
        // Summing both fakes also shows that TCG2 is not asked to map a register: its rows expect
        // 0.
        EXPECT_EQ(cc.map_calls + tcg2.map_calls, c.map_calls) << c.name;
        // With neither protocol installed this picks cc, whose last_event stays empty, so the
        // index check is skipped.
        const fake_measure &used = c.tcg2 ? tcg2 : cc;
        if (!used.last_event.empty()) {
            EXPECT_EQ(u32_at(used.last_event, 10), c.index_field) << c.name;
        }
        if (c.tcg2) {
            EXPECT_EQ(cc.hash_calls, 0) << c.name;
        }
        EXPECT_EQ(console_ascii(fw), c.console) << c.name;
        EXPECT_TRUE(fw.live_allocations().empty()) << c.name;
    }
}

} // namespace
