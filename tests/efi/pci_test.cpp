// PCI devices: bus-master stop before the exit from boot services, and option ROM records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/pci_dma.h"
#include "efistub/pci_io.h"
#include "efistub/pci_rom.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "efistub/stub_services.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"
#include "tests/fakes/sim_memory.h"

namespace {

// Exercises stop_bridge_bus_mastering and setup_pci_option_roms against fake devices installed as
// PCI I/O handles. The first must disconnect drivers from devices on buses other than 0, VGA
// controllers excepted, and only then clear the bus-master bit of bridges; the fakes log their
// writes and the disconnects seen at each write, so the order can be checked. The second appends a
// record to the setup_data chain in boot_params for each device with a usable ROM, and the tests
// walk that chain to compare it with the devices. In both, a failing device must not stop the
// walk.
struct device_case {
    const char *what;
    uint64_t bus;
    uint16_t class_word;
    uint16_t command;
    // Expected
    bool disconnected;
    std::vector<std::pair<uint32_t, uint16_t>> writes;
};

TEST(StopBridgeBusMastering, DevicesBehindBridgesAndBridges)
{
    // Class 0x0604 is a PCI bridge, 0x0300 a VGA controller, and bit 0x0004 of the command word is
    // bus mastering. Clearing that bit alone turns 0x0406 into 0x0402; a bridge that has it clear
    // already gets no write. Devices that are not bridges keep their command word even with the
    // bit set.
    const device_case devices[] = {
        {"VGA controller behind a bridge", 2, 0x0300, 0x0007, false, {}},
        {"other display controller behind a bridge", 2, 0x0302, 0x0007, true, {}},
        {"network controller on bus 0", 0, 0x0200, 0x0007, false, {}},
        {"bridge on bus 0", 0, 0x0604, 0x0007, false, {{0x04, 0x0003}}},
        {"bridge behind a bridge", 3, 0x0604, 0x0406, true, {{0x04, 0x0402}}},
        {"bridge already without bus mastering", 0, 0x0604, 0x0003, false, {}},
        {"storage controller behind a bridge", 4, 0x0106, 0x0006, true, {}},
    };
    fake_firmware fw;
    fake_boot_extras extras;
    extras.install();
    // Held by pointer because the firmware is given the address of each fake's interface, which
    // must not move when the vector grows.
    std::vector<std::unique_ptr<fake_pci_device>> fakes;
    std::vector<efi_handle> handles;
    for (const auto &d : devices) {
        fakes.push_back(std::make_unique<fake_pci_device>());
        fakes.back()->bus = d.bus;
        fakes.back()->set_word(PCI_CLASS_DEVICE, d.class_word);
        fakes.back()->set_word(PCI_COMMAND, d.command);
        handles.push_back(fw.install_protocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID,
                                              interface_of(*fakes.back())));
    }

    stop_bridge_bus_mastering();

    size_t expected_disconnects = 0;
    for (size_t i = 0; i < std::size(devices); i++) {
        // The disconnect log holds handles, so handles[i] must stay parallel to devices[i] and
        // fakes[i].
        const bool disconnected =
            std::find(extras.disconnected.begin(), extras.disconnected.end(), handles[i]) !=
            extras.disconnected.end();
        EXPECT_EQ(disconnected, devices[i].disconnected) << devices[i].what;
        EXPECT_EQ(fakes[i]->writes, devices[i].writes) << devices[i].what;
        expected_disconnects += devices[i].disconnected;
        // Three rows expect a disconnect, so a bridge write must already see 3. The bus 0 bridge
        // is fourth in the table: a single walk in that order would reach it after one disconnect
        // and fail here.
        for (size_t seen : fakes[i]->disconnects_at_write)
            EXPECT_EQ(seen, 3u) << devices[i].what << ": every driver stopped before a bridge";
    }
    // Equal totals rule out a device disconnected twice or a handle that belongs to no row, which
    // the search per row would miss.
    EXPECT_EQ(extras.disconnected.size(), expected_disconnects);
    EXPECT_EQ(console_ascii(fw), "");
    EXPECT_TRUE(fw.live_allocations().empty()) << "the handle buffer is released";
}

