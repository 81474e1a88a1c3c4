// The boot image's random 64-bit values: a hash of the build banner and the boot_params page,
// mixed with RDRAND, the time-stamp counter or, failing both, the i8254 timer.
#pragma once

#include <cstdint>

// Characters of build_banner that the hash reads, as 22 little-endian 64-bit words.
inline constexpr int BUILD_BANNER_LENGTH = 176;
extern "C" const char build_banner[BUILD_BANNER_LENGTH + 1];

inline constexpr uint64_t RANDOM_MIX_MULTIPLIER = 0x5d6008cbf3848dd3ull;

// i8254 counter 0 read-back: latch count and status, then status, low, high from port 0x40.
inline constexpr uint16_t I8254_PORT_COUNTER0 = 0x40;
inline constexpr uint16_t I8254_PORT_MODE = 0x43;
inline constexpr uint8_t I8254_READBACK_COUNTER0 = 0xc2;
inline constexpr uint8_t I8254_STATUS_NULL_COUNT = 0x40;
// A timer that keeps reporting a null count (or no timer at all, reading 0xff) is given this many
// latches; the last count read is then used as it is. A working timer loads its count within a
// clock or two, so this is never reached on real hardware.
inline constexpr int I8254_MAX_LATCHES = 1000;

// 64 x 64 -> 128-bit product of h and the multiplier, folded back to 64 bits.
uint64_t random_fold(uint64_t h);

// With a purpose, writes "<purpose> KASLR using[ RDRAND][ RDTSC][ i8254]...\n" to the console.
uint64_t draw_random_long(const char *purpose);
