// Where the running image lies, from the image's linker symbols (identity-mapped, so their
// addresses are physical addresses).
#include "arch/x86/boot/compressed/ident_map_64.h"

#include <cstdint>

extern "C" {
[[gnu::visibility("hidden")]] extern char _head[];
[[gnu::visibility("hidden")]] extern char image_end[];
[[gnu::visibility("hidden")]] extern char page_table_area[];
}

running_image_span boot_image_span() {
    return {reinterpret_cast<uintptr_t>(_head), reinterpret_cast<uintptr_t>(image_end),
            reinterpret_cast<uintptr_t>(page_table_area)};
}
