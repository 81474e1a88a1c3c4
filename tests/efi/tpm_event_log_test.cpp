// The TPM event-log table: log size in both formats, final-events counting, protocol choice.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "arch/x86/boot/phys_mem.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "efistub/tpm_event_log.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"
#include "tests/fakes/sim_memory.h"

namespace {

using bytes = std::vector<uint8_t>;

void put32(bytes &b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
void put16(bytes &b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }

constexpr uint16_t SHA1 = 4, SHA256 = 11;
const std::vector<std::pair<uint16_t, uint16_t>> SHA1_SHA256 = {{SHA1, 20}, {SHA256, 32}};
const std::vector<std::pair<uint16_t, uint16_t>> SHA256_ONLY = {{SHA256, 32}};

// The header signature with its version digit changed: the header of an older log format.
const char *older_signature()
{
    static char sig[sizeof TPM_LOG_HEADER_SIGNATURE];
    std::memcpy(sig, TPM_LOG_HEADER_SIGNATURE, sizeof sig);
    sig[sizeof sig - 2] = '2';
    return sig;
}

// The header event of a crypto-agile log (a TCG_PCR_EVENT carrying the algorithm list).
bytes spec_id_header(const std::vector<std::pair<uint16_t, uint16_t>> &algs,
                     const char *signature = TPM_LOG_HEADER_SIGNATURE)
{
    bytes ev;
    ev.insert(ev.end(), signature, signature + 16);
    put32(ev, 0);                   // platformClass
    ev.insert(ev.end(), {0, 2, 0, 2}); // version minor, major, errata, uintnSize
    put32(ev, uint32_t(algs.size()));
    for (auto [id, size] : algs) {
        put16(ev, id);
        put16(ev, size);
    }
    ev.push_back(0); // vendorInfoSize
    bytes h;
    put32(h, 0);                // PCRIndex
    put32(h, 3);                // EV_NO_ACTION
    h.insert(h.end(), 20, 0);   // digest
    put32(h, uint32_t(ev.size()));
    h.insert(h.end(), ev.begin(), ev.end());
    return h;
}

// A TCG_PCR_EVENT2 with one digest per listed algorithm.
bytes event2(const std::vector<std::pair<uint16_t, uint16_t>> &digests, uint32_t data_len,
             uint32_t type = 0xd, std::optional<uint32_t> count = {})
{
    bytes e;
    put32(e, 8);
    put32(e, type);
    put32(e, count ? *count : uint32_t(digests.size()));
    for (auto [id, size] : digests) {
        put16(e, id);
        e.insert(e.end(), size, 0x11);
    }
    put32(e, data_len);
    e.insert(e.end(), data_len, 0x22);
    return e;
}

// A TCG_PCR_EVENT of a 1.2 log.
bytes event1(uint32_t data_len)
{
    bytes e;
    put32(e, 4);
    put32(e, 5);
    e.insert(e.end(), 20, 0x33);
    put32(e, data_len);
    e.insert(e.end(), data_len, 0x44);
    return e;
}

constexpr uint64_t LOG_AT = 0x2000000;

struct log_layout {
    bytes log;
    uint64_t last_offset;
};

// The events laid one after the other; the last one is the log's last entry.
log_layout lay_out(const std::vector<bytes> &events)
{
    log_layout l{{}, 0};
    for (const auto &e : events) {
        l.last_offset = l.log.size();
        l.log.insert(l.log.end(), e.begin(), e.end());
    }
    return l;
}

const tpm_event_log_table *installed(const fake_firmware &fw)
{
    auto t = fw.config_table(TPM_EVENT_LOG_TABLE_GUID);
    return t ? phys_as<tpm_event_log_table>(*t) : nullptr;
}

// An event without data whose EventSize field then says `size`: the data itself is never read.
bytes with_event_size(bytes e, uint32_t size)
{
    std::memcpy(&e[e.size() - 4], &size, 4);
    return e;
}

TEST(TpmCryptoAgileEventSize, Cases)
{
    const bytes header = spec_id_header(SHA1_SHA256);
    bytes bad_signature = spec_id_header(SHA1_SHA256, older_signature());
    bytes bad_pcr = header;
    bad_pcr[0] = 1;
    bytes no_algorithms = spec_id_header({});
    // Two algorithms listed, but the header's EventSize (at 0x1c) only covers the first entry.
    bytes list_past_event_data = header;
    list_past_event_data[0x1c] = 32;
    // numberOfAlgorithms (at 0x38) far beyond anything the header holds.
    bytes huge_count = header;
    huge_count[0x38 + 3] = 0x40;
    bytes event_huge_count = event2(SHA1_SHA256, 10, 0xd, 0x40000002);
    // An EventSize whose sum with the event's other 72 bytes passes 2^32.
    bytes wrapping_event = event2(SHA1_SHA256, 0);
    std::memset(&wrapping_event[wrapping_event.size() - 4], 0xff, 4);
    struct size_case {
        const char *name;
        bytes event;
        const bytes *hdr;
        uint32_t size;
        // Room for the event and the header; their byte sizes when not given.
        std::optional<uint64_t> event_room = {}, header_room = {};
    } cases[] = {
        {"two digests and 10 bytes", event2(SHA1_SHA256, 10), &header, 82},
        {"digests in the other order", event2({{SHA256, 32}, {SHA1, 20}}, 0), &header, 72},
        {"digest count differs", event2(SHA1_SHA256, 10, 0xd, 1), &header, 0},
        {"unknown algorithm", event2({{SHA1, 20}, {12, 48}}, 0), &header, 0},
        {"type and size both 0", event2(SHA1_SHA256, 0, 0), &header, 0},
        {"type 0 with data", event2(SHA1_SHA256, 1, 0), &header, 73},
        {"header with another signature", event2(SHA1_SHA256, 10), &bad_signature, 0},
        {"header of PCR 1", event2(SHA1_SHA256, 10), &bad_pcr, 0},
        {"header without algorithms", event2({}, 10), &no_algorithms, 0},
        {"event that just fits its room", event2(SHA1_SHA256, 10), &header, 82, 82},
        {"event one byte longer than its room", event2(SHA1_SHA256, 10), &header, 0, 81},
        {"digests running past the room", event2(SHA1_SHA256, 10), &header, 0, 30},
        {"EventSize taking the size past 2^32", wrapping_event, &header, 0, TPM_LOG_SIZE_MAX},
        {"algorithm list past the header's event data", event2(SHA1_SHA256, 10),
         &list_past_event_data, 0},
        {"algorithm count beyond the header", event_huge_count, &huge_count, 0},
        {"header running past its room", event2(SHA1_SHA256, 10), &header, 0, {},
         header.size() - 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tpm_crypto_agile_event_size(c.event.data(), c.event_room.value_or(c.event.size()),
                                              c.hdr->data(), c.header_room.value_or(c.hdr->size())),
                  c.size)
            << c.name;
}

struct log_case {
    const char *name;
    bool tcg2, cc;
    bool refuse_format2;
    std::vector<bytes> events;       // header event first for format 2
    bool last_entry_zero;
    std::optional<std::vector<bytes>> tcg2_finals, cc_finals; // final events tables
    uint64_t finals_count_override;  // NumberOfEvents when not 0
    // Expected (no table when log_size_delta < 0)
    int64_t tail; // log_size - (last entry - location); -1: no table
    uint32_t final_events_size;
    uint8_t version;
};

uint64_t place_finals(fake_firmware &fw, const std::vector<bytes> &finals, uint64_t count)
{
    bytes t;
    put32(t, 1);
    put32(t, 0);
    put32(t, uint32_t(count));
    put32(t, uint32_t(count >> 32));
    for (const auto &e : finals)
        t.insert(t.end(), e.begin(), e.end());
    uint64_t at = fw.place(t.size());
    sim_memory_write(at, t.data(), t.size());
    return at;
}

TEST(InstallTpmEventLog, LogsAndFinalEvents)
{
    const bytes h2 = spec_id_header(SHA1_SHA256);
    const bytes h256 = spec_id_header(SHA256_ONLY);
    const bytes e82 = event2(SHA1_SHA256, 10);
    const std::vector<bytes> finals = {event2(SHA256_ONLY, 0), event2(SHA256_ONLY, 10),
                                       event2(SHA256_ONLY, 20)};
    const std::vector<bytes> finals_bad = {event2(SHA256_ONLY, 0), event2(SHA256_ONLY, 10, 0xd, 2),
                                           event2(SHA256_ONLY, 20)};
    const log_case cases[] = {
        {"crypto-agile log", true, false, false, {h2, e82, e82}, false, {}, {}, 0, 82, 0, 2},
        {"1.2 log when format 2 is refused", true, false, true, {event1(7), event1(9)}, false,
         finals, {}, 0, 9 + 32, 0, 1},
        {"malformed last event left out", true, false, false,
         {h2, e82, event2(SHA1_SHA256, 10, 0xd, 3)}, false, {}, {}, 0, 0, 0, 2},
        {"final events 50 + 60 + 70", true, false, false, {h256, event2(SHA256_ONLY, 1)}, false,
         finals, {}, 0, 51, 180, 2},
        {"second final event malformed", true, false, false, {h256, event2(SHA256_ONLY, 1)}, false,
         finals_bad, {}, 0, 51, 50, 2},
        {"NumberOfEvents above the events present stops at a bad one", true, false, false,
         {h256, event2(SHA256_ONLY, 1)}, false, std::vector<bytes>{finals[0]}, {}, 2, 51, 50, 2},
        {"final events table with no events", true, false, false, {h256, event2(SHA256_ONLY, 1)},
         false, std::vector<bytes>{}, {}, 0, 51, 0, 2},
        {"malformed header: no final events", true, false, false,
         {spec_id_header(SHA256_ONLY, older_signature()), event2(SHA256_ONLY, 1)}, false, finals,
         {}, 0, 0, 0, 2},
        {"confidential computing uses its own final table", false, true, false,
         {h256, event2(SHA256_ONLY, 1)}, false, std::vector<bytes>{finals[1]}, finals, 0, 51, 180, 2},
        {"last entry 0: empty table", true, false, false, {h2, e82}, true, {}, {}, 0, 0, 0, 2},
        {"last event whose EventSize takes the log past 2^32 left out", true, false, false,
         {h2, e82, with_event_size(event2(SHA1_SHA256, 0), 0xffffffff)}, false, {}, {}, 0, 0, 0,
         2},
        {"no protocol", false, false, false, {h2, e82}, false, {}, {}, 0, -1, 0, 0},
    };
    for (const auto &c : cases) {
        fake_firmware fw;
        const log_layout l = lay_out(c.events);
        sim_memory_write(LOG_AT, l.log.data(), l.log.size());
        const uint64_t last = c.last_entry_zero ? 0 : LOG_AT + l.last_offset;

        fake_measure tcg2, cc;
        tcg2.logs[2] = {c.refuse_format2 ? EFI_INVALID_PARAMETER : EFI_SUCCESS, LOG_AT, last};
        tcg2.logs[1] = {EFI_SUCCESS, LOG_AT, last};
        cc.logs[2] = {EFI_SUCCESS, LOG_AT, last};
        if (c.tcg2)
            fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, interface_of(tcg2));
        if (c.cc)
            fw.install_protocol(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, interface_of(cc));
        if (c.tcg2_finals)
            fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                                place_finals(fw, *c.tcg2_finals,
                                             c.finals_count_override ? c.finals_count_override
                                                                     : c.tcg2_finals->size()));
        if (c.cc_finals)
            fw.add_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID,
                                place_finals(fw, *c.cc_finals, c.cc_finals->size()));

        install_tpm_event_log();

        const tpm_event_log_table *t = installed(fw);
        if (c.tail < 0) {
            EXPECT_EQ(t, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(t, nullptr) << c.name;
        const uint32_t expected_size = c.last_entry_zero ? 0 : uint32_t(l.last_offset + c.tail);
        EXPECT_EQ(t->log_size, expected_size) << c.name;
        EXPECT_EQ(t->final_events_size, c.final_events_size) << c.name;
        EXPECT_EQ(t->log_version, c.version) << c.name;
        EXPECT_EQ(bytes(t->log, t->log + t->log_size), bytes(l.log.begin(), l.log.begin() + expected_size))
            << c.name;
        EXPECT_EQ(bytes(t->log + t->log_size, t->log + t->log_size + 3), bytes(3, 0))
            << c.name << ": the three bytes behind the log";
        EXPECT_EQ(console_ascii(fw), "") << c.name;
    }
}

TEST(InstallTpmEventLog, FormatTwoWithLocationZeroFallsBackToTheOldFormat)
{
    fake_firmware fw;
    const log_layout l = lay_out({event1(3)});
    sim_memory_write(LOG_AT, l.log.data(), l.log.size());
    fake_measure tcg2;
    tcg2.logs[2] = {EFI_SUCCESS, 0, 0};
    tcg2.logs[1] = {EFI_SUCCESS, LOG_AT, LOG_AT};
    fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, interface_of(tcg2));
    install_tpm_event_log();
    EXPECT_EQ(tcg2.log_formats, (std::vector<uint32_t>{2, 1}));
    const tpm_event_log_table *t = installed(fw);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->log_version, 1);
    EXPECT_EQ(t->log_size, 35u);
}

