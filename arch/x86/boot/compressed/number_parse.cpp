// Number parsing of the boot image. Shared with the 16-bit setup, so the overflow test of the
// strict parser uses the compiler's checked multiply and add instead of a 64-bit division:
// "value * base + digit > 2^64 - 1" is the same test as "value > (2^64 - 1 - digit) / base".
#include "arch/x86/boot/compressed/number_parse.h"

namespace {

// Value of a digit character, or 16 (never below any base we serve) when it is none.
unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return 16;
}

bool is_hex_digit(char c)
{
    return digit_value(c) < 16;
}

bool has_hex_prefix(const char *s)
{
    return s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Picks the base and steps over a "0x" prefix where the rules say so.
const char *detect_base(const char *s, unsigned *base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            if ((s[1] == 'x' || s[1] == 'X') && is_hex_digit(s[2])) {
                *base = 16;
                return s + 2;
            }
            *base = 8;
            return s;
        }
        *base = 10;
        return s;
    }
    if (*base == 16 && has_hex_prefix(s))
        return s + 2;
    return s;
}

}  // namespace

extern "C" {

uint64_t parse_unsigned(const char *s, char **end, unsigned base)
{
    s = detect_base(s, &base);
    uint64_t value = 0;
    for (unsigned d; (d = digit_value(*s)) < base; s++)
        value = value * base + d;
    if (end)
        *end = const_cast<char *>(s);
    return value;
}

int64_t parse_signed(const char *s, char **end, unsigned base)
{
    if (*s == '-')
        return -static_cast<int64_t>(parse_unsigned(s + 1, end, base));
    return static_cast<int64_t>(parse_unsigned(s, end, base));
}

int parse_unsigned_strict(const char *s, unsigned base, uint64_t *result)
{
    if (*s == '+')
        s++;
    s = detect_base(s, &base);

    uint64_t value = 0;
    unsigned digits = 0;
    bool overflow = false;
    for (unsigned d; (d = digit_value(*s)) < base; s++, digits++) {
        uint64_t next;
        if (__builtin_mul_overflow(value, base, &next) || __builtin_add_overflow(next, d, &next))
            overflow = true;
        value = next;
    }
    if (overflow)
        return PARSE_ERANGE;
    if (digits == 0)
        return PARSE_EINVAL;
    if (*s == '\n')
        s++;
    if (*s != 0)
        return PARSE_EINVAL;
    *result = value;
    return 0;
}

int parse_unsigned_strict_alt(const char *s, unsigned base, uint64_t *result)
{
    return parse_unsigned_strict(s, base, result);
}

}  // extern "C"
