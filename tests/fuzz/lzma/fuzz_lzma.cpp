// Fuzz target for the LZMA decoder: any input is decoded into an output region of a size taken
// from the input's first byte. The sanitizers catch any read outside the input or write outside
// the output; the checks below catch a success after input ran out and a heap left in use.
//   scripts/fuzz.sh run lzma [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/lzma_decode.h"
#include "tests/lzma/boot_heap_reset.h"

static bool g_eof_reported;

static void on_error(const char* msg) {
    if (msg == LZMA_MSG_EOF) g_eof_reported = true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Output sizes from 0 to 64 KiB, so that the output bound is hit often.
    const size_t out_size = size_t(data[0]) * 257;
    data++, size--;

    reset_boot_heap();
    g_eof_reported = false;

    // Exact-size copies, so that the address sanitizer sees the input's and output's ends.
    std::vector<uint8_t> in(data, data + size);
    std::vector<uint8_t> out(out_size);
    const int rc = lzma_decode(in.data(), int64_t(in.size()), out.data(), out.size(), on_error);
    if (rc != 0 && rc != -1) abort();
    if (g_eof_reported && rc == 0) abort();  // a truncated stream never succeeds
    if (heap_live_count != 0) abort();       // the probability array is always released
    return 0;
}
