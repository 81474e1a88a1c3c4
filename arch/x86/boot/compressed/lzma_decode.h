// LZMA decoding of the payload: one stream in the 13-byte-header "LZMA-alone" form, decoded
// straight into the output region, which doubles as the dictionary (no window, no flushing).
// The only memory it takes besides the output is the probability array from the boot heap.
#pragma once
#include <cstdint>

// Receives a NUL-terminated message; may return (decoding then goes on to its -1) or halt.
using lzma_error_fn = void (*)(const char* message);

// Messages reported through the error callback.
inline constexpr const char LZMA_MSG_BAD_HEADER[] = "bad header";
inline constexpr const char LZMA_MSG_EOF[] = "unexpected EOF";
inline constexpr const char LZMA_MSG_CORRUPT[] = "LZMA data is corrupt";

inline constexpr unsigned LZMA_HEADER_SIZE = 13;
// Properties byte (pb * 5 + lp) * 9 + lc must stay below 9 * 5 * 5.
inline constexpr unsigned LZMA_PROPS_LIMIT = 225;
// Match, repeat, length and distance models; the literal models (768 per context) follow.
inline constexpr unsigned LZMA_BASE_PROBS = 1846;
inline constexpr unsigned LZMA_LITERAL_PROBS = 0x300;

// Number of 16-bit probabilities a stream with these lc and lp needs.
constexpr uint32_t lzma_prob_count(unsigned lc, unsigned lp) {
    return LZMA_BASE_PROBS + (LZMA_LITERAL_PROBS << (lc + lp));
}

// Decodes `input_len` bytes at `input` into `output`. The stream's end (its end marker, or the
// header's uncompressed size) ends decoding; `output_size` bounds the writes: a stream that would
// write past it is corrupt. Returns 0 on success and -1 on any failure; errors are reported only
// through `error`. Once input has run out, the result is -1 whatever follows.
int lzma_decode(const uint8_t* input, int64_t input_len, uint8_t* output, uint64_t output_size,
                lzma_error_fn error);

// Refill routine of a decoder whose input is one in-memory buffer: there is never more.
int64_t no_more_input(const uint8_t* buffer, int64_t size);
