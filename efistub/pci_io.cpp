// PCI I/O protocol calls.
#include "efistub/pci_io.h"

#include "efistub/efi_call.h"

namespace {

// Reads and writes 16-bit configuration words and fetches a device's location and option ROM
// fields through its PCI I/O protocol. Callers hold the interface as an untyped pointer, and each
// access casts it to the 64- or 32-bit layout that matches the firmware. Both configuration
// accessors share one helper, which asks for a single 16-bit transfer.
efi_status pci_config_access(void *pci, bool write, uint32_t offset, void *buffer)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_pci_io64 *>(pci);
        efi_pci_io_config_fn64 fn = write ? p->pci_write : p->pci_read;
        return fn(p, EFI_PCI_IO_WIDTH_UINT16, offset, 1, buffer);
    }
    auto *p = static_cast<efi_pci_io32 *>(pci);
    return efi_call32(write ? p->pci_write : p->pci_read, efi32_word(p), EFI_PCI_IO_WIDTH_UINT16,
                      offset, 1u, efi32_word(buffer));
}

} // namespace

efi_status pci_config_read16(void *pci, uint32_t offset, uint16_t *value)
{
    return pci_config_access(pci, false, offset, value);
}

efi_status pci_config_write16(void *pci, uint32_t offset, uint16_t value)
{
    // value is this function's own copy, so the helper gets a valid address and the caller's
    // variable is not involved.
    return pci_config_access(pci, true, offset, &value);
}

// The outputs count only on EFI_SUCCESS: the 64-bit path does not initialise them.
efi_status pci_get_location(void *pci, uint64_t *segment, uint64_t *bus, uint64_t *device,
                            uint64_t *function)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_pci_io64 *>(pci);
        return p->get_location(p, segment, bus, device, function);
    }
    // 32-bit firmware writes 4-byte UINTNs: the upper halves must already be zero.
    *segment = *bus = *device = *function = 0;
    auto *p = static_cast<efi_pci_io32 *>(pci);
    return efi_call32(p->get_location, efi32_word(p), efi32_word(segment), efi32_word(bus),
                      efi32_word(device), efi32_word(function));
}

uint64_t pci_rom_size(const void *pci)
{
    if (firmware_is_64bit)
        return static_cast<const efi_pci_io64 *>(pci)->rom_size;
    return static_cast<const efi_pci_io32 *>(pci)->rom_size;
}

const void *pci_rom_image(const void *pci)
{
    if (firmware_is_64bit)
        return static_cast<const efi_pci_io64 *>(pci)->rom_image;
    uint32_t image = static_cast<const efi_pci_io32 *>(pci)->rom_image;
    // A zero image word becomes a null pointer, which read_device_rom takes as no ROM.
    return image ? efi32_ptr(image) : nullptr;
}
