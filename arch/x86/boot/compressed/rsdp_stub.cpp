// Stand-in for the firmware-table lookup: no RSDP is known, so boot_params carries 0 and the
// kernel proper looks for the tables itself.
#include "arch/x86/boot/compressed/rsdp_stub.h"

uint64_t find_rsdp_address() { return 0; }
