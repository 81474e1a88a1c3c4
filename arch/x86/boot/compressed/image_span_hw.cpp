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
    // Field by field: built for size, the compiler would copy an aggregate of these addresses
    // from a constant in data, which needs a run-time relocation the image cannot have.
    running_image_span span;
    span.head = reinterpret_cast<uintptr_t>(_head);
    span.end = reinterpret_cast<uintptr_t>(image_end);
    span.page_table_area = reinterpret_cast<uintptr_t>(page_table_area);
    return span;
}
