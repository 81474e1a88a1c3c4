// The setup's formatter with an arbitrary format and arguments.
//
// Input: the format up to a NUL, then the arguments in the order the format takes them:
// 4 bytes for a number, a width, a precision or a character; for a string one length byte and
// that many bytes. setup_vsprintf is unbounded by design (its formats are the setup's own),
// but no field is wider than SETUP_FIELD_MAX, whatever int the format or the arguments give:
// the target takes every width and precision and gives an output buffer of exactly the most
// the format can produce with fields so limited. setup_printf formats the same into its own
// stack buffer of SETUP_PRINT_BUFFER_SIZE bytes, which bounds what it prints: the screen must
// show the first SETUP_PRINT_BUFFER_SIZE - 1 characters of setup_vsprintf's text (up to a NUL
// a "%c" may store), "\n" as "\r\n". Any store past either buffer, any read past a string or
// past the arguments the format takes, is a fault the sanitizers report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arch/x86/boot/setup_console.h"
#include "tests/fuzz/common/fuzz_input.h"
#include "tests/setup/fake_bios.h"

namespace {

// The most one conversion adds beyond its width or precision: a sign, "0x", 32 binary digits.
constexpr size_t CONVERSION_EXTRA = 40;

struct walk {
    std::vector<uint64_t> slots;
    std::vector<std::unique_ptr<char[]>> strings;
    std::unique_ptr<int> count;  // where "%n" stores
    size_t bound = 1;            // the NUL
};

// Argument slots for fmt, with the setup's grammar, and the output bound.
walk arguments(const char* f, fuzz::input& in) {
    walk w;
    // The most a field can add: its value up to SETUP_FIELD_MAX.
    auto field = [&](bool star) {
        if (star) {
            int32_t v = in.take<int32_t>();
            w.slots.push_back(uint64_t(uint32_t(v)));
            // The most negative int has no positive counterpart: it asks for no padding.
            if (v == INT32_MIN) return 0;
            const int64_t magnitude = v < 0 ? -int64_t(v) : v;
            return int(magnitude < SETUP_FIELD_MAX ? magnitude : SETUP_FIELD_MAX);
        }
        int64_t v = 0;
        for (; *f >= '0' && *f <= '9'; f++)
            if (v <= SETUP_FIELD_MAX) v = v * 10 + (*f - '0');
        return int(v < SETUP_FIELD_MAX ? v : SETUP_FIELD_MAX);
    };
    for (; *f; ++f) {
        if (*f != '%') {
            w.bound++;
            continue;
        }
        ++f;
        while (*f && std::strchr("-+ #0", *f)) ++f;
        size_t width = 0, precision = 0;
        if (*f == '*') {
            ++f;
            width = size_t(field(true));
        } else {
            width = size_t(field(false));
        }
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                ++f;
                precision = size_t(field(true));
            } else {
                precision = size_t(field(false));
            }
        }
        if (*f == 'h' || *f == 'l' || *f == 'L') ++f;
        const size_t room = (width > precision ? width : precision) + CONVERSION_EXTRA;
        switch (*f) {
        case 's': {
            const uint8_t n = in.take<uint8_t>();
            std::vector<uint8_t> text = in.bytes(n);
            auto s = std::make_unique<char[]>(text.size() + 1);
            if (!text.empty()) std::memcpy(s.get(), text.data(), text.size());
            s[text.size()] = 0;
            w.slots.push_back(reinterpret_cast<uintptr_t>(s.get()));
            w.strings.push_back(std::move(s));
            w.bound += room + text.size();
            break;
        }
        case 'n':
            if (!w.count) w.count = std::make_unique<int>(0);
            w.slots.push_back(reinterpret_cast<uintptr_t>(w.count.get()));
            break;
        case 'c': case 'p': case 'o': case 'x': case 'X': case 'd': case 'i': case 'u':
            w.slots.push_back(in.take<uint32_t>());
            w.bound += room;
            break;
        case 0:
            w.bound += 2;
            --f;
            break;
        default:  // "%%" and unknown letters: the percent sign and the letter
            w.bound += 2;
            break;
        }
    }
    return w;
}

// setup_printf takes its values as a variadic call; formats that take more slots than this go
// through setup_vsprintf only.
constexpr size_t PRINT_SLOTS = 24;

template <size_t... I>
int print_with_slots(const char* fmt, const uint64_t* slot, std::index_sequence<I...>) {
    return setup_printf(fmt, slot[I]...);
}

// What setup_printf must have put on the screen, given setup_vsprintf's full text.
std::string expected_screen(const char* text, size_t length) {
    const size_t kept = length < SETUP_PRINT_BUFFER_SIZE - 1 ? length : SETUP_PRINT_BUFFER_SIZE - 1;
    std::string screen;
    for (size_t i = 0; i < kept && text[i]; i++) {
        if (text[i] == '\n') screen += '\r';
        screen += text[i];
    }
    return screen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    std::vector<uint8_t> format = in.until_nul();
    format.push_back(0);
    const char* fmt = reinterpret_cast<const char*>(format.data());
    walk w = arguments(fmt, in);

    fuzz::va_slots slots(w.slots);
    std::unique_ptr<char[]> buf(new char[w.bound]);
    const int n = slots.call([&](va_list ap) { return setup_vsprintf(buf.get(), fmt, ap); });
    if (n < 0 || size_t(n) >= w.bound || buf[n] != 0) abort();

    if (w.slots.size() <= PRINT_SLOTS) {
        uint64_t slot[PRINT_SLOTS] = {};
        std::copy(w.slots.begin(), w.slots.end(), slot);
        fake_bios_reset();
        setup_serial_base = 0;
        const int printed =
            print_with_slots(fmt, slot, std::make_index_sequence<PRINT_SLOTS>());
        const int kept = n < int(SETUP_PRINT_BUFFER_SIZE) - 1 ? n : int(SETUP_PRINT_BUFFER_SIZE) - 1;
        if (printed != kept || fake_bios.screen != expected_screen(buf.get(), size_t(n))) abort();
    }
    return 0;
}
