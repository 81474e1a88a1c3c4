// The stub's console while boot services run: UTF-16 writes to the firmware's ConOut, a UTF-8
// to UTF-16 converter, and the levelled log every stub message goes through.
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"

// A levelled message prints only when its level is below this (5: errors and warnings).
extern "C" int32_t stub_log_threshold;

// Hands a NUL-terminated UTF-16 string to ConOut.OutputString; the status is ignored.
void stub_write_wide(const efi_char16 *text);
// Writes UTF-8 text converted to UTF-16, "\n" as CR LF, in chunks of at most 127 units.
void stub_write_utf8(const char *text);
// Formats and prints one message. A leading "\x01" and a digit give its level (printed with the
// "EFI stub: " prefix when below the threshold); "\x01c" marks a continuation. Returns 0 when
// the level suppressed it, -1 when it was cut to 255 bytes, else its length.
int stub_log(const char *fmt, ...);
