#include "tools/mkimage/write_lead.h"

#include <lzma.h>

namespace mkimage {
namespace {
// Input bytes given to the decoder per step. A larger step only makes the bound looser; the
// range coder looks at most 5 bytes ahead, so 64 bytes cover it with room to spare.
constexpr size_t STEP = 64;
// Output is discarded as it comes; only the count matters.
constexpr size_t OUT_CHUNK = 1 << 20;
}  // namespace

lead_result measure_write_lead(const uint8_t* stream, size_t len) {
    lead_result r;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) {
        r.error = "cannot start the LZMA decoder";
        return r;
    }
    std::vector<uint8_t> out(OUT_CHUNK);
    size_t pos = 0;
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        const size_t read_before = pos;
        const size_t step = len - pos < STEP ? len - pos : STEP;
        s.next_in = stream + pos;
        s.avail_in = step;
        // Drain every byte the step can produce before the next step.
        do {
            s.next_out = out.data();
            s.avail_out = out.size();
            ret = lzma_code(&s, step == 0 ? LZMA_FINISH : LZMA_RUN);
        } while (ret == LZMA_OK && s.avail_out == 0);
        pos += step - s.avail_in;
        if (s.total_out > read_before && s.total_out - read_before > r.write_lead)
            r.write_lead = s.total_out - read_before;
        if (ret == LZMA_OK && step == 0) {
            ret = LZMA_DATA_ERROR;  // input ended before the end marker
            break;
        }
    }
    r.output_len = s.total_out;
    lzma_end(&s);
    if (ret != LZMA_STREAM_END) r.error = "payload is not a complete LZMA-alone stream";
    // A STEP bytes' look-ahead was charged to every step already; keep the same again for the
    // decoder's own read-ahead inside a step.
    r.write_lead += STEP;
    return r;
}

}  // namespace mkimage