TEST(StopBridgeBusMastering, FailuresPassTheDeviceOver)
{
    fake_firmware fw;
    fake_boot_extras extras;
    extras.install();
    fake_pci_device no_location, unreadable_class, refusing_write, good_bridge;
    // Without a location the device cannot be placed behind a bridge, so nothing is disconnected
    // from it. Its class still says bridge, so 0x0004 must become 0x0000.
    no_location.location_status = EFI_DEVICE_ERROR;
    no_location.set_word(PCI_CLASS_DEVICE, 0x0604);
    no_location.set_word(PCI_COMMAND, 0x0004);
    // Bus 1 would make this device a candidate for disconnecting, so the empty disconnect list
    // shows that an unreadable class means leaving it alone.
    unreadable_class.bus = 1;
    unreadable_class.read_fails[PCI_CLASS_DEVICE] = EFI_DEVICE_ERROR;
    refusing_write.set_word(PCI_CLASS_DEVICE, 0x0604);
    refusing_write.set_word(PCI_COMMAND, 0x0004);
    refusing_write.write_status = EFI_DEVICE_ERROR;
    good_bridge.set_word(PCI_CLASS_DEVICE, 0x0604);
    good_bridge.set_word(PCI_COMMAND, 0x0005);
    // The order matters: good_bridge is installed last, after each failing device, so its cleared
    // bit shows that none of them ended the walk.
    for (fake_pci_device *d : {&no_location, &unreadable_class, &refusing_write, &good_bridge})
        fw.install_protocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID, interface_of(*d));

    stop_bridge_bus_mastering();

    EXPECT_TRUE(extras.disconnected.empty());
    EXPECT_EQ(no_location.word(PCI_COMMAND), 0x0000) << "the second pass needs no location";
    EXPECT_TRUE(unreadable_class.writes.empty());
    EXPECT_EQ(good_bridge.word(PCI_COMMAND), 0x0001) << "the walk goes on after a failed write";
    // The comparison is exact: the refused write logs one line, while the unreadable location and
    // class log nothing.
    EXPECT_EQ(console_ascii(fw), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
}

