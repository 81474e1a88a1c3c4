// CRC-32 in least-significant-bit-first order and the bit-reversal table.
#pragma once

#include "orvex/compiler.h"

extern "C" {
// Register preset to `seed`, polynomial 0xEDB88320, no final inversion.
u32 crc32_le(u32 seed, const unsigned char* p, std::size_t len);
// Each byte with its eight bits in reverse order.
extern const u8 byte_rev_table[256];
}

inline u32 bitrev32(u32 x) {
    return (u32(byte_rev_table[x & 0xff]) << 24) | (u32(byte_rev_table[(x >> 8) & 0xff]) << 16) |
           (u32(byte_rev_table[(x >> 16) & 0xff]) << 8) | byte_rev_table[x >> 24];
}
