// Configuration tables of the EFI system table, as the demo kernel finds them (efi_tables.h).
// The layouts are written out here from the firmware interfaces, not shared with the stub: the
// kernel reads what it received as any kernel would.
#include "platform/payload/efi_tables.h"

#include <cstddef>
#include <cstdint>

#include "platform/payload/report_out.h"

namespace {

constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"
// NumberOfTableEntries and ConfigurationTable in the system table, and the size of one entry
// (a 16-byte GUID and a pointer), for 64-bit and 32-bit firmware.
struct table_layout {
    unsigned count_at, tables_at, entry_size, pointer_size;
};
constexpr table_layout LAYOUT64{104, 112, 24, 8};
constexpr table_layout LAYOUT32{64, 68, 20, 4};
// More entries than this are not a configuration table the kernel walks.
constexpr uint64_t CONFIG_TABLES_MAX = 256;

struct guid {
    uint8_t bytes[16];
};
// EFI GUIDs in memory order: the first three groups little-endian.
constexpr guid RANDOM_SEED_GUID = {{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5,
                                    0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr guid TPM_EVENT_LOG_GUID = {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67,
                                      0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// The TPM log table the stub installs: log_size u32, final_events_size u32, version u8, log.
constexpr uint64_t TPM_TABLE_HEADER = 9;
constexpr uint8_t TPM_LOG_TCG_1_2 = 1, TPM_LOG_TCG_2 = 2;
// TCG_PCR_EVENT: PCRIndex, EventType, SHA-1 digest, EventSize, Event.
constexpr uint64_t PCR_EVENT_SIZE_AT = 0x1c, PCR_EVENT_EVENT_AT = 0x20;
// The log's header event: its algorithm list, from the log's start.
constexpr uint64_t HEADER_ALGORITHMS_AT = 0x38, HEADER_DIGEST_SIZES_AT = 0x3c;
constexpr uint16_t TPM_ALG_SHA256 = 0x000b;
constexpr unsigned SHA256_DIGEST = 32;
constexpr uint32_t MEASURED_PCR = 9;
constexpr uint32_t EV_EVENT_TAG = 6;
// The tagged event IDs of what the stub measures into PCR 9.
constexpr uint32_t TAG_INITRD = 0x8f3b22ec, TAG_LOAD_OPTIONS = 0x8f3b22ed;

uint32_t read32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t read16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint64_t read64(const uint8_t* p) { return read32(p) | uint64_t(read32(p + 4)) << 32; }
uint64_t read_pointer(const uint8_t* p, unsigned size) { return size == 8 ? read64(p) : read32(p); }

bool same_guid(const uint8_t* a, const guid& b) {
    for (unsigned i = 0; i < 16; i++)
        if (a[i] != b.bytes[i]) return false;
    return true;
}

// The VendorTable of the first configuration table with this GUID, or 0.
uint64_t find_table(const uint8_t* entries, uint64_t count, const table_layout& l, const guid& g) {
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t* e = entries + i * l.entry_size;
        if (same_guid(e, g)) return read_pointer(e + 16, l.pointer_size);
    }
    return 0;
}

const char* tag_name(uint32_t tag) {
    switch (tag) {
    case TAG_INITRD: return "tpm_pcr9.initrd.sha256";
    case TAG_LOAD_OPTIONS: return "tpm_pcr9.load_options.sha256";
    }
    return "tpm_pcr9.other.sha256";
}

// Walks the events of a log of `size` bytes and returns the offset where the walk ended: `size`
// when every event lay whole inside the log, else the start of the first one that did not.
uint64_t walk_tpm_log(const uint8_t* log, uint64_t size, uint8_t version) {
    if (size < PCR_EVENT_EVENT_AT) return 0;
    uint64_t at = PCR_EVENT_EVENT_AT + uint64_t(read32(log + PCR_EVENT_SIZE_AT));
    if (at > size) return 0;
    if (version == TPM_LOG_TCG_1_2) {
        while (at < size) {
            if (size - at < PCR_EVENT_EVENT_AT) return at;
            const uint64_t next = at + PCR_EVENT_EVENT_AT + read32(log + at + PCR_EVENT_SIZE_AT);
            if (next > size) return at;
            at = next;
        }
        return at;
    }
    if (HEADER_DIGEST_SIZES_AT > at) return 0;
    const uint32_t algorithms = read32(log + HEADER_ALGORITHMS_AT);
    if (algorithms == 0 || algorithms > (at - HEADER_DIGEST_SIZES_AT) / 4) return 0;
    unsigned pcr9_events = 0;
    while (at < size) {
        // TCG_PCR_EVENT2: PCRIndex, EventType, digest count, the digests, EventSize, Event.
        const uint8_t* e = log + at;
        uint64_t room = size - at;
        if (room < 12 || read32(e + 8) != algorithms) break;
        uint64_t offset = 12;
        const uint8_t* sha256_digest = nullptr;
        bool whole = true;
        for (uint32_t i = 0; i < algorithms; i++) {
            if (room - offset < 2) {
                whole = false;
                break;
            }
            const uint16_t id = read16(e + offset);
            uint32_t j = 0;
            while (j < algorithms && read16(log + HEADER_DIGEST_SIZES_AT + 4 * j) != id) j++;
            if (j == algorithms) {
                whole = false;
                break;
            }
            const uint16_t digest_size = read16(log + HEADER_DIGEST_SIZES_AT + 4 * j + 2);
            offset += 2;
            if (room - offset < digest_size) {
                whole = false;
                break;
            }
            if (id == TPM_ALG_SHA256 && digest_size == SHA256_DIGEST) sha256_digest = e + offset;
            offset += digest_size;
        }
        if (!whole || room - offset < 4) break;
        const uint32_t event_size = read32(e + offset);
        offset += 4;
        if (room - offset < event_size) break;
        if (read32(e) == MEASURED_PCR) {
            pcr9_events++;
            const uint8_t* data = e + offset;
            const uint32_t tag =
                read32(e + 4) == EV_EVENT_TAG && event_size >= 4 ? read32(data) : 0;
            if (sha256_digest) bytes_line(tag_name(tag), sha256_digest, SHA256_DIGEST);
        }
        at += offset + event_size;
    }
    line("tpm_pcr9.events", pcr9_events);
    return at;
}

void report_tpm_log(uint64_t table) {
    line("tpm_log_table", table != 0);
    if (!table || !reachable(table, TPM_TABLE_HEADER)) return;
    const uint8_t* t = at<uint8_t>(table);
    const uint32_t size = read32(t);
    const uint8_t version = t[8];
    line("tpm_log.version", version);
    line("tpm_log.size", size);
    line("tpm_log.final_events_size", read32(t + 4));
    if (!reachable(table + TPM_TABLE_HEADER, size)) return;
    if (version != TPM_LOG_TCG_1_2 && version != TPM_LOG_TCG_2) return;
    const uint64_t end = walk_tpm_log(t + TPM_TABLE_HEADER, size, version);
    line("tpm_log.walk_end", end);
    line("tpm_log.walk_ends_at_size", end == size);
}

}  // namespace

void report_efi_tables(const boot_params* bp) {
    const firmware_info& f = bp->firmware_info;
    const bool is64 = f.loader_signature == FIRMWARE_SIGNATURE_EL64;
    if (!is64 && f.loader_signature != FIRMWARE_SIGNATURE_EL32) return;
    const table_layout& l = is64 ? LAYOUT64 : LAYOUT32;
    const uint64_t st = join_halves(f.system_table_low, f.system_table_high);
    if (!reachable(st, l.tables_at + l.pointer_size) || read64(at<uint8_t>(st)) !=
                                                             SYSTEM_TABLE_SIGNATURE) {
        text_line("efi_system_table", "unreadable");
        return;
    }
    const uint8_t* s = at<uint8_t>(st);
    const uint64_t count = read_pointer(s + l.count_at, l.pointer_size);
    const uint64_t entries = read_pointer(s + l.tables_at, l.pointer_size);
    line("efi_config_tables", count);
    if (count > CONFIG_TABLES_MAX || !reachable(entries, count * l.entry_size)) return;
    const uint8_t* e = at<uint8_t>(entries);

    const uint64_t seed = find_table(e, count, l, RANDOM_SEED_GUID);
    line("random_seed_table", seed != 0);
    if (seed && reachable(seed, 4)) line("random_seed.size", read32(at<uint8_t>(seed)));

    report_tpm_log(find_table(e, count, l, TPM_EVENT_LOG_GUID));
}
