// Bounded formatted print.
//
// Every byte of output goes through one rule: stored when its position is below size, counted
// always. Decimal conversion uses no division instruction: the 64-bit value is split into
// 16-bit quarters and recombined in base 10000 with 32-bit multiplications only.
#include "efistub/vsnprintf.h"

#include <stdint.h>

#include "arch/x86/boot/compressed/boot_string.h"

namespace {

enum : unsigned {
    FLAG_LEFT = 0x01,  // "-"
    FLAG_PLUS = 0x02,  // "+"
    FLAG_SPACE = 0x04, // " "
    FLAG_ALT = 0x08,   // "#"
    FLAG_ZERO = 0x10,  // "0"
};

enum qualifier { QUAL_NONE, QUAL_H, QUAL_HH, QUAL_L, QUAL_LL };

// Strings without a precision are measured up to this many bytes.
constexpr int NO_PRECISION_LIMIT = 0x7fffffff;

const char upper_digits[] = "0123456789ABCDEF";

struct out_state {
    char *buf;
    size_t size;
    size_t pos;
    va_list ap;
};

inline void put(out_state &o, char c)
{
    if (o.pos < o.size)
        o.buf[o.pos] = c;
    o.pos++;
}

// n copies of c; none when n is not positive. Those past the buffer's end are only counted, so
// a field as wide as the largest int costs no time beyond the buffer.
void put_repeated(out_state &o, char c, int n)
{
    for (; n > 0 && o.pos < o.size; n--)
        o.buf[o.pos++] = c;
    if (n > 0)
        o.pos += size_t(n);
}

void put_spaces(out_state &o, int n) { put_repeated(o, ' ', n); }

// A run of decimal digits, or "*" and the next int argument; anything else reads as 0. A run
// of digits beyond the largest int stays at the largest int, never turning negative.
int read_width(const char **fmt, out_state &o)
{
    const char *f = *fmt;
    if (*f == '*') {
        *fmt = f + 1;
        return va_arg(o.ap, int);
    }
    uint32_t v = 0;
    while (*f >= '0' && *f <= '9') {
        uint32_t d = uint32_t(*f++ - '0');
        v = v <= (INT32_MAX - d) / 10 ? v * 10 + d : INT32_MAX;
    }
    *fmt = f;
    return int(v);
}

// Writes x (below 10000) as exactly four digits ending just before end. x / 10 is computed as
// x * 3277 >> 15, exact for every x below 10000.
char *put_4_digits(char *end, uint32_t x)
{
    for (int i = 0; i < 4; i++) {
        uint32_t q = (x * 0xccdu) >> 15;
        *--end = char('0' + (x - q * 10));
        x = q;
    }
    return end;
}

// Writes x mod 10000 as four digits ending before end and returns x / 10000, computed as
// x * 879609303 >> 43, exact for every x below 1,128,869,999.
uint32_t put_4_digits_divide(char *end, uint32_t x)
{
    uint32_t q = uint32_t((uint64_t(x) * 0x346dc5d7u) >> 43);
    put_4_digits(end, x - q * 10000);
    return q;
}

// Decimal digits of v (not 0) ending before end; returns the first digit's position.
// Base-10000 groups from the quarters: 2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296,
// 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656. The largest group sum stays below
// 1,125,520,956, inside the divide's exact range.
char *put_decimal(char *end, uint64_t v)
{
    uint32_t q0 = uint32_t(v) & 0xffff, q1 = uint32_t(v >> 16) & 0xffff;
    uint32_t q2 = uint32_t(v >> 32) & 0xffff, q3 = uint32_t(v >> 48);
    char *start = end - 20;
    uint32_t carry = put_4_digits_divide(end, q0 + 5536 * q1 + 7296 * q2 + 656 * q3);
    carry = put_4_digits_divide(end - 4, carry + 6 * q1 + 9496 * q2 + 7671 * q3);
    carry = put_4_digits_divide(end - 8, carry + 42 * q2 + 4749 * q3);
    carry = put_4_digits_divide(end - 12, carry + 281 * q3);
    put_4_digits(end - 16, carry);
    while (*start == '0')
        start++;
    return start;
}

void put_number(out_state &o, char conv, qualifier qual, unsigned flags, int width, int precision)
{
    uint64_t mag;
    char sign = 0;
    if (conv == 'd' || conv == 'i') {
        int64_t v;
        switch (qual) {
        case QUAL_L:
        case QUAL_LL: v = va_arg(o.ap, long long); break;
        case QUAL_H: v = int16_t(va_arg(o.ap, int)); break;
        case QUAL_HH: v = int8_t(va_arg(o.ap, int)); break;
        default: v = va_arg(o.ap, int); break;
        }
        if (v < 0) {
            mag = 0 - uint64_t(v);
            sign = '-';
        } else {
            mag = uint64_t(v);
            sign = (flags & FLAG_PLUS) ? '+' : (flags & FLAG_SPACE) ? ' ' : 0;
        }
        flags &= ~FLAG_ALT;
    } else if (conv == 'p') {
        mag = uint64_t(uintptr_t(va_arg(o.ap, void *)));
    } else {
        switch (qual) {
        case QUAL_L:
        case QUAL_LL: mag = va_arg(o.ap, unsigned long long); break;
        case QUAL_H: mag = uint16_t(va_arg(o.ap, unsigned)); break;
        case QUAL_HH: mag = uint8_t(va_arg(o.ap, unsigned)); break;
        default: mag = va_arg(o.ap, unsigned); break;
        }
        if (conv == 'u')
            flags &= ~FLAG_ALT;
    }

    // Digits, written backwards; 0 has none. The longest conversion is octal: 64 bits in 3-bit
    // digits take ceil(64 / 3) = 22 places (decimal needs 20, hexadecimal 16).
    char area[22];
    char *end = area + sizeof area;
    char *digits = end;
    if (mag != 0) {
        if (conv == 'd' || conv == 'i' || conv == 'u') {
            digits = put_decimal(end, mag);
        } else if (conv == 'o') {
            for (uint64_t v = mag; v; v >>= 3)
                *--digits = char('0' + (v & 7));
        } else {
            char lower = conv == 'X' ? 0 : 0x20;
            for (uint64_t v = mag; v; v >>= 4) {
                char d = upper_digits[v & 15];
                *--digits = d >= 'A' ? char(d | lower) : d;
            }
        }
    }
    int ndigits = int(end - digits);

    if (precision < 0)
        precision = conv == 'p' ? 16 : 1;
    int count = precision > ndigits ? precision : ndigits;

    const char *prefix = nullptr;
    if (flags & FLAG_ALT) {
        if (conv == 'o') {
            if (count == ndigits)
                count++;
        } else if (count >= 1) {
            prefix = conv == 'X' ? "0X" : "0x";
        }
    }
    // What the field leaves for digits and padding; the count may be anything up to the
    // largest int (its precision), so the padding is found by comparing, not subtracting.
    int room = width - (sign ? 1 : 0) - (prefix ? 2 : 0);
    if ((flags & FLAG_ZERO) && room > count)
        count = room;

    int pad = room > count ? room - count : 0;
    if (!(flags & FLAG_LEFT))
        put_spaces(o, pad);
    if (sign)
        put(o, sign);
    if (prefix) {
        put(o, prefix[0]);
        put(o, prefix[1]);
    }
    put_repeated(o, '0', count - ndigits);
    for (char *d = digits; d < end; d++)
        put(o, *d);
    if (flags & FLAG_LEFT)
        put_spaces(o, pad);
}

// ---- UTF-16 input ----

inline bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
inline bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }
inline bool is_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdfff; }

