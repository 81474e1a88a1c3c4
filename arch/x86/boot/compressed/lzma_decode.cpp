// LZMA decoder for the payload. The range coder's bit step is the hot path: the decoder keeps
// range, code and the read pointer in locals, decodes the single decision bits of a symbol inline
// with a branch and the bits of bit trees (literals, lengths, distance slots) without one, and
// checks the input's end once per symbol instead of once per byte (see input_window).
#include "arch/x86/boot/compressed/lzma_decode.h"

#include "arch/x86/boot/compressed/heap.h"

namespace {

constexpr uint32_t kTopValue = 1u << 24;
constexpr unsigned kModelBits = 11;
constexpr uint16_t kModelTotal = 1u << kModelBits;  // probabilities start at half of it
constexpr unsigned kMoveBits = 5;
constexpr int64_t kRefillChunk = 0x10000;

constexpr unsigned kStates = 12;
constexpr unsigned kLiteralStates = 7;  // states below this one follow a literal
constexpr unsigned kPosBitsMax = 4;
constexpr unsigned kLenToPosStates = 4;
constexpr unsigned kPosSlotBits = 6;
constexpr unsigned kAlignBits = 4;
constexpr unsigned kStartPosModel = 4;
constexpr unsigned kEndPosModel = 14;
constexpr unsigned kFullDistances = 1u << (kEndPosModel >> 1);
constexpr unsigned kMatchMinLen = 2;

// Length coder: choice, choice2, then low (3 bits), mid (3 bits) per position state, high (8 bits).
constexpr unsigned kLenChoice = 0;
constexpr unsigned kLenChoice2 = 1;
constexpr unsigned kLenLow = 2;
constexpr unsigned kLenMid = kLenLow + (1u << kPosBitsMax << 3);
constexpr unsigned kLenHigh = kLenMid + (1u << kPosBitsMax << 3);
constexpr unsigned kLenCoderSize = kLenHigh + 256;

// Probability model layout.
constexpr unsigned kIsMatch = 0;
constexpr unsigned kIsRep = kIsMatch + (kStates << kPosBitsMax);
constexpr unsigned kIsRepG0 = kIsRep + kStates;
constexpr unsigned kIsRepG1 = kIsRepG0 + kStates;
constexpr unsigned kIsRepG2 = kIsRepG1 + kStates;
constexpr unsigned kIsRep0Long = kIsRepG2 + kStates;
constexpr unsigned kPosSlot = kIsRep0Long + (kStates << kPosBitsMax);
constexpr unsigned kSpecPos = kPosSlot + (kLenToPosStates << kPosSlotBits);
constexpr unsigned kAlign = kSpecPos + kFullDistances - kEndPosModel;
constexpr unsigned kLenCoder = kAlign + (1u << kAlignBits);
constexpr unsigned kRepLenCoder = kLenCoder + kLenCoderSize;
constexpr unsigned kLiteral = kRepLenCoder + kLenCoderSize;
static_assert(kLiteral == LZMA_BASE_PROBS);

// The range coder's buffer bookkeeping for the header and the coder's first bytes, read through
// the refill routine; the main loop keeps range, code and the read pointer in rc_regs.
struct lzma_rc {
    int64_t (*fill)(const uint8_t*, int64_t);
    const uint8_t* buffer;
    const uint8_t* buffer_end;
    int64_t buffer_size;
    lzma_error_fn error;
    // Taken again after a failed refill; the input's first byte, or a zero of our own when the
    // input is empty so that nothing outside it is read.
    const uint8_t* rescan;
    bool failed;  // a refill has failed: every exit from here on returns -1
};

struct rc_regs {
    const uint8_t* ptr;
    uint32_t range;
    uint32_t code;
};

const uint8_t kZeroByte = 0;

[[gnu::noinline, gnu::cold]] const uint8_t* lzma_refill(lzma_rc* rc) {
    rc->buffer_size = rc->fill(rc->buffer, kRefillChunk);
    if (rc->buffer_size <= 0) {
        rc->failed = true;
        rc->error(LZMA_MSG_EOF);
        // Every further byte comes from the rescan byte and needs a refill of its own, so each
        // one reports again; the symbol in progress then ends with failure.
        rc->buffer_end = rc->rescan;
        return rc->rescan;
    }
    rc->buffer_end = rc->buffer + rc->buffer_size;
    return rc->buffer;
}

uint8_t rc_next_byte(lzma_rc* rc, rc_regs& r) {
    if (r.ptr >= rc->buffer_end) r.ptr = lzma_refill(rc);
    return *r.ptr++;
}

// The main loop reads input without a bound check per byte: no symbol needs more than
// kSymbolInputMax bytes (one per normalisation: at most 48, for a match with the longest
// distance), so a check per symbol that this many are left is enough. The input's last bytes are
// decoded from a copy followed by the bytes failed refills would give (the rescan byte again and
// again); a symbol that reads into those is where the input ran out.
constexpr int64_t kSymbolInputMax = 64;

struct input_window {
    const uint8_t* guard;  // a symbol may start at or below this address
    const uint8_t* data_end;  // end of the real bytes (in the tail copy once it is in use)
    bool in_tail;
    uint8_t tail[2 * kSymbolInputMax];
};

// Moves decoding to the tail copy for the input's last bytes.
[[gnu::noinline, gnu::cold]] const uint8_t* enter_tail(input_window* w, const lzma_rc* rc,
                                                       const uint8_t* ptr) {
    const int64_t left = rc->buffer_end - ptr;
    for (int64_t i = 0; i < int64_t(sizeof w->tail); i++)
        w->tail[i] = i < left ? ptr[i] : *rc->rescan;
    w->in_tail = true;
    w->data_end = w->tail + left;
    w->guard = w->data_end;
    return w->tail;
}

// Reports one "unexpected EOF" for every byte read beyond the input, as each would have needed a
// refill of its own; true when there was such a byte.
[[gnu::noinline, gnu::cold]] bool input_overrun(const input_window* w, lzma_rc* rc,
                                                const uint8_t* ptr) {
    if (!w->in_tail || ptr <= w->data_end)
        return false;
    for (const uint8_t* p = w->data_end; p < ptr; p++) rc->error(LZMA_MSG_EOF);
    rc->failed = true;
    return true;
}

[[gnu::always_inline]] inline void rc_normalize(rc_regs& r) {
    if (r.range < kTopValue) {
        r.range <<= 8;
        r.code = (r.code << 8) | *r.ptr++;
    }
}

// One decision bit with one probability; the main loop's single bits use this directly.
[[gnu::always_inline]] inline unsigned rc_bit(rc_regs& r, uint16_t* prob) {
    rc_normalize(r);
    const uint32_t bound = (r.range >> kModelBits) * *prob;
    if (r.code < bound) {
        r.range = bound;
        *prob = static_cast<uint16_t>(*prob + ((kModelTotal - *prob) >> kMoveBits));
        return 0;
    }
    r.range -= bound;
    r.code -= bound;
    *prob = static_cast<uint16_t>(*prob - (*prob >> kMoveBits));
    return 1;
}

// A bit of a bit tree: decodes and appends it to the symbol. Branch-free: the bit's value
// selects the new range, code and probability through masks, since bit-tree bits are close to
// random and a mispredicted branch costs more than the few extra instructions.
[[gnu::always_inline]] inline unsigned lzma_read_bit(rc_regs& r, uint16_t* prob,
                                                    uint32_t* symbol) {
    rc_normalize(r);
    const uint32_t p = *prob;
    const uint32_t bound = (r.range >> kModelBits) * p;
    const unsigned bit = r.code >= bound;
    const uint32_t mask = 0u - bit;
    r.code -= bound & mask;
    r.range = bound ^ ((bound ^ (r.range - bound)) & mask);
    // Bit 0: p + ((2048 - p) >> 5); bit 1: p - (p >> 5). Both are p - ((p - target) >> 5) with
    // an arithmetic shift, target 2048 - 31 for 0 and 0 for 1.
    const int32_t target = static_cast<int32_t>(~mask & (kModelTotal - (1u << kMoveBits) + 1));
    *prob = static_cast<uint16_t>(p - ((static_cast<int32_t>(p) - target) >> kMoveBits));
    *symbol = *symbol * 2 + bit;
    return bit;
}

[[gnu::always_inline]] inline uint32_t rc_bit_tree(rc_regs& r, uint16_t* probs,
                                                  unsigned bits) {
    uint32_t symbol = 1;
#pragma GCC unroll 8
    for (unsigned i = 0; i < bits; i++) lzma_read_bit(r, probs + symbol, &symbol);
    return symbol - (1u << bits);
}

// Bit tree read lowest bit first (distance footer bits).
[[gnu::always_inline]] inline uint32_t rc_reverse_tree(rc_regs& r, uint16_t* probs,
                                                      unsigned bits) {
    uint32_t index = 1, result = 0;
    for (unsigned i = 0; i < bits; i++) {
        const unsigned bit = lzma_read_bit(r, probs + index, &index);
        result |= bit << i;
    }
    return result;
}

// Bits with fixed probability one half.
[[gnu::always_inline]] inline uint32_t rc_direct_bits(rc_regs& r, unsigned bits) {
    uint32_t result = 0;
    do {
        rc_normalize(r);
        r.range >>= 1;
        // code >= range gives 1: subtract without a branch.
        r.code -= r.range;
        const uint32_t mask = 0u - (r.code >> 31);  // all ones when the subtraction wrapped
        r.code += r.range & mask;
        result = (result << 1) + (mask + 1);
    } while (--bits);
    return result;
}

// Match length minus kMatchMinLen (0..271).
[[gnu::always_inline]] inline uint32_t rc_length(rc_regs& r, uint16_t* coder,
                                                unsigned pos_state) {
    if (!rc_bit(r, coder + kLenChoice))
        return rc_bit_tree(r, coder + kLenLow + (pos_state << 3), 3);
    if (!rc_bit(r, coder + kLenChoice2))
        return 8 + rc_bit_tree(r, coder + kLenMid + (pos_state << 3), 3);
    // Long lengths are rare: their tree is walked in a loop rather than unrolled.
    uint32_t symbol = 1;
#pragma GCC unroll 1
    for (unsigned i = 0; i < 8; i++) lzma_read_bit(r, coder + kLenHigh + symbol, &symbol);
    return 16 + symbol - 0x100;
}

[[gnu::always_inline]] inline void copy8(uint8_t* dst, const uint8_t* src) {
    uint64_t chunk;
    __builtin_memcpy(&chunk, src, 8);
    __builtin_memcpy(dst, &chunk, 8);
}

[[gnu::always_inline]] inline void copy4(uint8_t* dst, const uint8_t* src) {
    uint32_t chunk;
    __builtin_memcpy(&chunk, src, 4);
    __builtin_memcpy(dst, &chunk, 4);
}

[[gnu::always_inline]] inline void copy2(uint8_t* dst, const uint8_t* src) {
    uint16_t chunk;
    __builtin_memcpy(&chunk, src, 2);
    __builtin_memcpy(dst, &chunk, 2);
}

// Copies `len` bytes from `dist + 1` bytes back, in 8-byte chunks where it can. Writes never go
// beyond out + len: on the boot-loader road unread input may follow closely behind the write
// position.
[[gnu::always_inline]] inline void copy_match(uint8_t* out, uint64_t dist, uint32_t len) {
    const uint8_t* src = out - dist - 1;
    if (len < 8) {
        if (dist + 1 >= len && len >= 2) {
            // The source ends before the destination starts: two overlapping moves, the
            // second ending exactly at out + len.
            if (len >= 4) {
                copy4(out, src);
                copy4(out + len - 4, src + len - 4);
            } else {
                copy2(out, src);
                copy2(out + len - 2, src + len - 2);
            }
            return;
        }
        for (uint32_t i = 0; i < len; i++) out[i] = src[i];
        return;
    }
    uint32_t done = 0;
    uint32_t tail_from = 0;  // where a final chunk may start
    if (dist + 1 < 8) {
        // A short period (runs of one byte, small repeating patterns): lay down the first
        // stretch bytewise, then copy from a whole number of periods back that is at least 8,
        // so that no chunk reads bytes it is about to write.
        static constexpr uint8_t kWholePeriods[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        const uint32_t wide = kWholePeriods[dist + 1];
        done = len < wide ? len : wide;
        for (uint32_t i = 0; i < done; i++) out[i] = src[i];
        src = out - wide;
        tail_from = wide;
    }
    for (; done + 8 <= len; done += 8) copy8(out + done, src + done);
    if (done == len)
        return;
    // The last few bytes: one chunk ending exactly at out + len, which rewrites a few bytes with
    // the values they already hold; its sources must lie in the part copied from `src`.
    if (len - 8 >= tail_from) {
        copy8(out + len - 8, src + len - 8);
    } else {
        for (; done < len; done++) out[done] = src[done];
    }
}

struct lzma_header {
    unsigned lc, lp, pb;
    uint32_t dict_size;
    uint64_t unpacked_size;
};

int decode_stream(lzma_rc* rc, rc_regs r, const lzma_header& h, uint16_t* probs, uint8_t* out,
                  uint64_t output_size) {
    const uint32_t pos_mask = (1u << h.pb) - 1;
    const uint32_t lit_pos_mask = (1u << h.lp) - 1;
    const unsigned lc = h.lc;
    const uint64_t unpacked = h.unpacked_size;
    // Writes stop at the first of the stream's own size and the output region's end.
    const uint64_t limit = unpacked < output_size ? unpacked : output_size;
    const uint64_t dict = h.dict_size;

    unsigned state = 0;
    uint32_t rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;  // distances minus one
    uint64_t pos = 0;
    uint32_t prev = 0;

    input_window w;
    w.in_tail = false;
    w.data_end = rc->buffer_end;
    if (rc->buffer_end - r.ptr >= kSymbolInputMax)
        w.guard = rc->buffer_end - kSymbolInputMax;
    else
        r.ptr = enter_tail(&w, rc, r.ptr);

    for (;;) {
        if (__builtin_expect(r.ptr > w.guard, 0)) {
            // Input ran out during the last symbol: stop there.
            if (input_overrun(&w, rc, r.ptr))
                return -1;
            r.ptr = enter_tail(&w, rc, r.ptr);
        }
        // The stream's own size ends it; the output region's end alone does not (an end
        // marker may still follow), so only the literal and match writes check it.
        if (__builtin_expect(pos >= limit, 0) && pos >= unpacked)
            return 0;
        const unsigned pos_state = static_cast<unsigned>(pos) & pos_mask;

        if (!rc_bit(r, probs + kIsMatch + (state << kPosBitsMax) + pos_state)) {
            // Literal.
            if (__builtin_expect(pos >= limit, 0))
                goto corrupt;
            uint16_t* lit = probs + kLiteral +
                            LZMA_LITERAL_PROBS * ((((static_cast<uint32_t>(pos) & lit_pos_mask)) << lc) +
                                                  (prev >> (8 - lc)));
            uint32_t symbol = 1;
            if (state < kLiteralStates) {
#pragma GCC unroll 8
                for (int i = 0; i < 8; i++) lzma_read_bit(r, lit + symbol, &symbol);
            } else {
                // Matched literal: the byte at rep0 steers the model until the first bit that
                // differs from it.
                uint32_t match_byte = out[pos - rep0 - 1];
                uint32_t offs = 0x100;
#pragma GCC unroll 8
                for (int i = 0; i < 8; i++) {
                    match_byte <<= 1;
                    const uint32_t bit = offs;
                    offs &= match_byte;
                    const uint32_t b = lzma_read_bit(r, lit + offs + bit + symbol, &symbol);
                    offs ^= bit & (b - 1);
                }
            }
            prev = symbol & 0xff;
            out[pos++] = static_cast<uint8_t>(prev);
            state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
            continue;
        }

        uint32_t len;
        if (!rc_bit(r, probs + kIsRep + state)) {
            // A new distance.
            len = rc_length(r, probs + kLenCoder, pos_state);
            state = state < kLiteralStates ? 7 : 10;
            const unsigned len_state = len < kLenToPosStates - 1 ? len : kLenToPosStates - 1;
            const uint32_t slot =
                rc_bit_tree(r, probs + kPosSlot + (len_state << kPosSlotBits), kPosSlotBits);
            uint32_t dist;
            if (slot < kStartPosModel) {
                dist = slot;
            } else {
                const unsigned direct = (slot >> 1) - 1;
                dist = (2 | (slot & 1)) << direct;
                if (slot < kEndPosModel) {
                    dist += rc_reverse_tree(r, probs + kSpecPos + dist - slot - 1, direct);
                } else {
                    dist += rc_direct_bits(r, direct - kAlignBits) << kAlignBits;
                    dist += rc_reverse_tree(r, probs + kAlign, kAlignBits);
                }
            }
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = dist;
            if (dist == 0xffffffffu)  // the end marker
                return input_overrun(&w, rc, r.ptr) ? -1 : 0;
            if (uint64_t{dist} + 1 > dict || uint64_t{dist} + 1 > pos)
                goto corrupt;
        } else {
            if (__builtin_expect(pos == 0, 0))
                goto corrupt;
            if (!rc_bit(r, probs + kIsRepG0 + state)) {
                if (!rc_bit(r, probs + kIsRep0Long + (state << kPosBitsMax) + pos_state)) {
                    // Short repeat: one byte from rep0.
                    state = state < kLiteralStates ? 9 : 11;
                    if (__builtin_expect(pos >= limit, 0))
                        goto corrupt;
                    prev = out[pos - rep0 - 1];
                    out[pos++] = static_cast<uint8_t>(prev);
                    continue;
                }
            } else {
                uint32_t dist;
                if (!rc_bit(r, probs + kIsRepG1 + state)) {
                    dist = rep1;
                } else {
                    if (!rc_bit(r, probs + kIsRepG2 + state)) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            len = rc_length(r, probs + kRepLenCoder, pos_state);
            state = state < kLiteralStates ? 8 : 11;
        }

        // Every repeat distance was checked against the bytes written when it was new, and the
        // write position only grows, so the source lies inside the output.
        len += kMatchMinLen;
        const uint64_t room = limit - pos;
        if (__builtin_expect(len > room, 0)) {
            copy_match(out + pos, rep0, static_cast<uint32_t>(room));
            pos += room;
            goto corrupt;
        }
        copy_match(out + pos, rep0, len);
        pos += len;
        prev = out[pos - 1];
    }

corrupt:
    // The input may have run out earlier in this symbol: those reports come first.
    input_overrun(&w, rc, r.ptr);
    rc->error(LZMA_MSG_CORRUPT);
    return -1;
}

}  // namespace

int64_t no_more_input(const uint8_t*, int64_t) { return -1; }

int lzma_decode(const uint8_t* input, int64_t input_len, uint8_t* output, uint64_t output_size,
                lzma_error_fn error) {
    lzma_rc rc{};
    rc.fill = no_more_input;
    rc.buffer = input;
    rc.buffer_size = input_len;
    rc.buffer_end = input_len > 0 ? input + input_len : input;
    rc.error = error;
    rc.rescan = input_len > 0 ? input : &kZeroByte;
    rc_regs r{input, 0xffffffffu, 0};

    uint8_t header[LZMA_HEADER_SIZE];
    for (uint8_t& b : header) b = rc_next_byte(&rc, r);

    if (header[0] >= LZMA_PROPS_LIMIT) {
        error(LZMA_MSG_BAD_HEADER);
        return -1;
    }
    lzma_header h;
    h.lc = header[0] % 9;
    h.lp = (header[0] / 9) % 5;
    h.pb = header[0] / 45;
    h.dict_size = 0;
    for (int i = 4; i >= 1; i--) h.dict_size = (h.dict_size << 8) | header[i];
    if (h.dict_size == 0)
        h.dict_size = 1;
    h.unpacked_size = 0;
    for (int i = 12; i >= 5; i--) h.unpacked_size = (h.unpacked_size << 8) | header[i];

    const uint32_t count = lzma_prob_count(h.lc, h.lp);
    uint16_t* probs = static_cast<uint16_t*>(heap_alloc(static_cast<int32_t>(count * 2)));
    if (!probs)
        return -1;
    for (uint32_t i = 0; i < count; i++) probs[i] = kModelTotal / 2;

    for (int i = 0; i < 5; i++) r.code = (r.code << 8) | rc_next_byte(&rc, r);

    // Input that ran out in the header or the coder's first bytes ends decoding here.
    int result = rc.failed ? -1 : decode_stream(&rc, r, h, probs, output, output_size);
    heap_free(probs);
    if (rc.failed)
        result = -1;
    return result;
}
