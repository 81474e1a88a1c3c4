// Memory, string and number routines of the boot image.
//
// The boot image has no C library. These follow the customary contracts of their names except
// where noted: strncmp answers only -1, 0 or +1, bytes_differ only 0 or 1, memcpy warns about
// and then survives a destination that starts inside its source, and the number parsers have
// their own base detection. Host test builds rename the C-library names (cmake/host_renames.txt)
// so that a test process keeps its own C library; tests call them as boot_<name>.
//
// Shared with the 16-bit setup: only <stddef.h>/<stdint.h>, no pointer-size assumptions.
// Include this from source files only: next to a host C library header (as in a test) these
// declarations clash with the host's own.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

void *memset(void *dst, int c, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memcpy(void *dst, const void *src, size_t n);
int bytes_differ(const void *a, const void *b, size_t n);
// A second copy with the same behaviour, kept for callers that want a distinct symbol.
int bytes_differ_alt(const void *a, const void *b, size_t n);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);

}  // extern "C"

// The warning memcpy prints when its destination starts strictly inside its source.
inline constexpr const char MEMCPY_OVERLAP_WARNING[] =
    "Avoiding potentially unsafe overlapping memcpy()!";