TEST(InstallTpmEventLog, FailuresLeaveNoTable)
{
    struct failure_case {
        const char *name;
        const char *service;
        efi_status tcg2_format1;
        const char *console;
        size_t live;
    } cases[] = {
        {"no pool", "AllocatePool", EFI_SUCCESS,
         "EFI stub: ERROR: Unable to allocate memory for event log\r\n", 0},
        {"install refused", "InstallConfigurationTable", EFI_SUCCESS, "", 0},
        {"both log formats refused", nullptr, EFI_UNSUPPORTED, "", 0},
    };
    for (const auto &c : cases) {
        fake_firmware fw;
        const log_layout l = lay_out({event1(3)});
        sim_memory_write(LOG_AT, l.log.data(), l.log.size());
        fake_measure tcg2;
        tcg2.logs[2] = {EFI_UNSUPPORTED, 0, 0};
        tcg2.logs[1] = {c.tcg2_format1, LOG_AT, LOG_AT};
        fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, interface_of(tcg2));
        if (c.service)
            fw.fail_next(c.service, EFI_OUT_OF_RESOURCES);
        install_tpm_event_log();
        EXPECT_EQ(installed(fw), nullptr) << c.name;
        EXPECT_EQ(console_ascii(fw), c.console) << c.name;
        EXPECT_EQ(fw.live_allocations().size(), c.live) << c.name;
    }
}

} // namespace

