/*
 * Backs simulated physical memory with one private anonymous mapping, created on first use and
 * kept for the rest of the process. Addresses and host pointers convert by adding or subtracting
 * its base, and values outside the range throw sim_memory_fault. A reset drops the contents but
 * leaves the mapping in place, so the base stays the same.
 */
#include "tests/fakes/sim_memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "arch/x86/boot/phys_mem.h"

sim_memory_fault::sim_memory_fault(uint64_t a)
    : std::runtime_error("physical address outside simulated memory: " + std::to_string(a)),
      addr(a) {}

uint8_t* sim_memory_base() {
    static uint8_t* base = [] {
        void* p = mmap(nullptr, SIM_MEMORY_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            perror("sim_memory mmap");
            abort();
        }
        return static_cast<uint8_t*>(p);
    }();
    return base;
}

void sim_memory_reset() { madvise(sim_memory_base(), SIM_MEMORY_SIZE, MADV_DONTNEED); }

void sim_memory_write(uint64_t addr, const void* data, size_t len) {
    // The first test keeps the subtraction from wrapping, and addr + len, which could overflow, is
    // never formed.
    if (addr > SIM_MEMORY_SIZE || len > SIM_MEMORY_SIZE - addr) throw sim_memory_fault(addr);
    memcpy(sim_memory_base() + addr, data, len);
}

void* phys_to_ptr(uint64_t addr) {
    if (addr >= SIM_MEMORY_SIZE) throw sim_memory_fault(addr);
    return sim_memory_base() + addr;
}

uint64_t ptr_to_phys(const void* ptr) {
    auto p = static_cast<const uint8_t*>(ptr);
    uint8_t* base = sim_memory_base();
    if (p < base || p >= base + SIM_MEMORY_SIZE) {
        // A host pointer that is not in simulated memory has no physical address.
        throw sim_memory_fault(reinterpret_cast<uint64_t>(ptr));
    }
    return uint64_t(p - base);
}
