// Host side of running_image.h: the tests pretend the running copy of the image lies at
// fake_running_image_base; each host address keeps its low 32 bits there, so distinct objects
// get distinct, repeatable addresses.
#include "tests/decomp/decomp_test_support.h"

uint64_t fake_running_image_base = DEFAULT_RUNNING_IMAGE_BASE;

uint64_t running_image_address(const void* location) {
    return fake_running_image_base + (reinterpret_cast<uintptr_t>(location) & 0xffffffff);
}
