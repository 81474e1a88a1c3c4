// Weak stand-ins for the services of stub_services.h that have not landed yet: each does
// nothing, or answers as firmware without the feature would. Delete a stand-in when its service
// lands, and this file with the last one.
#include "efistub/stub_services.h"

#define PENDING __attribute__((weak))

PENDING void setup_pci_option_roms(boot_params*) {}
PENDING void setup_apple_properties(boot_params*) {}
PENDING efi_status initrd_load(void*, uint64_t, uint64_t, initrd_table**) { return EFI_SUCCESS; }
PENDING efi_status setup_graphics_output(display_info*) { return EFI_NOT_FOUND; }
PENDING void stop_bridge_bus_mastering() {}
PENDING efi_status rng_get_bytes(uint64_t, void*) { return EFI_NOT_FOUND; }
PENDING efi_status install_random_seed() { return EFI_NOT_FOUND; }
PENDING uint8_t secure_boot_state() { return SECURE_BOOT_INDETERMINATE; }
PENDING void install_tpm_event_log() {}
