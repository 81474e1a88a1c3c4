// Helpers shared by the fuzz targets: reading typed fields off the input, and a va_list over
// argument slots the target fills itself (so a format's arguments come from the input).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz {

// Reads fields from the front of the input; past its end every field reads as zero.
class input {
public:
    input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    template <typename T> T take() {
        T v{};
        const size_t n = left() < sizeof(T) ? left() : sizeof(T);
        std::memcpy(&v, p_, n);
        p_ += n;
        return v;
    }
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> bytes(size_t n) {
        if (n > left()) n = left();
        std::vector<uint8_t> out(p_, p_ + n);
        p_ += n;
        return out;
    }
    // The bytes up to the next NUL (which is consumed) or the end of the input.
    std::vector<uint8_t> until_nul() {
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p_, 0, left()));
        std::vector<uint8_t> out(p_, nul ? nul : end_);
        p_ = nul ? nul + 1 : end_;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(left()); }
    size_t left() const { return size_t(end_ - p_); }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Argument slots for a variadic callee: on x86-64 every integer and pointer argument past the
// registers takes one 8-byte slot of the stack area, which is where a va_list whose register
// area is used up reads them from. The slots live in an exact-size heap block, so a callee
// that reads one argument more than the format asks for is caught by the address sanitizer.
class va_slots {
public:
    explicit va_slots(const std::vector<uint64_t>& slots) : slots_(new uint64_t[slots.size()]) {
        if (!slots.empty()) std::memcpy(slots_, slots.data(), slots.size() * sizeof(uint64_t));
    }
    ~va_slots() { delete[] slots_; }
    va_slots(const va_slots&) = delete;
    va_slots& operator=(const va_slots&) = delete;

    // Calls fn(va_list) with a list positioned at the first slot.
    template <typename Fn> auto call(Fn fn) {
        struct raw_va_list {
            unsigned gp_offset;
            unsigned fp_offset;
            void* overflow_arg_area;
            void* reg_save_area;
        };
        static_assert(sizeof(va_list) == sizeof(raw_va_list));
        va_list ap;
        auto* raw = reinterpret_cast<raw_va_list*>(&ap[0]);
        raw->gp_offset = 48;   // all six integer registers taken
        raw->fp_offset = 304;  // all eight vector registers taken
        raw->overflow_arg_area = slots_;
        raw->reg_save_area = nullptr;
        return fn(ap);
    }

private:
    uint64_t* slots_;
};

}  // namespace fuzz
