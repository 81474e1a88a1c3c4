// The entry code's copies of boot_params offsets and sizes, checked against the C++ layouts.
#include <cstddef>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "arch/x86/boot/compressed/startup_layout.h"

static_assert(offsetof(boot_params, scratch_word) == BP_SCRATCH_WORD);
static_assert(offsetof(boot_params, boot_header) + offsetof(boot_header, kernel_alignment) ==
              BP_KERNEL_ALIGNMENT);
static_assert(offsetof(boot_params, boot_header) + offsetof(boot_header, init_size) ==
              BP_INIT_SIZE);
static_assert(LA57_TEMPLATE_SIZE == LA57_TRAMPOLINE_SIZE);
