// Stub console output and levelled log.
//
// Nothing here allocates: the message buffer (256 bytes) and the conversion buffer (128 units)
// are on the stack, so logging still works after a firmware allocation has failed.
#include "efistub/stub_log.h"

#include <stdarg.h>

#include "efistub/efi_call.h"
#include "efistub/vsnprintf.h"

int32_t stub_log_threshold = 5;

namespace {

constexpr int LOG_BUFFER_SIZE = 256;
constexpr int WIDE_BUFFER_UNITS = 128;
// A step appends at most two units (CR LF or a surrogate pair), so flushing at 126 pending
// units keeps a chunk at 127 units and its terminator.
constexpr int FLUSH_AT = 126;

int leading_ones(uint8_t b)
{
    int n = 0;
    while (n < 8 && (b & (0x80 >> n)))
        n++;
    return n;
}

// Decodes one well-formed UTF-8 sequence of n bytes at s (lead byte with n leading ones);
// returns the code point, or -1 when a continuation byte is bad (a NUL included), the value is
// beyond U+10FFFF or a surrogate, or the form is overlong.
int32_t decode_utf8(const uint8_t *s, int n)
{
    uint32_t cp = s[0] & (0x7fu >> n);
    for (int k = 1; k < n; k++) {
        if ((s[k] & 0xc0) != 0x80)
            return -1;
        cp = (cp << 6) | (s[k] & 0x3f);
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return -1;
    int minimal = (cp > 0x7f) + (cp > 0x7ff) + (cp > 0xffff);
    if (n - 1 != minimal)
        return -1;
    return int32_t(cp);
}

} // namespace

void stub_write_wide(const efi_char16 *text) { efi_output_string(text); }

void stub_write_utf8(const char *text)
{
    efi_char16 buf[WIDE_BUFFER_UNITS];
    int pending = 0;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    while (*s) {
        uint8_t b = *s;
        if (b == '\n')
            buf[pending++] = u'\r';
        int n = leading_ones(b);
        int32_t cp = -1;
        if (n >= 2 && n <= 4)
            cp = decode_utf8(s, n);
        if (n == 0) {
            buf[pending++] = b;
            s++;
        } else if (cp >= 0) {
            if (cp <= 0xffff) {
                buf[pending++] = efi_char16(cp);
            } else {
                buf[pending++] = efi_char16(0xd800 + ((cp - 0x10000) >> 10));
                buf[pending++] = efi_char16(0xdc00 + (cp & 0x3ff));
            }
            s += n;
        } else {
            // Not valid UTF-8: the byte stands for itself (U+0080-U+00FF).
            buf[pending++] = b;
            s++;
        }
        if (*s == 0 || pending >= FLUSH_AT) {
            buf[pending] = 0;
            stub_write_wide(buf);
            pending = 0;
        }
    }
}

int stub_log(const char *fmt, ...)
{
    int level = -1;
    if (fmt[0] == '\x01' && fmt[1] >= '0' && fmt[1] <= '7')
        level = fmt[1] - '0';
    if (level >= stub_log_threshold)
        return 0;
    if (level >= 0)
        stub_write_utf8("EFI stub: ");
    if (fmt[0] == '\x01' && ((fmt[1] >= '0' && fmt[1] <= '7') || fmt[1] == 'c'))
        fmt += 2;

    char buf[LOG_BUFFER_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);

    stub_write_utf8(buf);
    if (n > LOG_BUFFER_SIZE - 1) {
        stub_write_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}
