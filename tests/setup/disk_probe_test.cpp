// EDD records and MBR signatures against a fake disk BIOS.
#include <map>

#include "tests/setup/setup_test.h"

namespace {

struct fake_drive {
    bool edd = true;
    uint16_t bytes_per_sector = 512;
    bool read_fails = false;
    uint32_t signature = 0;
    bool boot_signature = true;
};

class SetupDisks : public SetupTest {
protected:
    std::map<uint8_t, fake_drive> drives;

    void SetUp() override
    {
        SetupTest::SetUp();
        drives.clear();
        header().loadflags = CAN_USE_HEAP;
        header().heap_end_ptr = 0xfe00;
        fake_bios.on(0x13, 0x41, [this](bios_regs& r) {
            auto it = drives.find(r.dl());
            if (r.bx() != 0x55aa || it == drives.end() || !it->second.edd)
                return bios_fail(r);
            r.set_bx(0xaa55);
            r.set_ah(0x30);    // EDD 3.0
            r.set_cx(0x0007);  // interface bits
            bios_ok(r);
        });
        fake_bios.on(0x13, 0x48, [this](bios_regs& r) {
            auto* block = static_cast<uint8_t*>(seg_ptr(r.esi));
            EXPECT_EQ(block[0] | block[1] << 8, 74) << "size word set before the call";
            const fake_drive& d = drives.at(r.dl());
            block[24] = uint8_t(d.bytes_per_sector);
            block[25] = uint8_t(d.bytes_per_sector >> 8);
            bios_ok(r);
        });
        fake_bios.on(0x13, 0x08, [](bios_regs& r) {
            EXPECT_EQ(r.es, 0);
            EXPECT_EQ(r.edi, 0u);
            r.set_cx(0xc2ff);  // cylinder 0xc2 + (0xc0 << 2) = 0x3c2, 63 sectors
            r.set_dh(0x0f);
            bios_ok(r);
        });
        fake_bios.on(0x13, 0x02, [this](bios_regs& r) {
            EXPECT_EQ(r.eax, 0x0201u);
            EXPECT_EQ(r.ecx, 0x0001u);
            EXPECT_EQ(r.dh(), 0);
            auto it = drives.find(r.dl());
            if (it == drives.end() || it->second.read_fails)
                return bios_fail(r);
            // The drive writes one sector of its own size: a short one holds neither signature.
            auto* sector = static_cast<uint8_t*>(seg_ptr(r.ebx));
            const fake_drive& d = it->second;
            auto put = [&](unsigned offset, uint8_t byte) {
                if (offset < d.bytes_per_sector)
                    sector[offset] = byte;
            };
            for (unsigned i = 0; i < 4; ++i)
                put(440 + i, uint8_t(d.signature >> (8 * i)));
            if (d.boot_signature) {
                put(510, 0x55);
                put(511, 0xaa);
            }
            bios_ok(r);
        });
    }
};

TEST_F(SetupDisks, RecordsAndSignaturesOfTheFirstSixteenDrives)
{
    drives[0x80] = {.signature = 0x11111111};
    drives[0x81] = {.edd = false, .signature = 0x22222222, .boot_signature = false};
    drives[0x82] = {.signature = 0x33333333};
    set_cmdline("root=/dev/sda");
    query_disks();

    const boot_params& bp = setup_boot_params;
    EXPECT_EQ(fake_bios.screen, "Probing EDD (edd=off to disable)... ok\r\n");
    ASSERT_EQ(bp.disk_info_count, 2);
    EXPECT_EQ(bp.disk_info[0].drive_number, 0x80);
    EXPECT_EQ(bp.disk_info[0].edd_version, 0x30);
    EXPECT_EQ(bp.disk_info[0].edd_interface_bits, 0x0007);
    EXPECT_EQ(bp.disk_info[0].max_cylinder, 0x3c2);
    EXPECT_EQ(bp.disk_info[0].max_head, 0x0f);
    EXPECT_EQ(bp.disk_info[0].sectors_per_track, 0x3f);
    EXPECT_EQ(bp.disk_info[1].drive_number, 0x82);
    // The slot follows the drive number; the count covers the last valid boot signature.
    EXPECT_EQ(bp.mbr_signatures[0], 0x11111111u);
    EXPECT_EQ(bp.mbr_signatures[1], 0x22222222u);
    EXPECT_EQ(bp.mbr_signatures[2], 0x33333333u);
    EXPECT_EQ(bp.mbr_signature_count, 3);
    EXPECT_EQ(fake_bios.calls_to(0x13, 0x02).size(), 16u) << "every drive gets a read attempt";
}

TEST_F(SetupDisks, SeventhAndEighthDrivesGetSignaturesOnly)
{
    for (uint8_t d = 0x80; d < 0x88; ++d)
        drives[d] = {.signature = d};
    query_disks();
    EXPECT_EQ(setup_boot_params.disk_info_count, 6);
    EXPECT_EQ(setup_boot_params.disk_info[5].drive_number, 0x85);
    EXPECT_EQ(setup_boot_params.mbr_signatures[7], 0x87u);
    EXPECT_EQ(setup_boot_params.mbr_signature_count, 8);
}

TEST_F(SetupDisks, EddAndQuietOptions)
{
    struct option_case {
        const char* cmdline;
        bool printed;
        unsigned records;
        unsigned signatures;
    };
    const option_case cases[] = {
        {"edd=off", false, 0, 0},
        {"edd=skipmbr", true, 1, 0},
        {"edd=skip", true, 1, 0},
        {"edd=on", true, 1, 1},
        {"edd=", true, 1, 1},
        {"quiet", false, 1, 1},
        {"quiet edd=off", false, 0, 0},
    };
    for (const option_case& c : cases) {
        SetUp();
        drives[0x80] = {.signature = 0xabcd};
        set_cmdline(c.cmdline);
        query_disks();
        EXPECT_EQ(!fake_bios.screen.empty(), c.printed) << c.cmdline;
        EXPECT_EQ(setup_boot_params.disk_info_count, c.records) << c.cmdline;
        EXPECT_EQ(setup_boot_params.mbr_signature_count, c.signatures) << c.cmdline;
        if (!c.records) {
            EXPECT_TRUE(fake_bios.calls.empty()) << c.cmdline << ": nothing probed";
        }
    }
}

// The sector buffer lies in the heap area from setup_end, aligned to the sector size, and
// must end at or below heap_end_ptr; it holds at least 512 bytes, since the signatures are read
// at bytes 440 and 510 whatever the sector size. Without a heap nothing is read.
TEST_F(SetupDisks, SectorBufferMustFitBelowTheHeapEnd)
{
    enum outcome {
        not_read,
        read_blank,  // read, but a 256-byte sector holds neither signature
        stored,
    };
    struct buffer_case {
        const char* name;
        uint8_t loadflags;
        uint16_t heap_end_ptr;
        uint16_t sector_size;
        outcome result;
    };
    // setup_end 0x6200 in segment 0x1000: a 4096-byte sector goes to 0x7000-0x7fff.
    const buffer_case cases[] = {
        {"512 bytes fit", CAN_USE_HEAP, 0x6400, 512, stored},
        {"512 bytes one short", CAN_USE_HEAP, 0x63ff, 512, not_read},
        {"4096 bytes fit exactly", CAN_USE_HEAP, 0x8000, 4096, stored},
        {"4096 bytes do not fit", CAN_USE_HEAP, 0x7fff, 4096, not_read},
        {"256-byte sectors, room for 256 bytes only", CAN_USE_HEAP, 0x6300, 256, not_read},
        // The boot signature's second byte, 511, is the last the probe reads: it must lie
        // below heap_end_ptr, even when the drive's sector ends long before it.
        {"256-byte sectors, byte 511 the heap's last", CAN_USE_HEAP, 0x6400, 256, read_blank},
        {"256-byte sectors, byte 511 just past the heap", CAN_USE_HEAP, 0x63ff, 256, not_read},
        {"no heap", 0, 0xfe00, 512, not_read},
    };
    for (const buffer_case& c : cases) {
        SetUp();
        header().loadflags = c.loadflags;
        header().heap_end_ptr = c.heap_end_ptr;
        drives[0x80] = {.bytes_per_sector = c.sector_size, .signature = 0x5555};
        query_disks();
        const bool stores = c.result == stored;
        EXPECT_EQ(setup_boot_params.mbr_signatures[0], stores ? 0x5555u : 0u) << c.name;
        EXPECT_EQ(setup_boot_params.mbr_signature_count, stores ? 1 : 0) << c.name;
        std::vector<bios_regs> reads;
        for (const bios_regs& r : fake_bios.calls_to(0x13, 0x02))
            if (r.dl() == 0x80)
                reads.push_back(r);
        EXPECT_EQ(reads.empty(), c.result == not_read) << c.name;
        if (!reads.empty()) {
            EXPECT_EQ((0x10000 + reads[0].ebx) % c.sector_size, 0u) << c.name;
        }
    }
}

// A drive with 256-byte sectors is read into the buffer the drive before it used; what it
// leaves at bytes 440-511 must be zeros, not that drive's signatures.
TEST_F(SetupDisks, ShortSectorShowsNoSignatureOfThePreviousDrive)
{
    drives[0x80] = {.signature = 0x11111111};
    drives[0x81] = {.bytes_per_sector = 256, .signature = 0x22222222};
    query_disks();
    size_t reads_of_0x81 = 0;
    for (const bios_regs& r : fake_bios.calls_to(0x13, 0x02))
        reads_of_0x81 += r.dl() == 0x81;
    EXPECT_EQ(reads_of_0x81, 1u) << "the 256-byte sector is read";
    EXPECT_EQ(setup_boot_params.mbr_signatures[0], 0x11111111u);
    EXPECT_EQ(setup_boot_params.mbr_signatures[1], 0u);
    EXPECT_EQ(setup_boot_params.mbr_signature_count, 1);
}

TEST_F(SetupDisks, FailedReadStoresNothing)
{
    drives[0x80] = {.read_fails = true, .signature = 0x1234};
    query_disks();
    EXPECT_EQ(setup_boot_params.mbr_signatures[0], 0u);
    EXPECT_EQ(setup_boot_params.mbr_signature_count, 0);
    EXPECT_EQ(setup_boot_params.disk_info_count, 1);
}

}  // namespace
