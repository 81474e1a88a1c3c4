// The kernel's CRC-32 (least significant bit first) and bit-reversal table.
#include "orvex/crc32.h"

namespace {

// Bit i moves to bit 7 - i, so 0x16 becomes 0x68.
constexpr u8 reverse_byte(unsigned b) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
    return static_cast<u8>(r);
}

struct rev_table {
    u8 v[256];
};
constexpr rev_table make_rev_table() {
    rev_table t{};
    for (unsigned i = 0; i < 256; ++i) t.v[i] = reverse_byte(i);
    return t;
}
constexpr rev_table kRev = make_rev_table();

}  // namespace

extern "C" {

const u8 byte_rev_table[256] = {
#define R4(i) kRev.v[i], kRev.v[i + 1], kRev.v[i + 2], kRev.v[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

// Neither the seed nor the result is inverted here, so passing one call's result to the next
// continues the sum over split data.
u32 crc32_le(u32 crc, const unsigned char* p, std::size_t len) {
    while (len--) {
        crc ^= *p++;
        // The negated low bit is all ones or zero, which applies the polynomial only when a 1 is
        // shifted out.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc;
}

}  // extern "C"
