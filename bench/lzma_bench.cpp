// Decodes one large LZMA-alone stream (kernel-like content: machine code from the host's
// executables, the payload's own settings lc 3, lp 0, pb 2, 64 MiB dictionary) with the boot
// decoder and with the host's liblzma, and prints the throughput of each and their ratio.
//   lzma_bench [MiB]   (default 40; at least 32 makes it comparable to the image's payload)
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/lzma_decode.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Concatenates regular ELF files from the host's program folders, in name order, up to `size`
// bytes; any shortfall is filled with a deterministic mix of text and pseudo-random records.
std::vector<uint8_t> kernel_like_content(size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/libexec"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.is_regular_file(ec) && !e.is_symlink(ec)) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        if (out.size() >= size) break;
        std::ifstream in(f, std::ios::binary);
        char magic[4] = {};
        if (!in.read(magic, 4) || memcmp(magic, "\x7f" "ELF", 4) != 0) continue;
        in.seekg(0);
        std::vector<char> buf((std::istreambuf_iterator<char>(in)), {});
        const size_t take = std::min(buf.size(), size - out.size());
        out.insert(out.end(), buf.begin(), buf.begin() + take);
    }
    uint64_t x = 0x9e3779b97f4a7c15ull;
    while (out.size() < size) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        char rec[64];
        int n = snprintf(rec, sizeof rec, "record %llu value %llx\n",
                         static_cast<unsigned long long>(out.size() / 64),
                         static_cast<unsigned long long>(x & 0xffff));
        for (int i = 0; i < n && out.size() < size; i++) out.push_back(uint8_t(rec[i]));
    }
    return out;
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& data) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 64u << 20;
    opt.lc = 3, opt.lp = 0, opt.pb = 2;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&s, &opt) != LZMA_OK) { fprintf(stderr, "encoder init failed\n"); exit(1); }
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 65536);
    s.next_in = data.data(), s.avail_in = data.size();
    s.next_out = out.data(), s.avail_out = out.size();
    if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) { fprintf(stderr, "encode failed\n"); exit(1); }
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

void report_error(const char* msg) { fprintf(stderr, "boot decoder: %s\n", msg); }

double time_boot(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
    heap_start = reinterpret_cast<uint64_t>(heap_area);
    heap_end = heap_start + HEAP_AREA_SIZE;
    auto t0 = clock_type::now();
    int rc = lzma_decode(stream.data(), int64_t(stream.size()), out.data(), out.size(), report_error);
    auto t1 = clock_type::now();
    if (rc != 0) { fprintf(stderr, "boot decoder failed\n"); exit(1); }
    return std::chrono::duration<double>(t1 - t0).count();
}

double time_liblzma(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
    lzma_stream s = LZMA_STREAM_INIT;
    auto t0 = clock_type::now();
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) { fprintf(stderr, "decoder init failed\n"); exit(1); }
    s.next_in = stream.data(), s.avail_in = stream.size();
    s.next_out = out.data(), s.avail_out = out.size();
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    auto t1 = clock_type::now();
    lzma_end(&s);
    if (r != LZMA_STREAM_END) { fprintf(stderr, "liblzma failed: %d\n", int(r)); exit(1); }
    return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 0) : 40;
    const size_t size = mib << 20;
    printf("content: %zu MiB of host executables (kernel-like machine code)\n", mib);
    const std::vector<uint8_t> data = kernel_like_content(size);
    // LZMA_BENCH_CACHE=FILE keeps the compressed stream between runs (compression takes far
    // longer than decoding).
    const char* cache = getenv("LZMA_BENCH_CACHE");
    std::vector<uint8_t> stream;
    if (cache) {
        std::ifstream in(cache, std::ios::binary);
        stream.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (stream.empty()) {
        printf("compressing (lc 3, lp 0, pb 2, 64 MiB dictionary)...\n");
        fflush(stdout);
        stream = compress(data);
        if (cache) std::ofstream(cache, std::ios::binary).write(
            reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    printf("stream: %zu bytes (%.1f%%)\n", stream.size(), 100.0 * stream.size() / data.size());

    std::vector<uint8_t> a(size), b(size);
    // Touch the buffers once so that page faults are not timed.
    memset(a.data(), 1, a.size());
    memset(b.data(), 1, b.size());
    double best_boot = 1e9, best_lib = 1e9;
    for (int round = 0; round < 7; round++) {
        best_boot = std::min(best_boot, time_boot(stream, a));
        best_lib = std::min(best_lib, time_liblzma(stream, b));
    }
    if (a != data || b != data) { fprintf(stderr, "decoded output differs from the input\n"); return 1; }
    const double mb = double(size) / 1e6;
    printf("boot decoder: %8.1f MB/s  (%.3f s)\n", mb / best_boot, best_boot);
    printf("liblzma:      %8.1f MB/s  (%.3f s)\n", mb / best_lib, best_lib);
    printf("ratio boot/liblzma: %.2f\n", best_lib / best_boot);
    return 0;
}
