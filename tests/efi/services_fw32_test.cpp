// The services' calls through 32-bit firmware: the 32-bit protocol layouts, 4-byte out-slots
// and 64-bit arguments in two words, against fake 32-bit protocol functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "arch/x86/boot/boot_params.h"
#include "efistub/initrd_load.h"
#include "efistub/measure.h"
#include "efistub/memory_map.h"
#include "efistub/random_seed.h"
#include "efistub/secure_boot.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "efistub/stub_options.h"
#include "efistub/stub_services.h"
#include "efistub/tpm_event_log.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"
#include "tests/fakes/sim_memory.h"

namespace {

// Runs the stub's SMBIOS, measurement, random seed, TPM log, initrd file and Apple properties code
// on fake 32-bit firmware. A test creates the firmware, places a protocol table in its memory,
// installs it under its GUID and then calls the same stub function that 64-bit firmware would use.
// The protocol functions receive their arguments as an array of 32-bit words, check them there and
// answer through the pointers among them; at32 and put32 turn such a word into a host pointer.
// Word 0 is the protocol's own address, so the arguments proper start at word 1.
template <typename T> T *at32(uint32_t w) { return static_cast<T *>(efi32_ptr(w)); }

// Exactly four bytes are written, so whatever follows a 4-byte out-slot stays as it was. The copy
// also works when the slot is not aligned.
void put32(uint32_t w, uint32_t v) { std::memcpy(efi32_ptr(w), &v, 4); }

TEST(Services32, SmbiosRecordThroughAFourByteSlot)
{
    fake_firmware fw(firmware_of_width(false));
    // Byte 1 gives a formatted part of 6 bytes, so the strings start at offset 6. Byte 5 holds
    // string number 1, which is "M"; the last zero ends the string set.
    const uint8_t record[] = {1, 6, 0, 0, 1, 1, 'M', 0, 0};
    const uint64_t record_addr = fw.place(sizeof record);
    sim_memory_write(record_addr, record, sizeof record);
    uint64_t protocol_addr;
    auto *smbios = fw.place_object<efi_smbios32>(&protocol_addr);
    smbios->get_next = fw.add_fn32([&](const uint32_t *w) -> uint32_t {
        EXPECT_EQ(w[0], uint32_t(protocol_addr));
        // A search has to start from handle 0xfffe, which asks GetNext for the first matching
        // record.
        EXPECT_EQ(*at32<uint16_t>(w[1]), 0xfffe);
        EXPECT_EQ(*at32<uint8_t>(w[2]), 1);
        put32(w[3], uint32_t(record_addr));
        return 0;
    });
    fw.install_protocol(nullptr, EFI_SMBIOS_PROTOCOL_GUID, protocol_addr);
    const uint8_t *r = smbios_find_record(1);
    // The result points at the record in firmware memory, not at a copy; the string look-up
    // depends on this, as it reads on behind the formatted part.
    EXPECT_EQ(r, phys_as<uint8_t>(record_addr));
    EXPECT_STREQ(smbios_record_string(r, r + 5), "M");
}

// HashLogExtendEvent takes Flags, the data's address and its length as UINT64s: two words each,
// low first, before the event's address; MapPcrToMrIndex writes into a 4-byte slot.
TEST(Services32, MeasurementWithSixtyFourBitArgumentsInTwoWords)
{
    struct measure32_case {
        const char *name;
        const efi_guid *protocol;
        // The index the event must carry: TCG2 takes PCR 9 itself, the other protocol takes the 3
        // that the mapping function answers.
        uint32_t index_field;
    } cases[] = {
        {"TCG2", &EFI_TCG2_PROTOCOL_GUID, 9},
        {"confidential computing", &EFI_CC_MEASUREMENT_PROTOCOL_GUID, 3},
    };
    for (const auto &c : cases) {
        fake_firmware fw(firmware_of_width(false));
        uint64_t protocol_addr;
        auto *m = fw.place_object<efi_measure32>(&protocol_addr);
        std::vector<uint32_t> words;
        std::vector<uint8_t> record;
        int maps = 0;
        // The mapping function is present for both protocols, so the count taken here can show
        // that TCG2 never asks for it.
        m->map_pcr_to_mr_index = fw.add_fn32([&](const uint32_t *w) -> uint32_t {
            maps++;
            EXPECT_EQ(w[0], uint32_t(protocol_addr));
            EXPECT_EQ(w[1], 9u) << "PCR 9";
            put32(w[2], 3);
            return 0;
        });
        m->hash_log_extend_event = fw.add_fn32([&](const uint32_t *w) -> uint32_t {
            // Words 1 and 2 are the flags, 3 and 4 the address, 5 and 6 the size; word 7 is the
            // event.
            words.assign(w, w + 7);
            const uint8_t *r = at32<uint8_t>(w[7]);
            uint32_t size;
            std::memcpy(&size, r, 4);
            // The event starts with its own total size. It is copied during the call, because the
            // stub has released the buffer by the time the checks below run.
            record.assign(r, r + size);
            return 0;
        });
        fw.install_protocol(nullptr, *c.protocol, protocol_addr);

        // Both numbers need more than 32 bits, so a lost or swapped half shows: 0x123456789a
        // becomes 0x3456789a and 0x12, and 0x500000001 becomes 1 and 5.
        EXPECT_EQ(measure_tagged_data(0x123456789a, 0x500000001, MEASURE_EVENT_INITRD),
                  EFI_SUCCESS) << c.name;
        EXPECT_EQ(words, (std::vector<uint32_t>{uint32_t(protocol_addr), 0, 0, 0x3456789a, 0x12,
                                                1, 5}))
            << c.name;
        ASSERT_EQ(record.size(), 39u) << c.name;
        uint32_t index;
        // The index follows a 4-byte size, a 4-byte header size and a 2-byte version, so it sits
        // unaligned at offset 10 and is copied out.
        std::memcpy(&index, record.data() + 10, 4);
        EXPECT_EQ(index, c.index_field) << c.name;
        EXPECT_EQ(maps, c.index_field == 9 ? 0 : 1) << c.name;
        EXPECT_TRUE(fw.live_allocations().empty()) << c.name;
    }
}

TEST(Services32, RandomSeedFromTheRngProtocol)
{
    fake_firmware fw(firmware_of_width(false));
    uint64_t protocol_addr;
    auto *rng = fw.place_object<efi_rng32>(&protocol_addr);
    std::vector<bool> raw;
    rng->get_rng = fw.add_fn32([&](const uint32_t *w) -> uint32_t {
        // A null algorithm pointer asks for the default algorithm and is recorded as false. The
        // single true expected below therefore also shows that no second attempt followed the raw
        // one.
        raw.push_back(w[1] && efi_guid_equal(*at32<efi_guid>(w[1]), EFI_RNG_ALGORITHM_RAW));
        EXPECT_EQ(w[2], 32u);
        std::memset(efi32_ptr(w[3]), 0x3c, w[2]);
        return 0;
    });
    fw.install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, protocol_addr);
    EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(raw, std::vector<bool>{true});
    auto table = fw.config_table(RANDOM_SEED_TABLE_GUID);
    ASSERT_TRUE(table);
    const auto *t = phys_as<random_seed_table>(*table);
    EXPECT_EQ(t->seed_size, 32u);
    EXPECT_EQ(t->seed[31], 0x3c);
}

