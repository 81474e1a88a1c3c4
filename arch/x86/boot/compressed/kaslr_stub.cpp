// Stand-in for randomised placement: behaves as if "nokaslr" were given, so the kernel proper
// runs at the address the start-up code chose, with the default virtual base, and the
// randomised-placement bit of loadflags stays clear.
#include "arch/x86/boot/compressed/kaslr_stub.h"

#include "arch/x86/boot/compressed/misc.h"

void randomize_kernel_location(const uint8_t*, uint64_t, uint64_t*, uint64_t, uint64_t*) {
    boot_warn(KASLR_DISABLED_WARNING);
}
