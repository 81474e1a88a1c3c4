// A small LZMA encoder for tests: it writes exactly the symbols a test asks for (literals,
// matches with a given distance and length, repeats, the end marker), so that streams the real
// compressor would never make (a repeat as the first symbol, a distance beyond the bytes
// written, a match that runs past the stream's size) can be fed to the decoder.
#pragma once
#include <cstdint>
#include <vector>

class test_lzma_encoder {
public:
    test_lzma_encoder(unsigned lc, unsigned lp, unsigned pb);

    void literal(uint8_t byte);
    // dist is the distance minus one (0 copies the previous byte), len 2..273.
    void match(uint32_t dist, uint32_t len);
    void rep0(uint32_t len);
    void short_rep();
    void end_marker();

    // The 13-byte header followed by the flushed range-coder output.
    std::vector<uint8_t> finish(uint32_t dict_size, uint64_t unpacked_size);

    // What a decoder that accepts every symbol would have written.
    const std::vector<uint8_t>& data() const { return data_; }

private:
    struct length_model {
        uint16_t choice = 1024, choice2 = 1024;
        uint16_t low[16][8], mid[16][8], high[256];
        length_model();
    };

    void bit(uint16_t& prob, unsigned b);
    void direct(uint32_t value, unsigned bits);
    void tree(uint16_t* probs, unsigned bits, uint32_t value);
    void reverse_tree(uint16_t* probs, unsigned bits, uint32_t value);
    void length(length_model& m, uint32_t len);
    void shift_low();
    void copy(uint32_t dist, uint32_t len);
    unsigned pos_state() const { return unsigned(data_.size()) & ((1u << pb_) - 1); }

    unsigned lc_, lp_, pb_;
    unsigned state_ = 0;
    uint32_t rep_[4] = {0, 0, 0, 0};
    std::vector<uint8_t> data_;

    uint16_t is_match_[12][16], is_rep_[12], is_rep_g0_[12], is_rep0_long_[12][16];
    uint16_t pos_slot_[4][64], spec_pos_[114], align_[16];
    length_model len_, rep_len_;
    std::vector<uint16_t> literal_;

    uint64_t low_ = 0;
    uint32_t range_ = 0xffffffff;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    std::vector<uint8_t> out_;
};