TEST(Services32, TpmLogWithSixtyFourBitAddresses)
{
    fake_firmware fw(firmware_of_width(false));
    const uint64_t log_at = 0x2000000;
    uint8_t event[40] = {4, 0, 0, 0, 5, 0, 0, 0};
    // An event in the old format has a 32-byte header with the data size in its last four bytes.
    // With 8 bytes of data, one event takes 40 bytes.
    event[0x1c] = 8; // EventSize
    sim_memory_write(log_at, event, sizeof event);
    sim_memory_write(log_at + 40, event, sizeof event);
    uint64_t protocol_addr;
    auto *tcg2 = fw.place_object<efi_measure32>(&protocol_addr);
    std::vector<uint32_t> formats;
    tcg2->get_event_log = fw.add_fn32([&](const uint32_t *w) -> uint32_t {
        formats.push_back(w[1]);
        if (w[1] == 2)
            return 0x80000003; // unsupported: only the old format
        // Physical addresses are 64 bits wide on 32-bit firmware too, so these two slots get eight
        // bytes each, unlike the pointer slots elsewhere.
        const uint64_t location = log_at, last = log_at + 40;
        std::memcpy(efi32_ptr(w[2]), &location, 8);
        std::memcpy(efi32_ptr(w[3]), &last, 8);
        *at32<uint8_t>(w[4]) = 0;
        return 0;
    });
    fw.install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, protocol_addr);
    install_tpm_event_log();
    EXPECT_EQ(formats, (std::vector<uint32_t>{2, 1}));
    auto table = fw.config_table(TPM_EVENT_LOG_TABLE_GUID);
    ASSERT_TRUE(table);
    const auto *t = phys_as<tpm_event_log_table>(*table);
    EXPECT_EQ(t->log_version, 1);
    // The last entry's address is where that event starts, so its own length is added: 40 bytes
    // before it, 8 of data and 32 of header give 80.
    EXPECT_EQ(t->log_size, 40u + 8 + 32);
}

