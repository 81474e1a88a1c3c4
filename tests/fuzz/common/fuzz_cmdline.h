// What the two command-line targets (the decompressor's and the setup's) share: the input's
// header, the command line placed in simulated physical memory with the bytes just before it
// and just past its 64 KiB scan window poisoned (so that the address sanitizer reports a scan
// that leaves it; simulated memory is one big mapping the sanitizer otherwise knows nothing
// about), a UART whose registers read what the input says, and the check of a value lookup.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "arch/x86/boot/compressed/port_io.h"
#include "tests/fakes/sim_memory.h"
#include "tests/fuzz/common/fuzz_input.h"

namespace fuzz {

class placed_cmdline {
public:
    static constexpr uint64_t WINDOW = 0x10000;
    static constexpr uint64_t GUARD = 64;

    // The text at `base` (8-aligned, so the poisoned bytes before it are exactly the ones
    // before it). With `unterminated`, the rest of the window is filled with non-blank bytes, so
    // only the window's end stops a scan.
    placed_cmdline(uint64_t base, const std::vector<uint8_t>& text, bool unterminated)
        : base_(base), window_end_((base & ~uint64_t{15}) + WINDOW) {
        uint8_t* mem = sim_memory_base();
        std::memset(mem + base_, 0, window_end_ - base_);
        size_t len = text.size() < window_end_ - base_ ? text.size() : window_end_ - base_;
        if (len) std::memcpy(mem + base_, text.data(), len);
        if (unterminated) std::memset(mem + base_ + len, 'x', window_end_ - base_ - len);
        ASAN_POISON_MEMORY_REGION(mem + base_ - GUARD, GUARD);
        ASAN_POISON_MEMORY_REGION(mem + window_end_, GUARD);
    }
    ~placed_cmdline() {
        uint8_t* mem = sim_memory_base();
        ASAN_UNPOISON_MEMORY_REGION(mem + base_ - GUARD, GUARD);
        ASAN_UNPOISON_MEMORY_REGION(mem + window_end_, GUARD);
    }
    placed_cmdline(const placed_cmdline&) = delete;
    placed_cmdline& operator=(const placed_cmdline&) = delete;

private:
    uint64_t base_;
    uint64_t window_end_;
};

// The header both targets' inputs start with: 1 byte flags (bit 0: the command line starts
// 8 bytes into its 16-byte unit; bit 1: no NUL ends it, only its window does; higher bits are
// the target's), 1 byte value buffer size, the option name up to a NUL (at most 32 bytes),
// 1 byte of what the UART's registers read. The command line follows.
struct cmdline_input {
    static constexpr uint64_t CMDLINE_AT = 0x20000;

    uint8_t flags = 0;
    int value_size = 0;
    std::vector<uint8_t> name;  // NUL-terminated
    bool usable = true;

    explicit cmdline_input(input& in) {
        flags = in.take<uint8_t>();
        value_size = in.take<uint8_t>();
        name = in.until_nul();
        usable = name.size() <= 32;
        name.push_back(0);
        uart_reads() = in.take<uint8_t>();
        // The transmitter always reads empty, so console output never waits out its timeout.
        port_io_table = {[](uint16_t) { return uint8_t(uart_reads() | 0x20); },
                         [](uint8_t, uint16_t) {}, [](uint16_t, uint16_t) {}};
    }
    uint64_t address() const { return CMDLINE_AT + ((flags & 1) ? 8 : 0); }
    bool unterminated() const { return flags & 2; }
    const char* option() const { return reinterpret_cast<const char*>(name.data()); }

    // Looks the option up through `lookup` (a cmdline_value) into an exact-size buffer: the
    // value is stored cut to the buffer and NUL-terminated, and the length is never cut.
    template <typename Lookup> void check_value(Lookup lookup) const {
        std::unique_ptr<char[]> value(new char[value_size ? value_size : 1]);
        const int n = lookup(option(), value.get(), value_size);
        if (value_size == 0) return;
        const int stored = n < 0 ? 0 : n < value_size - 1 ? n : value_size - 1;
        if (strnlen(value.get(), size_t(value_size)) != size_t(stored)) abort();
    }

private:
    static uint8_t& uart_reads() {
        static uint8_t v;
        return v;
    }
};

}  // namespace fuzz
