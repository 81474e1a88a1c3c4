// The setup's memcpy: a plain forward copy, four bytes at a time and then the rest. The setup
// copies only between distinct objects (and, later, between its segment and the text screen),
// so it needs no overlap handling.
#include "arch/x86/boot/compressed/boot_string.h"

namespace {
struct __attribute__((packed, may_alias)) unaligned_u32 {
    uint32_t v;
};
}  // namespace

extern "C" void* memcpy(void* dst, const void* src, size_t n)
{
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (; n >= 4; n -= 4, d += 4, s += 4)
        reinterpret_cast<unaligned_u32*>(d)->v = reinterpret_cast<const unaligned_u32*>(s)->v;
    while (n--)
        *d++ = *s++;
    return dst;
}
