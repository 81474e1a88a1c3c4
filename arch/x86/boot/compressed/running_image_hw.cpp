/*
 * Turns a pointer into its address by a plain cast.
 */
#include "arch/x86/boot/compressed/running_image.h"

uint64_t running_image_address(const void* location) {
    return reinterpret_cast<uintptr_t>(location);
}
