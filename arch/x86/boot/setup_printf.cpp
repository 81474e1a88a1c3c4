// The setup's formatted print: a small vsprintf over 32-bit argument slots and the number
// conversion it shares with every numeric conversion. setup_vsprintf and setup_sprintf write
// into their caller's buffer without a bound; setup_printf stops at the end of its own.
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

// Where the text goes: the next byte to store, and the byte kept for the NUL. Stores stop
// there and what does not fit is dropped; a null end never matches, for the unbounded callers.
// A field is limited to SETUP_FIELD_MAX, but a sign or prefix comes on top of it and a format
// has many fields, so only the buffer itself can bound the text.
// File-scope and out-of-line stores keep the mend small: 16-bit code reaches a global in one
// instruction but an argument in several, and the setup must fit in its sectors. Nothing prints
// while a format is being formatted, so one cursor serves every call.
char* out_pos;
char* out_end;

__attribute__((noinline)) void put(char c)
{
    if (out_pos != out_end)
        *out_pos++ = c;
}

// n times c; nothing when n is 0 or less.
__attribute__((noinline)) void repeat(char c, int n)
{
    while (n-- > 0)
        put(c);
}

void put_number(uint32_t value, int base, int width, int precision, unsigned flags)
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

    if (!(flags & (zero_pad | left))) {
        repeat(' ', width);
        width = 0;
    }
    if (sign)
        put(sign);
    if (flags & alternate) {
        if (base == 8) {
            put('0');
        } else if (base == 16) {
            put('0');
            put(char('X' | case_bit));
        }
    }
    if (!(flags & left)) {
        repeat(pad, width);
        width = 0;
    }
    repeat('0', precision - count);
    while (count-- > 0)
        put(tmp[count]);
    repeat(' ', width);
}

// Formats into buf, storing at most up to end (null: no bound), then the NUL; returns the
// characters stored before it.
int format_text(char* buf, char* end, const char* fmt, va_list args)
{
    out_pos = buf;
    out_end = end;

    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            put(*fmt);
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
                repeat(' ', width - 1);
            put(char(va_arg(args, int)));
            if (flags & left)
                repeat(' ', width - 1);
            continue;
        case 's': {
            const char* s = va_arg(args, const char*);
            const int len = int(strnlen(s, precision < 0 ? size_t(-1) : size_t(precision)));
            if (!(flags & left))
                repeat(' ', width - len);
            for (int i = 0; i < len; ++i)
                put(s[i]);
            if (flags & left)
                repeat(' ', width - len);
            continue;
        }
        case 'p':
            if (width == -1) {
                width = 8;  // a 32-bit value in hexadecimal
                flags |= zero_pad;
            }
            put_number(va_arg(args, uint32_t), 16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int*) = int(out_pos - buf);
            continue;
        case '%':
            put('%');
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
            put('%');
            if (*fmt)
                put(*fmt);
            else
                --fmt;  // the format ends here; the loop's step finds the NUL again
            continue;
        }

        uint32_t value = va_arg(args, uint32_t);
        if (qualifier == 'h') {
            value = (flags & is_signed) ? uint32_t(int32_t(int16_t(value))) : (value & 0xffff);
        }
        put_number(value, base, width, precision, flags);
    }
    *out_pos = '\0';
    return int(out_pos - buf);
}

}  // namespace

char* format_number(char* dst, uint32_t value, int base, int width, int precision,
                    unsigned flags)
{
    out_pos = dst;
    out_end = nullptr;
    put_number(value, base, width, precision, flags);
    return out_pos;
}

int setup_vsprintf(char* buf, const char* fmt, va_list args)
{
    return format_text(buf, nullptr, fmt, args);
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
    const int n = format_text(buf, buf + sizeof buf - 1, fmt, args);
    va_end(args);
    setup_puts(buf);
    return n;
}
