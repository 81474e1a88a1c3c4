// Seed material for the kernel's random numbers: the firmware's RNG protocol, the "RandomSeed"
// variable and a boot loader's earlier seed table, combined into one configuration table.
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"

// Configuration table under RANDOM_SEED_TABLE_GUID.
struct random_seed_table {
    uint32_t seed_size;
    uint8_t seed[];
};
static_assert(offsetof(random_seed_table, seed) == 4);

// Fresh bytes taken from the firmware's RNG protocol.
inline constexpr uint32_t RANDOM_SEED_FRESH_BYTES = 32;
// An earlier table larger than this is not carried over.
inline constexpr uint32_t RANDOM_SEED_CARRY_MAX = 512;
// The largest variable whose bytes fit the table's 32-bit size with the other two sources and
// the 4-byte size field.
inline constexpr uint64_t RANDOM_SEED_VARIABLE_MAX =
    0xffffffffu - 4 - RANDOM_SEED_FRESH_BYTES - RANDOM_SEED_CARRY_MAX;

// size bytes from the RNG protocol with the firmware's default algorithm.
efi_status rng_get_bytes(uint64_t size, void *buffer);

// Builds and installs the seed table; the variable is deleted once its bytes are in it.
efi_status install_random_seed();
