// String and byte-range routines of the boot image (memcpy and memmove live in mem_copy.cpp,
// because only the image's copy warns through the console).
// Shared with the 16-bit setup: keep to <stddef.h>/<stdint.h> and plain loops.
#include "arch/x86/boot/compressed/boot_string.h"

extern "C" {

// Only the low 8 bits of c are used, so 0x1ff fills with 0xff.
void *memset(void *dst, int c, size_t n)
{
    uint8_t *d = static_cast<uint8_t *>(dst);
    const uint8_t v = static_cast<uint8_t>(c);
    for (size_t i = 0; i < n; i++)
        d[i] = v;
    return dst;
}

// Answers equal (0) or different (1) without any ordering; n of 0 counts as equal.
int bytes_differ(const void *a, const void *b, size_t n)
{
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return 1;
    return 0;
}

int bytes_differ_alt(const void *a, const void *b, size_t n)
{
    return bytes_differ(a, b, n);
}

size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

size_t strnlen(const char *s, size_t max)
{
    size_t n = 0;
    // The bound is tested first, so s[max] is not read; an unterminated string yields max.
    while (n < max && s[n])
        n++;
    return n;
}

int strcmp(const char *a, const char *b)
{
    const uint8_t *x = reinterpret_cast<const uint8_t *>(a);
    const uint8_t *y = reinterpret_cast<const uint8_t *>(b);
    // Testing x alone for the end is enough: if b ends first, the bytes differ and the loop stops.
    // Bytes compare as unsigned, so 0x80 sorts above 0x7f.
    while (*x && *x == *y) {
        x++;
        y++;
    }
    return static_cast<int>(*x) - static_cast<int>(*y);
}

int strncmp(const char *a, const char *b, size_t n)
{
    const uint8_t *x = reinterpret_cast<const uint8_t *>(a);
    const uint8_t *y = reinterpret_cast<const uint8_t *>(b);
    for (size_t i = 0; i < n; i++) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        // Both bytes are equal here, so a zero ends both strings.
        if (x[i] == 0)
            break;
    }
    return 0;
}

char *strchr(const char *s, int c)
{
    const char ch = static_cast<char>(c);
    for (;; s++) {
        // Matching before the end test lets c == 0 find the terminator.
        if (*s == ch)
            return const_cast<char *>(s);
        if (*s == 0)
            return nullptr;
    }
}

char *strstr(const char *haystack, const char *needle)
{
    const size_t nlen = strlen(needle);
    if (nlen == 0)
        return const_cast<char *>(haystack);
    // hlen counts the bytes left, so no comparison runs past the terminator. With nlen at least 1,
    // the loop ends before hlen could wrap below 0.
    for (size_t hlen = strlen(haystack); hlen >= nlen; hlen--, haystack++)
        if (bytes_differ(haystack, needle, nlen) == 0)
            return const_cast<char *>(haystack);
    return nullptr;
}

}  // extern "C"