// Finding no handles is reported as an error here, while setup_pci_option_roms stays silent in the
// same situation.
TEST(StopBridgeBusMastering, NoPciHandles)
{
    fake_firmware fw;
    stop_bridge_bus_mastering();
    EXPECT_EQ(console_ascii(fw), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

// ---- Option ROMs ----

struct rom_node {
    // The len field counts what follows this 16-byte header: the 0x30 bytes of rom plus the image.
    // The image therefore starts 0x40 into the node, and packing keeps the two headers adjacent.
    setup_data hdr;
    pci_rom_record_header rom;
} __attribute__((packed));

// Follows the physical next addresses until one is zero and returns the nodes in chain order, so
// that tests can check position as well as content.
std::vector<const setup_data *> chain(const boot_params *bp)
{
    std::vector<const setup_data *> out;
    for (uint64_t a = bp->boot_header.setup_data; a; a = phys_as<setup_data>(a)->next)
        out.push_back(phys_as<setup_data>(a));
    return out;
}

// Callers rely on the placed memory being zero, since some read the chain head without setting it
// first. It is not counted in live_allocations, which the failure test compares with 1 after
// placing it.
boot_params *new_boot_params(fake_firmware &fw)
{
    return phys_as<boot_params>(fw.place(sizeof(boot_params), 4096));
}

// Each byte is seed + 7i modulo 256, so seed 1 gives 1, 8, 15. Because 7 is odd the values repeat
// only after 256 bytes, and an image copied a few bytes off or from another device fails the
// comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

TEST(PciOptionRoms, OneRecordPerDeviceWithARom)
{
    fake_firmware fw;
    boot_params *bp = new_boot_params(fw);
    // A loader's record already in the chain.
    uint64_t loader_node = fw.place(32);
    phys_as<setup_data>(loader_node)->type = 99;
    bp->boot_header.setup_data = loader_node;

    struct rom_case {
        const char *what;
        // The size limit is inclusive: 0x1000000 bytes are recorded, one byte more is not.
        size_t rom_bytes; // 0: no ROM image
        bool recorded;
    } cases[] = {
        {"64 KiB ROM", 0x10000, true},
        {"no ROM image", 0, false},
        {"ROM of exactly 16 MiB", 0x1000000, true},
        {"ROM of 16 MiB + 1", 0x1000001, false},
        {"small ROM", 512, true},
    };
    std::vector<std::unique_ptr<fake_pci_device>> devices;
    for (size_t i = 0; i < std::size(cases); i++) {
        auto d = std::make_unique<fake_pci_device>();
        // Offsets 0 and 2 hold the vendor and device IDs. These, the bus and the function differ
        // per device, so a record filled from the wrong one is noticed.
        d->set_word(0, uint16_t(0x8086 + i));
        d->set_word(2, uint16_t(0x1000 + i));
        d->segment = 1;
        d->bus = 2 + i;
        d->device = 3;
        d->function = i & 7;
        if (cases[i].rom_bytes)
            d->set_rom(pattern(cases[i].rom_bytes, uint8_t(i)));
        fw.install_protocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID, interface_of(*d));
        devices.push_back(std::move(d));
    }

    setup_pci_option_roms(bp);

    std::vector<const setup_data *> nodes = chain(bp);
    ASSERT_EQ(nodes.size(), 4u) << "the loader's record and three ROM records";
    EXPECT_EQ(nodes[0]->type, 99u);
    // Index 0 is the loader's node, which must stay first, with the new records appended in device
    // order. n moves only for rows that expect a record, so it goes through nodes 1 to 3 while i
    // covers all the rows.
    size_t n = 1;
    for (size_t i = 0; i < std::size(cases); i++) {
        if (!cases[i].recorded)
            continue;
        const auto *r = reinterpret_cast<const rom_node *>(nodes[n++]);
        const fake_pci_device &d = *devices[i];
        EXPECT_EQ(r->hdr.type, setup_type::pci_rom_record) << cases[i].what;
        EXPECT_EQ(r->hdr.len, cases[i].rom_bytes + 0x30) << cases[i].what;
        EXPECT_EQ(r->rom.vendor_id, d.word(0)) << cases[i].what;
        EXPECT_EQ(r->rom.device_id, d.word(2)) << cases[i].what;
        EXPECT_EQ(r->rom.rom_size, cases[i].rom_bytes) << cases[i].what;
        EXPECT_EQ(r->rom.segment, 1u);
        EXPECT_EQ(r->rom.bus, d.bus) << cases[i].what;
        EXPECT_EQ(r->rom.device, 3u);
        EXPECT_EQ(r->rom.function, d.function) << cases[i].what;
        const uint8_t *image = reinterpret_cast<const uint8_t *>(r) + 0x40;
        EXPECT_EQ(std::memcmp(image, d.rom.data(), d.rom.size()), 0) << cases[i].what;
    }
    EXPECT_EQ(nodes[1]->len, 0x10030u) << "a 64 KiB ROM";
    EXPECT_EQ(console_ascii(fw), "");
}

TEST(PciOptionRoms, FailuresReleaseTheRecord)
{
    struct failure_case {
        const char *what;
        // The configuration-space offset whose read fails: 0 for the vendor ID, 2 for the device
        // ID.
        uint32_t failing_read; // 0xffff: none
        bool location_fails;
        const char *fail_service;
        const char *console;
    } cases[] = {
        {"vendor unreadable", 0, false, nullptr, "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
        {"device unreadable", 2, false, nullptr, "EFI stub: ERROR: Failed to read rom->devid\r\n"},
        {"no location", 0xffff, true, nullptr, ""},
        {"no pool", 0xffff, false, "AllocatePool",
         "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
    };
    for (const auto &c : cases) {
        fake_firmware fw;
        boot_params *bp = new_boot_params(fw);
        fake_pci_device failing, good;
        failing.set_rom(pattern(100, 1));
        good.set_rom(pattern(200, 2));
        if (c.failing_read != 0xffff)
            failing.read_fails[c.failing_read] = EFI_DEVICE_ERROR;
        if (c.location_fails)
            failing.location_status = EFI_DEVICE_ERROR;
        // The failing device is installed first, so the one-shot AllocatePool failure hits its
        // record and the good device's allocation succeeds.
        fw.install_protocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID, interface_of(failing));
        fw.install_protocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID, interface_of(good));
        if (c.fail_service)
            fw.fail_next(c.fail_service, EFI_OUT_OF_RESOURCES);

        setup_pci_option_roms(bp);

        std::vector<const setup_data *> nodes = chain(bp);
        ASSERT_EQ(nodes.size(), 1u) << c.what;
        EXPECT_EQ(nodes[0]->len, 200u + 0x30) << c.what << ": the next device still gets its record";
        EXPECT_EQ(console_ascii(fw), c.console) << c.what;
        // A single live allocation also means that the handle buffer was released.
        EXPECT_EQ(fw.live_allocations().size(), 1u) << c.what << ": only the good record stays";
    }
}

TEST(PciOptionRoms, NoPciDevicesLeaveTheChainAlone)
{
    fake_firmware fw;
    boot_params *bp = new_boot_params(fw);
    setup_pci_option_roms(bp);
    EXPECT_EQ(bp->boot_header.setup_data, 0u);
    EXPECT_EQ(console_ascii(fw), "");
}

} // namespace
