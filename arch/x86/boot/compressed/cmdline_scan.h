// The two command-line scanners, written once over a byte reader so that the decompressor
// (a plain pointer) and the 16-bit setup (a segment it reaches through its own accessor) run
// the same walk.
//
// A reader is any callable `uint8_t read(uint32_t index)`; the scanners never call it with an
// index at or above `limit`, so the caller states how far the command line may be read.
// Whitespace is every byte 0x01-0x20 (bytes compare unsigned); a word is a maximal run of other
// non-NUL bytes. There is no quoting.
#pragma once

#include <stdint.h>

namespace cmdline_detail {

inline bool is_space(uint8_t c)
{
    return c >= 0x01 && c <= 0x20;
}

// Index just past the word that starts at i (the first whitespace or NUL, or the limit).
template <typename Reader>
uint32_t skip_word(Reader &read, uint32_t i, uint32_t limit)
{
    while (i < limit) {
        const uint8_t c = read(i);
        if (c == 0 || is_space(c))
            break;
        i++;
    }
    return i;
}

// True when the bytes of name stand at i; false also when they would reach the limit.
template <typename Reader>
bool name_at(Reader &read, uint32_t i, uint32_t limit, const char *name, uint32_t *after)
{
    for (; *name; name++, i++)
        if (i >= limit || read(i) != static_cast<uint8_t>(*name))
            return false;
    *after = i;
    return true;
}

// Moves i to the first byte of the next word at or after it; false when the command line ends
// (a NUL, or the limit) before another word starts.
template <typename Reader>
bool next_word(Reader &read, uint32_t *i, uint32_t limit)
{
    for (; *i < limit; ++*i) {
        const uint8_t c = read(*i);
        if (c == 0)
            return false;
        if (!is_space(c))
            return true;
    }
    return false;
}

}  // namespace cmdline_detail

// The value of the last word "name=value": its full length (0 for "name="), or -1 when no word
// matches. The value is copied to buf, cut to size - 1 bytes, and NUL-terminated when size > 0
// (an empty string when nothing matched); the length returned is never cut.
template <typename Reader>
int cmdline_scan_value(Reader read, uint32_t limit, const char *name, char *buf, int size)
{
    using namespace cmdline_detail;
    int result = -1;
    int stored = 0;
    for (uint32_t i = 0; next_word(read, &i, limit);) {
        uint32_t after = 0;  // set by name_at when it matches
        if (name_at(read, i, limit, name, &after) && after < limit && read(after) == '=') {
            result = 0;
            stored = 0;
            for (i = after + 1; i < limit; i++) {
                const uint8_t v = read(i);
                if (v == 0 || is_space(v))
                    break;
                result++;
                if (stored < size - 1)
                    buf[stored++] = static_cast<char>(v);
            }
        } else {
            i = skip_word(read, i, limit);
        }
    }
    if (size > 0)
        buf[stored] = 0;
    return result;
}

// The 1-based position of the first word equal to name, or 0 when there is none. An empty name
// never matches, and a word that runs into the limit is not ended, so it does not match either.
template <typename Reader>
int cmdline_scan_flag(Reader read, uint32_t limit, const char *name)
{
    using namespace cmdline_detail;
    if (*name == 0)
        return 0;
    for (uint32_t i = 0; next_word(read, &i, limit);) {
        uint32_t after = 0;  // set by name_at when it matches
        if (name_at(read, i, limit, name, &after) && after < limit) {
            const uint8_t end = read(after);
            if (end == 0 || is_space(end))
                return static_cast<int>(i + 1);
        }
        i = skip_word(read, i, limit);
    }
    return 0;
}
