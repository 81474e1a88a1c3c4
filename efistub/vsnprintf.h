// The stub's bounded text formatter: integers, characters, byte and UTF-16 strings, pointers.
// Never writes at or past buf[size]; always returns the full length of the output.
//
// Host test builds rename these (cmake/host_renames.txt) so that a test process keeps the C
// library's own; tests call them as boot_vsnprintf and boot_snprintf. Include from source files
// only: next to a host C library header these declarations clash with the host's own.
#pragma once

#include <stdarg.h>
#include <stddef.h>

extern "C" {
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
// No format attribute: "%ls" and "%lc" read UTF-16 here, not the host's wide characters.
int snprintf(char *buf, size_t size, const char *fmt, ...);
}
