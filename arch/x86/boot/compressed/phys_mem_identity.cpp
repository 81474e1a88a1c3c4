// The image runs on an identity map: a physical address is its own pointer.
#include "arch/x86/boot/phys_mem.h"

void* phys_to_ptr(uint64_t addr) { return reinterpret_cast<void*>(addr); }
uint64_t ptr_to_phys(const void* ptr) { return reinterpret_cast<uint64_t>(ptr); }
