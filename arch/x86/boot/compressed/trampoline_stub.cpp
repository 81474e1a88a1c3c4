// The paging-level switch records the low-memory trampoline it used in trampoline_32bit, which
// extract_kernel prints. Until that switch is linked in, no trampoline is ever used: this weak
// definition (in initialised data, which the image copy carries along) gives 0 and yields to
// the switch's own definition as soon as one is linked.
#include <cstdint>

__attribute__((weak, section(".data"))) uint64_t trampoline_32bit = 0;