// Next character of s at *i as a code point (lone surrogates as U+FFFD); advances *i.
uint32_t next_char16(const char16_t *s, int *i)
{
    uint32_t u = s[*i];
    (*i)++;
    if (is_high_surrogate(u) && is_low_surrogate(s[*i])) {
        uint32_t low = s[*i];
        (*i)++;
        return 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
    }
    return is_surrogate(u) ? 0xfffd : u;
}

inline int utf8_length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// One character as UTF-8. A multi-byte sequence is stored only when its last byte stays below
// the terminator's position, so the buffer never ends inside a sequence; otherwise a NUL takes
// its first position.
void put_utf8(out_state &o, uint32_t cp)
{
    int n = utf8_length(cp);
    if (n == 1) {
        put(o, char(cp));
        return;
    }
    if (o.size != 0 && o.pos + n < o.size) {
        static const uint8_t lead[5] = {0, 0, 0xc0, 0xe0, 0xf0};
        o.buf[o.pos] = char(lead[n] | (cp >> (6 * (n - 1))));
        for (int k = 1; k < n; k++)
            o.buf[o.pos + k] = char(0x80 | ((cp >> (6 * (n - 1 - k))) & 0x3f));
    } else if (o.pos < o.size) {
        o.buf[o.pos] = 0;
    }
    o.pos += n;
}

// Bytes of UTF-8 for the units of s up to a zero unit or the byte limit; *units gets how many
// units that is. No unit is read once the limit is reached, and the unit after a high surrogate
// only when a pair could still fit (4 bytes left): with exactly 3 left, measuring stops at the
// high surrogate. So a string without terminator is never read past its precision.
int measure_utf16(const char16_t *s, int limit, int *units)
{
    int bytes = 0, i = 0;
    while (bytes < limit) {
        uint32_t u = s[i];
        if (u == 0)
            break;
        int n, take = 1;
        if (u < 0x80) {
            n = 1;
        } else if (u < 0x800) {
            n = 2;
        } else if (is_high_surrogate(u)) {
            if (limit - bytes < 4)
                break;
            if (is_low_surrogate(s[i + 1])) {
                n = 4;
                take = 2;
            } else {
                n = 3;
            }
        } else {
            n = 3;
        }
        if (n > limit - bytes)
            break;
        bytes += n;
        i += take;
    }
    *units = i;
    return bytes;
}

