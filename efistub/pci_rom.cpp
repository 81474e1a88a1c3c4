// PCI option ROM records.
#include "efistub/pci_rom.h"

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/phys_read.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/pci_io.h"
#include "efistub/service_guids.h"
#include "efistub/stub_services.h"
#include "efistub/stub_log.h"

namespace {

// Copies the option ROMs of PCI devices into pool records and links these onto the end of the
// setup_data chain in the boot parameters. setup_pci_option_roms finds the tail once, then goes
// through the PCI I/O handles, and read_device_rom turns each into a finished node or null. A node
// is linked only when complete, so a device that fails costs just its own record. Linked nodes are
// not freed here, since the chain holds their addresses.
struct pci_rom_node {
    setup_data hdr;
    pci_rom_record_header rom;
    uint8_t rom_bytes[];
} __attribute__((packed));
static_assert(offsetof(pci_rom_node, rom) == 0x10);
static_assert(offsetof(pci_rom_node, rom_bytes) == 0x40);

constexpr uint32_t PCI_VENDOR_ID = 0x00;
constexpr uint32_t PCI_DEVICE_ID = 0x02;

// The record of one device, or null when it has none or something failed.
pci_rom_node *read_device_rom(efi_handle handle)
{
    void *pci = nullptr;
    if (efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS || !pci)
        return nullptr;

    const uint64_t rom_size = pci_rom_size(pci);
    const void *rom_image = pci_rom_image(pci);
    // The upper limit also keeps hdr.len within 32 bits: it is at most 0x1000000 + 0x30.
    if (!rom_image || rom_size == 0 || rom_size > PCI_ROM_SIZE_MAX)
        return nullptr;

    void *buffer = nullptr;
    if (efi_allocate_pool(EFI_LOADER_DATA, sizeof(pci_rom_node) + rom_size, &buffer) !=
        EFI_SUCCESS) {
        stub_log("\x01" "3ERROR: Failed to allocate memory for 'rom'\n");
        return nullptr;
    }
    auto *node = static_cast<pci_rom_node *>(buffer);
    // Clears the 0x40 header bytes only; the copy at the end fills the ROM bytes in full.
    memset(node, 0, sizeof(pci_rom_node));
    node->hdr.type = setup_type::pci_rom_record;
    // len leaves out the setup_data header: a 0x10000-byte ROM gives 0x10030, in an allocation of
    // 0x10040.
    node->hdr.len = uint32_t(rom_size + sizeof(pci_rom_record_header));
    node->hdr.next = 0;
    node->rom.rom_size = rom_size;

    uint16_t word;
    if (pci_config_read16(pci, PCI_VENDOR_ID, &word) != EFI_SUCCESS) {
        stub_log("\x01" "3ERROR: Failed to read rom->vendor\n");
        // The node is not in the chain yet, so freeing it leaves no dangling link.
        efi_free_pool(node);
        return nullptr;
    }
    node->rom.vendor_id = word;
    if (pci_config_read16(pci, PCI_DEVICE_ID, &word) != EFI_SUCCESS) {
        stub_log("\x01" "3ERROR: Failed to read rom->devid\n");
        efi_free_pool(node);
        return nullptr;
    }
    node->rom.device_id = word;

    uint64_t segment, bus, device, function;
    if (pci_get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) {
        efi_free_pool(node);
        return nullptr;
    }
    node->rom.segment = segment;
    node->rom.bus = bus;
    node->rom.device = device;
    node->rom.function = function;

    memcpy(node->rom_bytes, rom_image, rom_size);
    return node;
}

} // namespace

// The last node the image's bounded walk reaches: the tail of a well-formed chain. A loader's
// chain that loops back on itself (or runs past the bound) has no tail; appending behind the
// last node walked cuts it there, so the kernel gets a chain that ends.
setup_data *setup_data_tail(boot_params *bp)
{
    setup_data *tail = nullptr;
    walk_setup_data(bp, [&tail](uint64_t addr, const setup_data &) {
        // Each node visited replaces the one before; with an empty chain tail stays null.
        tail = phys_as<setup_data>(addr);
        return false;
    });
    return tail;
}

void setup_data_append(boot_params *bp, setup_data *tail, setup_data *node)
{
    // The old link is overwritten, not followed: whatever hung behind tail, or behind the head
    // when tail is null, drops out of the chain.
    if (tail)
        tail->next = ptr_to_phys(node);
    else
        bp->boot_header.setup_data = ptr_to_phys(node);
}

void setup_pci_option_roms(boot_params *bp)
{
    uint64_t count = 0;
    void *handles = nullptr;
    if (efi_locate_handle_buffer(EFI_BY_PROTOCOL, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count,
                                 &handles) != EFI_SUCCESS) {
        if (handles)
            efi_free_pool(handles);
        return;
    }

    setup_data *tail = setup_data_tail(bp);
    for (uint64_t i = 0; i < count; i++) {
        pci_rom_node *node = read_device_rom(efi_handle_at(handles, i));
        if (!node)
            continue;
        setup_data_append(bp, tail, &node->hdr);
        // The tail is carried along, not looked up again: a new walk could stop at its node limit
        // and the next append would cut off records already added.
        tail = &node->hdr;
    }
    efi_free_pool(handles);
}
