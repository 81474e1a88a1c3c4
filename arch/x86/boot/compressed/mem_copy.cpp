// memmove and memcpy of the boot image.
//
// Both copy upwards in 8-byte words and then the last 0 to 7 bytes; an upward copy is safe for
// every overlap in which the destination does not start inside the source. When it does
// (src < dst < src + n), the copy runs from the last byte down, one byte at a time. memcpy
// does the same but first warns: a caller relying on memcpy for overlapping ranges has a bug
// worth seeing on the console, and the copy still has to come out right.
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/misc.h"

namespace {

// An 8-byte word at any alignment (the image never assumes aligned buffers).
struct __attribute__((packed, may_alias)) unaligned_word {
    uint64_t v;
};

bool starts_inside_source(const void *dst, const void *src, size_t n)
{
    const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    return s < d && d - s < n;
}

void copy_up(uint8_t *d, const uint8_t *s, size_t n)
{
    size_t i = 0;
    for (; n - i >= 8; i += 8)
        reinterpret_cast<unaligned_word *>(d + i)->v =
            reinterpret_cast<const unaligned_word *>(s + i)->v;
    for (; i < n; i++)
        d[i] = s[i];
}

void copy_down(uint8_t *d, const uint8_t *s, size_t n)
{
    while (n--)
        d[n] = s[n];
}

}  // namespace

extern "C" {

void *memmove(void *dst, const void *src, size_t n)
{
    if (starts_inside_source(dst, src, n))
        copy_down(static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src), n);
    else
        copy_up(static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src), n);
    return dst;
}

void *memcpy(void *dst, const void *src, size_t n)
{
    if (starts_inside_source(dst, src, n)) {
        boot_warn(MEMCPY_OVERLAP_WARNING);
        copy_down(static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src), n);
    } else {
        copy_up(static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src), n);
    }
    return dst;
}

}  // extern "C"
