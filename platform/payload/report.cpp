// What the demo kernel reports once it runs: for now only whether its relocated references
// were right, as the emulator exit value.
#include "platform/payload/demo_kernel.h"

uint8_t kernel_report(boot_params*, unsigned bad_relocations, uint64_t) {
    return bad_relocations == 0 ? DEMO_EXIT_PASS : DEMO_EXIT_FAIL;
}
