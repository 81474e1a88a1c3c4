/*
 * Turns each requested symbol into range-coder decisions and, in step, keeps the bytes that symbol
 * stands for. Symbol methods pick adaptive probabilities from state_, the output position and
 * earlier bytes, then pass bits to bit() or direct(), which narrow range_ and let shift_low() move
 * settled bytes to out_. state_, rep_ and data_ change only after a symbol's bits are coded,
 * because a decoder picks its contexts before it knows the symbol. finish() flushes the coder, so
 * the symbols have to come before it.
 */
#include "tests/lzma/lzma_encoder.h"

#include <algorithm>

namespace {
// 1024 is half of the 2048 scale that bit() works on, so 0 and 1 start out equally likely.
template <typename T, size_t N>
void fill_half(T (&a)[N]) {
    std::fill(std::begin(a), std::end(a), T(1024));
}
template <typename T, size_t N, size_t M>
void fill_half(T (&a)[N][M]) {
    for (auto& row : a) fill_half(row);
}
}  // namespace

test_lzma_encoder::length_model::length_model() {
    fill_half(low);
    fill_half(mid);
    fill_half(high);
}

test_lzma_encoder::test_lzma_encoder(unsigned lc, unsigned lp, unsigned pb)
    : lc_(lc), lp_(lp), pb_(pb), literal_(size_t(0x300) << (lc + lp), 1024) {
    fill_half(is_match_);
    fill_half(is_rep_);
    fill_half(is_rep_g0_);
    fill_half(is_rep0_long_);
    fill_half(pos_slot_);
    fill_half(spec_pos_);
    fill_half(align_);
}

// A top byte of 0xff is only counted in cache_size_, since a later carry could still change it.
// Once the carry is settled, the cached byte and the waiting 0xff bytes go out with it added: 0x12
// and two waiting bytes become 0x13 0x00 0x00.
void test_lzma_encoder::shift_low() {
    if (uint32_t(low_) < 0xff000000u || (low_ >> 32) != 0) {
        const uint8_t carry = uint8_t(low_ >> 32);
        uint8_t temp = cache_;
        do {
            out_.push_back(uint8_t(temp + carry));
            temp = 0xff;
        } while (--cache_size_ != 0);
        cache_ = uint8_t(low_ >> 24);
    }
    cache_size_++;
    low_ = (low_ & 0x00ffffff) << 8;
}

// prob is the chance of a 0 in 2048ths. A 0 keeps the lower part of the range, a 1 the rest; from
// 1024 the probability moves to 1056 or 992.
void test_lzma_encoder::bit(uint16_t& prob, unsigned b) {
    const uint32_t bound = (range_ >> 11) * prob;
    if (!b) {
        range_ = bound;
        prob = uint16_t(prob + ((2048 - prob) >> 5));
    } else {
        low_ += bound;
        range_ -= bound;
        prob = uint16_t(prob - (prob >> 5));
    }
    // Keeping range_ at 2^24 or more leaves bound enough precision for the next bit.
    while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
    }
}

