// The decompressor's own option pass, for tests of the stub that must keep in step with it. Its
// headers and the stub's both declare the firmware's memory descriptor, so it sits apart.
#pragma once

#include <cstdint>

// Whether the decompressor's option pass, given cmdline (placed in simulated memory at
// address), changes where it may put the kernel: a lower memory limit, a range to keep free or
// a reason to give up the physical choice ("mem", "memmap"), or whole 1 GiB pages to keep free
// ("hugepages" after "hugepagesz=1G"). Leaves the decompressor's heap and placement state as a
// fresh boot would have them before the pass, plus what the pass set.
bool decompressor_acts_on_memory_option(const char* cmdline, uint64_t address);