namespace {

// The firmware's two addresses are outside input: a last entry below the log's start, or a log
// whose size does not fit the table's 32-bit field, gives no table and no message (as a log
// without a location does), instead of a wrapped size.
TEST(InstallTpmEventLog, AddressesThatDescribeNoLogGiveNoTable)
{
    const bytes h2 = spec_id_header(SHA1_SHA256);
    const bytes e82 = event2(SHA1_SHA256, 10);
    struct address_case {
        const char *name;
        uint32_t format;
        bytes first;             // at the log's start
        int64_t last_from_start; // last entry - location
        bytes last;              // placed at the last entry
    } cases[] = {
        {"last entry below the start", 2, h2, -0x40, e82},
        // The last event ends exactly at the log's start: a wrapped size would come to 0.
        {"last entry its own size below the start", 2, h2, -int64_t(e82.size()), e82},
        {"last entry 4 GiB behind the start", 2, h2, int64_t(1) << 32, e82},
        {"1.2 last event whose size runs past 4 GiB", 1, event1(3), 0, event1(0)},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        sim_memory_write(LOG_AT, c.first.data(), c.first.size());
        const uint64_t last = LOG_AT + uint64_t(c.last_from_start);
        if (c.format == 1) {
            c.last[0x1c] = 0xf0; // EventSize 0xfffffff0: 32 more bytes pass 4 GiB
            c.last[0x1d] = c.last[0x1e] = c.last[0x1f] = 0xff;
        }
        sim_memory_write(last, c.last.data(), c.last.size());
        fake_measure tcg2;
        tcg2.logs[2] = {c.format == 2 ? EFI_SUCCESS : EFI_UNSUPPORTED, LOG_AT, last};
        tcg2.logs[1] = {EFI_SUCCESS, LOG_AT, last};
        fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, interface_of(tcg2));

        install_tpm_event_log();

        EXPECT_EQ(installed(fw), nullptr) << c.name;
        EXPECT_EQ(console_ascii(fw), "") << c.name;
        EXPECT_TRUE(fw.live_allocations().empty()) << c.name;
    }
}

} // namespace

