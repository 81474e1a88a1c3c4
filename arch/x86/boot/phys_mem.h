// Access to physical memory. The boot image runs identity-mapped, so an address is a pointer;
// host tests link a simulated memory in which physical address A lives at base + A
// (tests/fakes/sim_memory.h), so code that follows a physical address taken from boot_params or a
// firmware table reads test data at its real address.
#pragma once
#include <cstdint>

void* phys_to_ptr(uint64_t addr);
uint64_t ptr_to_phys(const void* ptr);

template <typename T>
inline T* phys_as(uint64_t addr) {
    return static_cast<T*>(phys_to_ptr(addr));
}
