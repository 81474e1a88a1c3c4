// Simulated physical memory for host tests: physical address A lives at sim_memory_base() + A.
// The range is reserved lazily (pages appear on first touch), so tests can place data at the
// addresses real firmware and loaders use (16 MiB, 4 GiB and above) without using that much RAM.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>

// Size of the simulated physical address space.
constexpr uint64_t SIM_MEMORY_SIZE = uint64_t(64) << 30;

// Thrown when code under test follows an address outside the simulated range.
struct sim_memory_fault : std::runtime_error {
    uint64_t addr;
    explicit sim_memory_fault(uint64_t a);
};

uint8_t* sim_memory_base();
// Returns every touched page to zero.
void sim_memory_reset();
// Copies bytes into simulated memory at a physical address.
void sim_memory_write(uint64_t addr, const void* data, size_t len);