namespace {

// NumberOfEvents is the firmware's word and the final-events table has no length of its own:
// the count stops where final_events_size could no longer describe what it counted, instead of
// wrapping and walking on from the table's start.
TEST(InstallTpmEventLog, FinalEventsStopWhereTheirSizeWouldPass32Bits)
{
    constexpr uint32_t FIRST = 0xffffff00; // bytes of the first final event
    const bytes h256 = spec_id_header(SHA256_ONLY);
    struct finals_case {
        const char *name;
        uint32_t second; // bytes of the second final event, laid right behind the first
        uint32_t final_events_size;
    } cases[] = {
        {"second event ends at 2^32 - 1", 0xff, 0xffffffff},
        {"second event runs past it", 0x100, FIRST},
    };
    for (const auto &c : cases) {
        fake_firmware fw;
        const log_layout l = lay_out({h256, event2(SHA256_ONLY, 1)});
        sim_memory_write(LOG_AT, l.log.data(), l.log.size());
        fake_measure tcg2;
        tcg2.logs[2] = {EFI_SUCCESS, LOG_AT, LOG_AT + l.last_offset};
        fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, interface_of(tcg2));
        // A SHA-256 event without data is 50 bytes; its EventSize makes up the rest.
        const bytes first = with_event_size(event2(SHA256_ONLY, 0), FIRST - 50);
        const bytes second = with_event_size(event2(SHA256_ONLY, 0), c.second - 50);
        const uint64_t table = place_finals(fw, {first}, 2);
        sim_memory_write(table + 16 + FIRST, second.data(), second.size());
        fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table);

        install_tpm_event_log();

        const tpm_event_log_table *t = installed(fw);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->log_size, l.last_offset + 51) << c.name;
        EXPECT_EQ(t->final_events_size, c.final_events_size) << c.name;
    }
}

} // namespace
