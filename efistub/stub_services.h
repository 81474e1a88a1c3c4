// Steps of efi_stub_entry that the stub's service files implement: PCI option ROMs and Apple
// properties, the initial RAM disk, graphics output, bus-master disabling, the random seed, the
// Secure Boot state and the TPM event log.
#pragma once

#include <cstdint>

#include "arch/x86/boot/boot_params.h"
#include "efistub/efi_types.h"

// One setup_data record per PCI device with an option ROM image, appended to the chain.
void setup_pci_option_roms(boot_params* bp);
// Apple firmware only: the device-properties record and the OS identification.
void setup_apple_properties(boot_params* bp);

// The RAM disk's configuration table: where the loaded RAM disk lies.
struct initrd_table {
    uint64_t base;
    uint64_t size;
};
// Loads the RAM disk below soft_limit (or hard_limit when that fails) from LoadFile2 or the
// "initrd=" load options; *table_out receives the installed table, and stays as it was when no
// RAM disk was found. loaded_image is null on the hand-over roads.
efi_status initrd_load(void* loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                       initrd_table** table_out);

// Chooses a graphics device and mode and describes it in display (zeroed by the caller).
efi_status setup_graphics_output(display_info* display);

// Stops bus mastering on PCI bridges before the final memory map is read.
void stop_bridge_bus_mastering();

// Fills buffer from the firmware's RNG protocol; leaves it unchanged when there is none.
efi_status rng_get_bytes(uint64_t size, void* buffer);
// Builds and installs the random-seed table and deletes the seed variable.
efi_status install_random_seed();

// 1 (unknown), 2 (disabled) or 3 (enabled).
uint8_t secure_boot_state();

// Installs the TPM event-log table, or leaves everything as it was.
void install_tpm_event_log();