void test_lzma_encoder::direct(uint32_t value, unsigned bits) {
    while (bits--) {
        range_ >>= 1;
        if ((value >> bits) & 1) low_ += range_;
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
}

// m is a leading one followed by the bits coded so far, so value 5 in 3 bits uses probs[1],
// probs[3] and probs[6].
void test_lzma_encoder::tree(uint16_t* probs, unsigned bits, uint32_t value) {
    uint32_t m = 1;
    while (bits--) {
        const unsigned b = (value >> bits) & 1;
        bit(probs[m], b);
        m = (m << 1) | b;
    }
}

// Lowest bit first: value 6 in 3 bits uses probs[1], probs[2] and probs[5].
void test_lzma_encoder::reverse_tree(uint16_t* probs, unsigned bits, uint32_t value) {
    uint32_t m = 1;
    for (unsigned i = 0; i < bits; i++) {
        const unsigned b = (value >> i) & 1;
        bit(probs[m], b);
        m = (m << 1) | b;
    }
}

// Lengths 2..9 use low, 10..17 mid and 18..273 high, where 273 becomes 255, the last value 8 bits
// hold.
void test_lzma_encoder::length(length_model& m, uint32_t len) {
    const uint32_t l = len - 2;
    if (l < 8) {
        bit(m.choice, 0);
        tree(m.low[pos_state()], 3, l);
    } else if (l < 16) {
        bit(m.choice, 1);
        bit(m.choice2, 0);
        tree(m.mid[pos_state()], 3, l - 8);
    } else {
        bit(m.choice, 1);
        bit(m.choice2, 1);
        tree(m.high, 8, l - 16);
    }
}

void test_lzma_encoder::literal(uint8_t byte) {
    bit(is_match_[state_][pos_state()], 0);
    const uint32_t prev = data_.empty() ? 0 : data_.back();
    // The low lp_ position bits sit above the top lc_ bits of the previous byte: with lc 3 and lp
    // 0, a previous 'a' (0x61) gives context 3.
    const uint32_t ctx = ((uint32_t(data_.size()) & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_));
    uint16_t* probs = &literal_[size_t(0x300) * ctx];
    if (state_ < 7) {
        tree(probs, 8, byte);
    } else {
        // After a copy, the byte at the last distance steers the choice of probabilities until the
        // first bit that differs from it; from there on the plain tree is used. rep_[0] must be
        // below data_.size() here.
        uint32_t match_byte = data_[data_.size() - rep_[0] - 1];
        uint32_t m = 1;
        bool same = true;
        for (int i = 7; i >= 0; i--) {
            const unsigned b = (byte >> i) & 1;
            const unsigned mb = (match_byte >> i) & 1;
            bit(probs[same ? ((1 + mb) << 8) + m : m], b);
            m = (m << 1) | b;
            same = same && b == mb;
        }
    }
    data_.push_back(byte);
    // Literals lead back to state 0 step by step: 7 after a match, then 4, 1 and 0.
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
}

void test_lzma_encoder::copy(uint32_t dist, uint32_t len) {
    // Only bytes that exist can be copied; a distance beyond them leaves data() short, which is
    // what a decoder that stops there has written anyway.
    for (uint32_t i = 0; i < len && dist < data_.size(); i++)
        data_.push_back(data_[data_.size() - dist - 1]);
}

void test_lzma_encoder::match(uint32_t dist, uint32_t len) {
    bit(is_match_[state_][pos_state()], 1);
    bit(is_rep_[state_], 0);
    length(len_, len);
    const uint32_t len_state = std::min(len - 2, 3u);
    uint32_t slot;
    if (dist < 4) {
        slot = dist;
    } else {
        // The slot holds the top bit's position and the bit below it. Distance 100 gives n = 6 and
        // slot 13, then footer 5, base 96 and a remainder of 4.
        const unsigned n = 31 - __builtin_clz(dist);
        slot = (n << 1) | ((dist >> (n - 1)) & 1);
    }
    tree(pos_slot_[len_state], 6, slot);
    if (slot >= 4) {
        const unsigned footer = (slot >> 1) - 1;
        const uint32_t base = (2 | (slot & 1)) << footer;
        const uint32_t reduced = dist - base;
        if (slot < 14) {
            reverse_tree(spec_pos_ + base - slot - 1, footer, reduced);
        } else {
            direct(reduced >> 4, footer - 4);
            reverse_tree(align_, 4, reduced & 15);
        }
    }
    rep_[3] = rep_[2];
    rep_[2] = rep_[1];
    rep_[1] = rep_[0];
    rep_[0] = dist;
    state_ = state_ < 7 ? 7 : 10;
    copy(dist, len);
}

void test_lzma_encoder::rep0(uint32_t len) {
    bit(is_match_[state_][pos_state()], 1);
    bit(is_rep_[state_], 1);
    bit(is_rep_g0_[state_], 0);
    bit(is_rep0_long_[state_][pos_state()], 1);
    length(rep_len_, len);
    state_ = state_ < 7 ? 8 : 11;
    copy(rep_[0], len);
}

void test_lzma_encoder::short_rep() {
    bit(is_match_[state_][pos_state()], 1);
    bit(is_rep_[state_], 1);
    bit(is_rep_g0_[state_], 0);
    bit(is_rep0_long_[state_][pos_state()], 0);
    state_ = state_ < 7 ? 9 : 11;
    copy(rep_[0], 1);
}

// This distance lands in slot 63 and is never below data_.size(), so copy() adds nothing.
void test_lzma_encoder::end_marker() { match(0xffffffffu, 2); }

std::vector<uint8_t> test_lzma_encoder::finish(uint32_t dict_size, uint64_t unpacked_size) {
    // Five shifts push out the cached byte and all four bytes of low_.
    for (int i = 0; i < 5; i++) shift_low();
    std::vector<uint8_t> s;
    s.push_back(uint8_t((pb_ * 5 + lp_) * 9 + lc_));
    for (int i = 0; i < 4; i++) s.push_back(uint8_t(dict_size >> (8 * i)));
    for (int i = 0; i < 8; i++) s.push_back(uint8_t(unpacked_size >> (8 * i)));
    s.insert(s.end(), out_.begin(), out_.end());
    return s;
}