void put_padded_bytes(out_state &o, const char *s, int len, unsigned flags, int width)
{
    if (!(flags & FLAG_LEFT))
        put_spaces(o, width - len);
    for (int i = 0; i < len; i++)
        put(o, s[i]);
    if (flags & FLAG_LEFT)
        put_spaces(o, width - len);
}

const char null_text[] = "(null)";

void put_string(out_state &o, bool wide, unsigned flags, int width, int precision)
{
    const void *arg = va_arg(o.ap, const void *);
    int limit = precision < 0 ? NO_PRECISION_LIMIT : precision;
    if (!arg) {
        put_padded_bytes(o, null_text, limit >= 6 ? 6 : 0, flags, width);
        return;
    }
    if (!wide) {
        const char *s = static_cast<const char *>(arg);
        put_padded_bytes(o, s, int(strnlen(s, size_t(limit))), flags, width);
        return;
    }
    const char16_t *s = static_cast<const char16_t *>(arg);
    int units;
    int len = measure_utf16(s, limit, &units);
    if (!(flags & FLAG_LEFT))
        put_spaces(o, width - len);
    for (int i = 0; i < units;)
        put_utf8(o, next_char16(s, &i));
    if (flags & FLAG_LEFT)
        put_spaces(o, width - len);
}

void put_char(out_state &o, bool wide, unsigned flags, int width)
{
    int arg = va_arg(o.ap, int);
    if (!wide) {
        char c = char(arg);
        put_padded_bytes(o, &c, 1, flags, width);
        return;
    }
    uint32_t u = uint16_t(arg);
    uint32_t cp = is_surrogate(u) ? 0xfffd : u;
    int len = u == 0 ? 0 : utf8_length(cp);
    if (!(flags & FLAG_LEFT))
        put_spaces(o, width - len);
    if (u != 0)
        put_utf8(o, cp);
    if (flags & FLAG_LEFT)
        put_spaces(o, width - len);
}

} // namespace

extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    out_state o{buf, size, 0, {}};
    va_copy(o.ap, args);

    for (;;) {
        char c = *fmt++;
        if (c == 0)
            break;
        if (c != '%') {
            put(o, c);
            continue;
        }
        if (*fmt == '%') {
            put(o, '%');
            fmt++;
            continue;
        }

        unsigned flags = 0;
        for (;; fmt++) {
            if (*fmt == '-')
                flags |= FLAG_LEFT;
            else if (*fmt == '+')
                flags |= FLAG_PLUS;
            else if (*fmt == ' ')
                flags |= FLAG_SPACE;
            else if (*fmt == '#')
                flags |= FLAG_ALT;
            else if (*fmt == '0')
                flags |= FLAG_ZERO;
            else
                break;
        }

        int width = read_width(&fmt, o);
        if (width < 0) {
            flags |= FLAG_LEFT;
            // The most negative int has no positive counterpart: it asks for no padding.
            width = width == INT32_MIN ? 0 : -width;
        }
        if (flags & FLAG_LEFT)
            flags &= ~FLAG_ZERO;

        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            precision = read_width(&fmt, o);
            if (precision < 0)
                precision = -1;
            else
                flags &= ~FLAG_ZERO;
        }

        qualifier qual = QUAL_NONE;
        if (*fmt == 'h' || *fmt == 'l') {
            char q = *fmt++;
            if (*fmt == q) {
                fmt++;
                qual = q == 'h' ? QUAL_HH : QUAL_LL;
            } else {
                qual = q == 'h' ? QUAL_H : QUAL_L;
            }
        }

        char conv = *fmt;
        switch (conv) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'p':
            put_number(o, conv, qual, flags, width, precision);
            break;
        case 's':
            put_string(o, qual == QUAL_L, flags, width, precision);
            break;
        case 'c':
            put_char(o, qual == QUAL_L, flags, width);
            break;
        default:
            // Unsupported letter, or the format ended inside a conversion.
            goto finish;
        }
        fmt++;
    }

finish:
    va_end(o.ap);
    if (size != 0)
        buf[o.pos < size - 1 ? o.pos : size - 1] = 0;
    // Fields as wide as the largest int add up past what the result can say: it stays at the
    // largest int, which still tells the caller of any smaller buffer that the output was cut.
    return o.pos < size_t(INT32_MAX) ? int(o.pos) : INT32_MAX;
}

extern "C" int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
