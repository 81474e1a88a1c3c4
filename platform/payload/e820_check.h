// On the firmware road: converts the firmware memory map that firmware_info describes into E820
// form (efi_e820.h) and compares it with the E820 table received, in boot_params and in an E820
// extension record of the setup_data chain. Reports the result; returns false on any difference.
#pragma once

#include "arch/x86/boot/boot_params.h"

bool e820_matches_firmware_map(const boot_params* bp);
