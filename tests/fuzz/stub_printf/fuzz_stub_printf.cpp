// The stub's bounded formatter with an arbitrary format, arguments and buffer size.
//
// Input: 2 bytes buffer size (little-endian, at most 4096), the format up to a NUL, then the
// arguments in the order the format takes them: 8 bytes for a number, a width, a precision or
// a character; for a string one length byte (0xff: a null pointer) and that many bytes (UTF-16
// units for "%ls", two bytes each). The target walks the format with the formatter's own
// grammar to know each argument's type, so every string argument is a real NUL-terminated
// buffer. Widths and precisions are any int, as digits or arguments. The output buffer and the
// strings are exact-size heap blocks, and the result must be the full length the text would
// have (at most the largest int), with the buffer holding its first size-1 bytes and a NUL
// (compared with a second run into a buffer with room for all of it, or for its first 64 KiB
// when fields make it longer).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/fuzz/common/fuzz_input.h"

extern "C" int boot_vsnprintf(char* buf, size_t size, const char* fmt, va_list args);

namespace {

// The second run's buffer holds at most this much of a text that fields as wide as the
// largest int make gigabytes long.
constexpr size_t WHOLE_MAX = 64 * 1024;

struct string_arg {
    std::unique_ptr<uint8_t[]> bytes;
};

// Argument slots for fmt, taken from in; strings are kept alive in `strings`.
std::vector<uint64_t> arguments(const char* f, fuzz::input& in, std::vector<string_arg>& strings) {
    std::vector<uint64_t> slots;
    auto string_slot = [&](bool wide) {
        const uint8_t n = in.take<uint8_t>();
        if (n == 0xff) return slots.push_back(0);
        const size_t unit = wide ? 2 : 1;
        std::vector<uint8_t> text = in.bytes(n * unit);
        text.resize(n * unit);
        string_arg s{std::make_unique<uint8_t[]>(text.size() + unit)};
        if (!text.empty()) std::memcpy(s.bytes.get(), text.data(), text.size());
        std::memset(s.bytes.get() + text.size(), 0, unit);
        slots.push_back(reinterpret_cast<uintptr_t>(s.bytes.get()));
        strings.push_back(std::move(s));
    };
    auto width = [&] {
        if (*f == '*') {
            f++;
            slots.push_back(in.take<uint64_t>());
            return;
        }
        while (*f >= '0' && *f <= '9') f++;
    };
    while (*f) {
        if (*f++ != '%') continue;
        if (*f == '%') {
            f++;
            continue;
        }
        while (*f && std::strchr("-+ #0", *f)) f++;
        width();
        if (*f == '.') {
            f++;
            width();
        }
        bool wide = false;
        if (*f == 'h' || *f == 'l') {
            const char q = *f++;
            if (*f == q)
                f++;
            else
                wide = q == 'l';
        }
        const char conv = *f;
        if (conv && std::strchr("dioxXpuc", conv))
            slots.push_back(in.take<uint64_t>());
        else if (conv == 's')
            string_slot(wide);
        else
            break;  // the formatter stops at an unknown conversion
        f++;
    }
    return slots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const size_t buf_size = in.take<uint16_t>() % 4097;
    std::vector<uint8_t> format = in.until_nul();
    format.push_back(0);
    const char* fmt = reinterpret_cast<const char*>(format.data());

    std::vector<string_arg> strings;
    fuzz::va_slots slots(arguments(fmt, in, strings));
    std::unique_ptr<char[]> buf(new char[buf_size]);
    std::memset(buf.get(), 0x7f, buf_size);
    const int n = slots.call([&](va_list ap) { return boot_vsnprintf(buf.get(), buf_size, fmt, ap); });
    if (n < 0) abort();
    // Formatted again with room for all of it (or its first WHOLE_MAX bytes): the same length,
    // and the bounded run stored exactly its first bytes and a NUL.
    const size_t whole_len = size_t(n) < WHOLE_MAX ? size_t(n) : WHOLE_MAX;
    std::unique_ptr<char[]> whole(new char[whole_len + 1]);
    const int m = slots.call([&](va_list ap) { return boot_vsnprintf(whole.get(), whole_len + 1, fmt, ap); });
    if (m != n || whole[whole_len] != 0) {
        std::fprintf(stderr, "bounded run gave %d, unbounded run %d\n", n, m);
        abort();
    }
    if (buf_size == 0) return 0;
    const size_t stored = size_t(n) < buf_size - 1 ? size_t(n) : buf_size - 1;
    // A character that UTF-16 input makes several bytes long is stored whole or not at all, so
    // the bounded text may end up to three bytes early, where such a character begins.
    size_t same = 0;
    while (same < stored && buf[same] == whole[same]) same++;
    const bool cut_character = same < stored && buf[same] == 0 && stored - same < 4 &&
                               uint8_t(whole[same]) >= 0xc0;
    if ((same < stored && !cut_character) || buf[stored] != 0) {
        std::fprintf(stderr, "the bounded run stored other text than the first %zu bytes\n", stored);
        abort();
    }
    return 0;
}
