// Compile-time agreement between setup_layout.h (read by the assembly) and the C++ layouts.
#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_layout.h"

static_assert(SETUP_HDR_LOADFLAGS == BOOT_HEADER_OFFSET + offsetof(boot_header, loadflags));
static_assert(SETUP_HDR_HEAP_END_PTR == BOOT_HEADER_OFFSET + offsetof(boot_header, heap_end_ptr));
static_assert(SETUP_CAN_USE_HEAP == CAN_USE_HEAP);
static_assert(SETUP_STACK_BYTES == SETUP_STACK_SIZE);
