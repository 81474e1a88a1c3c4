// The setup's formatted print: a small, unbounded vsprintf over 32-bit argument slots and the
// number conversion it shares with every numeric conversion.
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_console.h"

// setup_printf's buffer sits on a stack that may be only SETUP_STACK_SIZE deep, under the
// frames of the step that prints and over a BIOS call that uses the same stack.
static_assert(SETUP_PRINT_BUFFER_SIZE <= SETUP_STACK_SIZE / 4);

using namespace fmt_flag;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int clamp_field(int v) { return v < SETUP_FIELD_MAX ? v : SETUP_FIELD_MAX; }

// A field of decimal digits, at most SETUP_FIELD_MAX however many digits follow (once past
// the limit the value stops growing, so it never overflows).
int read_decimal(const char** s)
{
    int v = 0;
    while (is_digit(**s)) {
        const int d = *(*s)++ - '0';
        if (v <= SETUP_FIELD_MAX)
            v = v * 10 + d;
    }
    return clamp_field(v);
}

}  // namespace

char* format_number(char* dst, uint32_t value, int base, int width, int precision,
                    unsigned flags)
{
    static const char digits[] = "0123456789ABCDEF";
    // 32 binary digits would be the most; the setup uses bases 8, 10 and 16 (11 at most).
    char tmp[12];
    const char case_bit = (flags & lower) ? 0x20 : 0;

    if (flags & left)
        flags &= ~zero_pad;
    const char pad = (flags & zero_pad) ? '0' : ' ';

    char sign = 0;
    if (flags & is_signed) {
        if (int32_t(value) < 0) {
            sign = '-';
            value = 0u - value;
            width--;
        } else if (flags & plus) {
            sign = '+';
            width--;
        } else if (flags & space) {
            sign = ' ';
            width--;
        }
    }
    if (flags & alternate) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            width--;
    }

    int count = 0;
    if (value == 0) {
        tmp[count++] = '0';
    } else {
        while (value != 0) {
            tmp[count++] = char(digits[value % unsigned(base)] | case_bit);
            value /= unsigned(base);
        }
    }
    if (precision < count)
        precision = count;
    width -= precision;

    if (!(flags & (zero_pad | left)))
        while (width-- > 0)
            *dst++ = ' ';
    if (sign)
        *dst++ = sign;
    if (flags & alternate) {
        if (base == 8) {
            *dst++ = '0';
        } else if (base == 16) {
            *dst++ = '0';
            *dst++ = char('X' | case_bit);
        }
    }
    if (!(flags & left))
        while (width-- > 0)
            *dst++ = pad;
    while (count < precision--)
        *dst++ = '0';
    while (count-- > 0)
        *dst++ = tmp[count];
    while (width-- > 0)
        *dst++ = ' ';
    return dst;
}

int setup_vsprintf(char* buf, const char* fmt, va_list args)
{
    char* out = buf;

    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            *out++ = *fmt;
            continue;
        }

        unsigned flags = 0;
        for (;;) {
            ++fmt;
            if (*fmt == '-')
                flags |= left;
            else if (*fmt == '+')
                flags |= plus;
            else if (*fmt == ' ')
                flags |= space;
            else if (*fmt == '#')
                flags |= alternate;
            else if (*fmt == '0')
                flags |= zero_pad;
            else
                break;
        }

        int width = -1;
        if (is_digit(*fmt)) {
            width = read_decimal(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            width = va_arg(args, int);
            if (width < 0) {
                // The most negative int has no positive counterpart: it asks for no padding.
                width = width == INT32_MIN ? 0 : -width;
                flags |= left;
            }
            width = clamp_field(width);
        }

        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = read_decimal(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = clamp_field(va_arg(args, int));
            } else {
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
        }

        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L')
            qualifier = *fmt++;

        int base = 10;
        switch (*fmt) {
        case 'c':
            if (!(flags & left))
                while (--width > 0)
                    *out++ = ' ';
            *out++ = char(va_arg(args, int));
            while (--width > 0)
                *out++ = ' ';
            continue;
        case 's': {
            const char* s = va_arg(args, const char*);
            const int len = int(strnlen(s, precision < 0 ? size_t(-1) : size_t(precision)));
            if (!(flags & left))
                while (len < width--)
                    *out++ = ' ';
            for (int i = 0; i < len; ++i)
                *out++ = s[i];
            while (len < width--)
                *out++ = ' ';
            continue;
        }
        case 'p':
            if (width == -1) {
                width = 8;  // a 32-bit value in hexadecimal
                flags |= zero_pad;
            }
            out = format_number(out, va_arg(args, uint32_t), 16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int*) = int(out - buf);
            continue;
        case '%':
            *out++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= lower;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= is_signed;
            break;
        case 'u':
            break;
        default:
            *out++ = '%';
            if (*fmt)
                *out++ = *fmt;
            else
                --fmt;  // the format ends here; the loop's step finds the NUL again
            continue;
        }

        uint32_t value = va_arg(args, uint32_t);
        if (qualifier == 'h') {
            value = (flags & is_signed) ? uint32_t(int32_t(int16_t(value))) : (value & 0xffff);
        }
        out = format_number(out, value, base, width, precision, flags);
    }
    *out = '\0';
    return int(out - buf);
}

int setup_sprintf(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = setup_vsprintf(buf, fmt, args);
    va_end(args);
    return n;
}

int setup_printf(const char* fmt, ...)
{
    char buf[SETUP_PRINT_BUFFER_SIZE];
    va_list args;
    va_start(args, fmt);
    const int n = setup_vsprintf(buf, fmt, args);
    va_end(args);
    setup_puts(buf);
    return n;
}