TEST(Services32, InitrdFileThroughThirtyTwoBitFileProtocols)
{
    fake_firmware fw(firmware_of_width(false));
    // The option is a global that another test may have set; the two reads expected below need
    // chunked reading.
    stub_opt_nochunk = 0;
    std::vector<uint8_t> data((1 << 20) + 300);
    // The second term changes the pattern from one 4 KiB block to the next, so a block copied to
    // its neighbour's place does not compare equal.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 + (i >> 12));
    fake_volume volume;
    volume.files[u"boot\\initrd.img"] = data;
    // The 32-bit front keeps its records in the volume, which must therefore outlive it.
    fake_volume32 volume32(fw, volume);
    efi_handle device = fw.install_protocol(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                            volume32.interface());

    const std::u16string options = u"quiet initrd=/boot/initrd.img";
    const uint64_t options_addr = fw.place((options.size() + 1) * 2);
    sim_memory_write(options_addr, options.c_str(), (options.size() + 1) * 2);
    uint64_t image_addr;
    auto *image = fw.place_object<efi_loaded_image32>(&image_addr);
    image->device_handle = uint32_t(uintptr_t(device));
    image->load_options = uint32_t(options_addr);
    // The size counts bytes and leaves out the terminator, although the terminator is in memory.
    image->load_options_size = uint32_t(options.size() * 2);

    uint64_t addr = 0, size = 0;
    // The 14 is the length of the option name in bytes, seven units of two. The limit 0x7fffffff
    // is what the address check below rests on.
    ASSERT_EQ(load_option_files(image, u"initrd=", 14, 0x7fffffff, ~uint64_t(0), &addr, &size),
              EFI_SUCCESS);
    // The leading slash is dropped and the other one becomes a backslash, the separator EFI file
    // names use.
    EXPECT_EQ(volume.opened, std::vector<std::u16string>{u"boot\\initrd.img"});
    EXPECT_EQ(volume.info_sizes, std::vector<uint64_t>{592});
    // One full chunk of 1 MiB and the remaining 300 bytes; no further read looks for the end of
    // the file.
    EXPECT_EQ(volume.read_sizes, (std::vector<uint64_t>{1 << 20, 300}));
    EXPECT_EQ(volume.open_handles, 0);
    ASSERT_EQ(size, data.size());
    EXPECT_LT(addr + size, 0x80000000u);
    EXPECT_EQ(std::memcmp(phys_to_ptr(addr), data.data(), data.size()), 0);
    // The pages belong to the caller once loading has succeeded.
    free_pages_range(size, addr);
}

TEST(Services32, AppleFirmwareGetsThePropertiesRecordButNoModelCheck)
{
    fake_firmware_config cfg = firmware_of_width(false);
    cfg.vendor = u"Apple";
    fake_firmware fw(cfg);
    boot_params *bp = phys_as<boot_params>(fw.place(sizeof(boot_params), 4096));
    // 32-bit layout: a 4-byte version, GetAll at 0x10.
    struct properties32 {
        uint32_t version, get, set, del, get_all;
    };
    uint64_t protocol_addr;
    auto *props = fw.place_object<properties32>(&protocol_addr);
    props->version = 0x10000;
    props->get_all = fw.add_fn32([&](const uint32_t *w) -> uint32_t {
        EXPECT_EQ(w[0], uint32_t(protocol_addr));
        // The size word is both input and output. A call without a buffer, or with fewer than 24
        // bytes, gets the needed size and "buffer too small"; the next call can then fetch the
        // data.
        uint32_t *size = at32<uint32_t>(w[2]);
        if (!w[1] || *size < 24) {
            *size = 24;
            return 0x80000005;
        }
        std::memset(efi32_ptr(w[1]), 0xab, 24);
        return 0;
    });
    fw.install_protocol(nullptr, APPLE_PROPERTIES_PROTOCOL_GUID, protocol_addr);
    // Dropped here so that the count at the end covers setup_apple_properties alone.
    fw.calls.clear();

    setup_apple_properties(bp);

    ASSERT_NE(bp->boot_header.setup_data, 0u);
    const auto *node = phys_as<setup_data>(bp->boot_header.setup_data);
    EXPECT_EQ(node->type, setup_type::apple_properties_record);
    EXPECT_EQ(node->len, 24u);
    // The properties follow the node header directly, and byte 23 is the last of the 24.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(node + 1)[23], 0xab);
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "LocateProtocol"), 1)
        << "no SMBIOS or OS identification look-up on 32-bit firmware";
}

} // namespace
