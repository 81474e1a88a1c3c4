// Host side of boot_image_span (arch/x86/boot/compressed/ident_map_64.h): where a test says the
// running image lies in simulated physical memory.
#pragma once
#include "arch/x86/boot/compressed/ident_map_64.h"

extern running_image_span fake_image_span;
