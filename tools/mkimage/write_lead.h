// Measures how far an LZMA-alone stream's decoded output runs ahead of the input consumed, so
// the image can leave exactly enough room for decompressing in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkimage {

struct lead_result {
    uint64_t write_lead = 0;  // max over the stream of (bytes written - bytes read), with slack
    uint64_t output_len = 0;  // bytes the stream decodes to
    std::string error;
};

// Feeds the stream to a decoder in small steps and records, for every step, the output written
// by its end against the input read before it began. The step size bounds the decoder's
// look-ahead, so the in-image decoder (which reads a byte just before it needs it) never writes
// further ahead than the result.
lead_result measure_write_lead(const uint8_t* stream, size_t len);

}  // namespace mkimage
