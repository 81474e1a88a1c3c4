// The regions of the kernel carried by the default image that the stub asks the firmware to map
// read-only and executable. The demo kernel keeps its code in the first 2 MiB page (its
// code section aligned up to 2 MiB) and its start-up code in its first 4 KiB page; an image
// with another kernel supplies that kernel's values here.
#include "efistub/kernel_placement.h"

extern "C" {
const uint64_t kernel_code_size = 0x200000;
const uint64_t kernel_init_code_offset = 0;
const uint64_t kernel_init_code_size = 0x1000;
}
