// Copies of the PCI option ROM images that the firmware holds, handed to the kernel in the
// setup_data chain (the kernel cannot reach them once boot services end).
#pragma once

#include <cstdint>

struct boot_params;
struct setup_data;

// ROM images larger than this are passed over.
inline constexpr uint64_t PCI_ROM_SIZE_MAX = 0x1000000;

// The last node of bp's setup_data chain, or null when it is empty; walked for at most
// SETUP_DATA_WALK_MAX nodes, so a cyclic chain gives the last node walked.
setup_data *setup_data_tail(boot_params *bp);
// Links node behind tail (or as the chain's head when tail is null).
void setup_data_append(boot_params *bp, setup_data *tail, setup_data *node);

// setup_pci_option_roms (stub_services.h) appends one pci_rom_record per PCI device with a ROM
// image, in handle order.
