// Calls into a device's PCI I/O protocol, in the call form of the firmware.
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"

// PCI configuration-space words the stub reads and writes.
inline constexpr uint32_t PCI_COMMAND = 0x04;
inline constexpr uint16_t PCI_COMMAND_MASTER = 0x0004; // Bus Master Enable
inline constexpr uint32_t PCI_CLASS_DEVICE = 0x0a;     // sub-class (low), base class (high)
inline constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
inline constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

efi_status pci_config_read16(void *pci, uint32_t offset, uint16_t *value);
efi_status pci_config_write16(void *pci, uint32_t offset, uint16_t value);
// Each of the four receives a full 64-bit value (zero-extended on 32-bit firmware).
efi_status pci_get_location(void *pci, uint64_t *segment, uint64_t *bus, uint64_t *device,
                            uint64_t *function);
// RomSize and RomImage of the interface.
uint64_t pci_rom_size(const void *pci);
const void *pci_rom_image(const void *pci);
