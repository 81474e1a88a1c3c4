#include "tests/efi_road/decompressor_options.h"

#include <cstring>

#include "arch/x86/boot/compressed/kaslr.h"
#include "arch/x86/boot/compressed/running_image.h"
#include "arch/x86/boot/compressed/slot_areas.h"
#include "tests/fakes/sim_memory.h"
#include "tests/placement/placement_reset.h"

// Placement records where the running image lies but never reads through it; the option pass
// does not even ask.
uint64_t running_image_address(const void* location) {
    return reinterpret_cast<uintptr_t>(location);
}

bool decompressor_acts_on_memory_option(const char* cmdline, uint64_t address) {
    reset_placement_state();
    sim_memory_write(address, cmdline, std::strlen(cmdline) + 1);
    parse_placement_options(address);
    return memory_limit != MEMORY_LIMIT_4LEVEL || memmap_range_count != 0 || memmap_overflow ||
           memmap_exactmap || memmap_unreadable || gigabyte_page_budget != 0;
}
