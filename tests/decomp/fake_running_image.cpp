// Host side of what extract_kernel finds around it in the running image.
//
// running_image.h: the tests pretend the running copy of the image lies at
// fake_running_image_base; each host address keeps its low 32 bits there, so distinct objects
// get distinct, repeatable addresses.
#include "arch/x86/boot/compressed/paging_switch.h"
#include "tests/decomp/decomp_test_support.h"

// The paging-level switch ran before extract_kernel and needed no trampoline.
// Weak: a test that links the paging-level switch itself (placement reads its globals) gets the
// switch's own definition, which is 0 as well.
__attribute__((weak)) uint64_t trampoline_32bit = 0;

uint64_t fake_running_image_base = DEFAULT_RUNNING_IMAGE_BASE;

uint64_t running_image_address(const void* location) {
    return fake_running_image_base + (reinterpret_cast<uintptr_t>(location) & 0xffffffff);
}
