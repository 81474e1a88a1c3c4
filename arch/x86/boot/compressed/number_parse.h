// Number parsing of the boot image: unsigned, signed and a strict whole-string variant.
//
// Digits are 0-9, a-f and A-F; a digit counts only below the base, so bases 2 to 16 work.
// Base 0 picks the base from the text: "0x"/"0X" followed by a hexadecimal digit is base 16,
// a leading "0" base 8 (that "0" is itself a digit), else base 10. Base 16 skips a "0x"/"0X"
// prefix whether or not a digit follows.
//
// Shared with the 16-bit setup: no 64-bit division (it would need a run-time library there).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Error numbers of parse_unsigned_strict.
inline constexpr int PARSE_ERANGE = -34;
inline constexpr int PARSE_EINVAL = -22;

extern "C" {

// Digits while valid for the base; wraps modulo 2^64 without a check. *end (when end is not
// null) receives the first byte not consumed. No blanks and no sign; no digit gives 0.
uint64_t parse_unsigned(const char *s, char **end, unsigned base);

// "-" followed by an unsigned number gives its negation; otherwise parse_unsigned.
int64_t parse_signed(const char *s, char **end, unsigned base);

// The whole string must be one number, optionally after one "+" and before one "\n".
// 0 and *result set on success; PARSE_ERANGE when the value does not fit in 64 bits (whatever
// follows); PARSE_EINVAL when there is no digit or anything else follows. *result is left
// alone on failure.
int parse_unsigned_strict(const char *s, unsigned base, uint64_t *result);
// A second entry point with the same behaviour.
int parse_unsigned_strict_alt(const char *s, unsigned base, uint64_t *result);

}  // extern "C"
