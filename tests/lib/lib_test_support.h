// The boot library's string and memory routines as the tests call them: the host build renames
// the C-library names (boot_memcpy, ...), and the library's own header cannot sit next to the
// host's <cstring>.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void *boot_memset(void *dst, int c, size_t n);
void *boot_memmove(void *dst, const void *src, size_t n);
void *boot_memcpy(void *dst, const void *src, size_t n);
size_t boot_strlen(const char *s);
size_t boot_strnlen(const char *s, size_t max);
int boot_strcmp(const char *a, const char *b);
int boot_strncmp(const char *a, const char *b, size_t n);
char *boot_strchr(const char *s, int c);
char *boot_strstr(const char *haystack, const char *needle);
int bytes_differ(const void *a, const void *b, size_t n);
int bytes_differ_alt(const void *a, const void *b, size_t n);
}
