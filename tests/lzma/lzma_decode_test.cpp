// LZMA decoder: round trips through streams that `xz --format=lzma` makes, crafted symbol
// sequences for the header, distance and size rules, truncated input and a bounded output.
// Input and output sit against inaccessible guard pages, so a read past the input or a write
// past the output region crashes the test instead of passing unnoticed.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/lzma_decode.h"
#include "tests/lzma/boot_heap_reset.h"
#include "tests/lzma/lzma_encoder.h"

namespace {

std::vector<std::string> g_messages;
void record_error(const char* msg) { g_messages.push_back(msg); }

// `size` bytes that end exactly where an inaccessible page begins.
class guarded_buffer {
public:
    explicit guarded_buffer(size_t size) : size_(size) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        map_len_ = (size + page - 1) / page * page + page;
        base_ = static_cast<uint8_t*>(
            mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) abort();
        mprotect(base_ + map_len_ - page, page, PROT_NONE);
        data_ = base_ + map_len_ - page - size;
    }
    guarded_buffer(const guarded_buffer&) = delete;
    ~guarded_buffer() { munmap(base_, map_len_); }
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_;
    uint8_t* data_;
    size_t size_, map_len_;
};

struct decode_result {
    int rc;
    std::vector<uint8_t> out;  // the whole output region after decoding
    std::vector<std::string> messages;
};

decode_result decode(const std::vector<uint8_t>& stream, size_t output_size) {
    guarded_buffer in(stream.size()), out(output_size);
    if (!stream.empty()) memcpy(in.data(), stream.data(), stream.size());
    memset(out.data(), 0xee, output_size);
    g_messages.clear();
    decode_result r;
    r.rc = lzma_decode(in.data(), int64_t(stream.size()), out.data(), output_size, record_error);
    r.out.assign(out.data(), out.data() + output_size);
    r.messages = g_messages;
    return r;
}

std::vector<uint8_t> prefix(const std::vector<uint8_t>& v, size_t n) {
    return {v.begin(), v.begin() + std::min(n, v.size())};
}

class LzmaDecode : public ::testing::Test {
protected:
    void SetUp() override {
        reset_boot_heap();
    }
    // Every way out releases the probability array: the heap is empty and back at its start.
    void expect_heap_released() {
        EXPECT_EQ(heap_live_count, 0);
        EXPECT_TRUE(heap_next == heap_start || heap_next == 0);
    }
};

// Content like a kernel image: machine code (this test's own executable), text and zero runs.
std::vector<uint8_t> sample_content(size_t size) {
    std::vector<uint8_t> v;
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::vector<char> code((std::istreambuf_iterator<char>(self)), {});
    v.insert(v.end(), code.begin(), code.begin() + std::min(code.size(), size / 2));
    v.insert(v.end(), 4096, 0);
    uint32_t x = 12345;
    while (v.size() < size) {
        x = x * 1103515245 + 12345;
        const std::string line = "symbol_" + std::to_string(x >> 20) + " = 0x" +
                                 std::to_string((x >> 8) & 0xfff) + ";\n";
        v.insert(v.end(), line.begin(), line.end());
    }
    v.resize(size);
    return v;
}

std::vector<uint8_t> xz_compress(const std::vector<uint8_t>& data, const std::string& opts) {
    char in_path[] = "/tmp/lzma_test_inXXXXXX";
    const int fd = mkstemp(in_path);
    if (fd < 0) return {};
    if (write(fd, data.data(), data.size()) != ssize_t(data.size())) abort();
    close(fd);
    const std::string cmd = "xz --format=lzma --lzma1=" + opts + " -c < " + in_path;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    if (p) pclose(p);
    unlink(in_path);
    return out;
}

TEST_F(LzmaDecode, RoundTripsThroughXzStreams) {
    struct Case {
        const char* opts;
        uint8_t props;
    };
    const Case cases[] = {
        {"preset=6,lc=3,lp=0,pb=2,dict=64MiB", 0x5d},  // the payload's settings, 64 KiB heap
        {"preset=9e,lc=3,lp=0,pb=2,dict=64MiB", 0x5d},
        {"preset=1,lc=0,lp=0,pb=0,dict=4KiB", 0x00},    // tiny window: distances stay short
        {"preset=6,lc=4,lp=0,pb=0,dict=1MiB", 0x04},
        {"preset=6,lc=0,lp=4,pb=4,dict=1MiB", 0xe0 - 8},
        {"preset=6,lc=1,lp=3,pb=1,dict=1MiB,mf=hc4", 0x49},
        {"preset=6,lc=2,lp=2,pb=3,dict=2MiB,nice=273", 0x9b},
    };
    const std::vector<uint8_t> data = sample_content(3 << 20);
    std::vector<std::future<std::vector<uint8_t>>> streams;
    for (const Case& c : cases)
        streams.push_back(std::async(std::launch::async, xz_compress, std::cref(data), c.opts));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.opts);
        SetUp();
        const std::vector<uint8_t> stream = streams[i].get();
        ASSERT_GT(stream.size(), 13u) << "xz did not run";
        EXPECT_EQ(stream[0], c.props);
        const decode_result r = decode(stream, data.size());
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.messages.empty());
        EXPECT_TRUE(r.out == data) << "decoded bytes differ";
        expect_heap_released();
    }
}

// Streams of our own encoder: the symbols a case lists, then the stream's header values.
struct crafted {
    const char* name;
    std::vector<std::string> ops;  // "l<char>", "m<dist>,<len>", "r<len>", "s", "e"
    uint32_t dict;
    uint64_t size;    // header's uncompressed size
    size_t out_size;  // the output region
    int rc;
    const char* message;  // nullptr: none
    const char* written;  // the output's first bytes after decoding
};

std::vector<uint8_t> encode(const crafted& c) {
    test_lzma_encoder enc(3, 0, 2);
    for (const std::string& op : c.ops) {
        switch (op[0]) {
        case 'l': enc.literal(uint8_t(op[1])); break;
        case 'm': {
            unsigned dist, len;
            sscanf(op.c_str() + 1, "%u,%u", &dist, &len);
            enc.match(dist, len);
            break;
        }
        case 'r': enc.rep0(uint32_t(std::stoul(op.substr(1)))); break;
        case 's': enc.short_rep(); break;
        case 'e': enc.end_marker(); break;
        }
    }
    return enc.finish(c.dict, c.size);
}

TEST_F(LzmaDecode, CraftedStreamsFollowTheDistanceAndSizeRules) {
    const uint64_t kUnknown = ~uint64_t(0);
    const crafted cases[] = {
        {"literals then end marker", {"la", "lb", "lc", "e"}, 4096, kUnknown, 64, 0, nullptr, "abc"},
        {"match from exactly the bytes written", {"la", "lb", "m1,3", "e"}, 4096, kUnknown, 64, 0,
         nullptr, "ababa"},
        {"distance beyond the bytes written", {"la", "lb", "m2,2", "e"}, 4096, kUnknown, 64, -1,
         LZMA_MSG_CORRUPT, "ab"},
        {"first symbol a repeat match", {"r4", "e"}, 4096, kUnknown, 64, -1, LZMA_MSG_CORRUPT, ""},
        {"first symbol a short repeat", {"s", "e"}, 4096, kUnknown, 64, -1, LZMA_MSG_CORRUPT, ""},
        {"repeats after a literal", {"lx", "s", "r3", "ly", "m1,2", "r2", "e"}, 4096, kUnknown, 64,
         0, nullptr, "xxxxxyxyxy"},
        {"dictionary 0 acts as 1: distance 1 accepted", {"la", "m0,5", "e"}, 0, kUnknown, 64, 0,
         nullptr, "aaaaaa"},
        {"dictionary 0 acts as 1: distance 2 corrupt", {"la", "lb", "m1,2", "e"}, 0, kUnknown, 64,
         -1, LZMA_MSG_CORRUPT, "ab"},
        {"distance beyond the dictionary", {"la", "lb", "lc", "ld", "le", "m4,2", "e"}, 4,
         kUnknown, 64, -1, LZMA_MSG_CORRUPT, "abcde"},
        {"distance equal to the dictionary", {"la", "lb", "lc", "ld", "le", "m3,2", "e"}, 4,
         kUnknown, 64, 0, nullptr, "abcdebc"},
        {"end marker before the header's size", {"la", "lb", "e"}, 4096, 100, 64, 0, nullptr, "ab"},
        {"last symbol ends exactly at the header's size", {"la", "lb", "m1,4"}, 4096, 6, 64, 0,
         nullptr, "ababab"},
        {"match running past the header's size", {"la", "lb", "m1,4", "e"}, 4096, 5, 64, -1,
         LZMA_MSG_CORRUPT, "ababa"},
        {"header size 0 decodes nothing", {"la"}, 4096, 0, 64, 0, nullptr, ""},
        // Output bound: the region's last byte is the last one the decoder may write.
        {"stream ends exactly at the output's end", {"la", "lb", "lc", "e"}, 4096, kUnknown, 3, 0,
         nullptr, "abc"},
        {"literal past the output's end", {"la", "lb", "lc", "ld", "e"}, 4096, kUnknown, 3, -1,
         LZMA_MSG_CORRUPT, "abc"},
        {"match past the output's end", {"la", "m0,200", "e"}, 4096, kUnknown, 7, -1,
         LZMA_MSG_CORRUPT, "aaaaaaa"},
        {"short repeat past the output's end", {"la", "s", "s", "e"}, 4096, kUnknown, 2, -1,
         LZMA_MSG_CORRUPT, "aa"},
    };
    for (const crafted& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const decode_result r = decode(encode(c), c.out_size);
        EXPECT_EQ(r.rc, c.rc);
        if (c.message) {
            EXPECT_EQ(r.messages, std::vector<std::string>{c.message});
        } else {
            EXPECT_TRUE(r.messages.empty()) << r.messages[0];
        }
        const std::string written(c.written);
        EXPECT_EQ(std::string(r.out.begin(), r.out.begin() + written.size()), written);
        if (written.size() < r.out.size()) {
            EXPECT_EQ(r.out[written.size()], 0xee) << "wrote beyond the expected bytes";
        }
        expect_heap_released();
    }
}

TEST_F(LzmaDecode, MatchCopiesEveryShortPeriodAndLength) {
    // Overlapping copies (distance below the copy's width) and every tail length, checked
    // against what the encoder says the bytes are.
    test_lzma_encoder enc(3, 0, 2);
    for (char ch : std::string("0123456789abcdefghij")) enc.literal(uint8_t(ch));
    for (uint32_t dist = 0; dist < 17; dist++)
        for (uint32_t len = 2; len <= 40; len++) {
            enc.match(dist, len);
            enc.literal(uint8_t('A' + len % 26));
        }
    enc.match(3, 273);
    enc.end_marker();
    const std::vector<uint8_t>& expected = enc.data();
    const decode_result r = decode(enc.finish(1 << 20, ~uint64_t(0)), expected.size());
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_TRUE(r.out == expected);
}

TEST_F(LzmaDecode, PropertiesByteDecidesHeaderAndHeapUse) {
    struct Case {
        uint8_t props;
        int rc;
        std::vector<std::string> messages;
        int live_after;  // heap blocks still counted
    };
    const Case cases[] = {
        {0xe1, -1, {LZMA_MSG_BAD_HEADER}, 0},  // 225: not a valid header, nothing allocated
        {0xff, -1, {LZMA_MSG_BAD_HEADER}, 0},
        {0xe0, -1, {}, 0},  // lc 8, lp 4, pb 4: 3,147,574 probabilities do not fit 64 KiB
    };
    test_lzma_encoder enc(3, 0, 2);
    enc.literal('a');
    enc.end_marker();
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.props));
        SetUp();
        std::vector<uint8_t> stream = enc.finish(4096, ~uint64_t(0));
        stream[0] = c.props;
        const decode_result r = decode(stream, 16);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.messages, c.messages);
        EXPECT_EQ(heap_live_count, c.live_after);
        EXPECT_EQ(r.out[0], 0xee);
    }
    EXPECT_EQ(lzma_prob_count(3, 0), 7990u);
    EXPECT_EQ(lzma_prob_count(8, 4), 1846u + (768u << 12));
}

// lc + lp = 5 (lc 4, lp 1), which xz refuses to write but the header allows: 1846 + 768 * 32 =
// 26,422 probabilities, 52,844 bytes, still inside the decompressor's 64 KiB heap. Literals at
// odd and even positions after bytes of every high nibble, and matches between them, decode to
// exactly what was encoded.
TEST_F(LzmaDecode, FiveLiteralContextBitsDecodeInTheBootHeap) {
    test_lzma_encoder enc(4, 1, 2);
    uint32_t x = 1;
    for (int i = 0; i < 4000; i++) {
        x = x * 1103515245 + 12345;
        if (i % 40 == 39)
            enc.match(uint32_t((x >> 8) % std::min<size_t>(enc.data().size(), 256)),
                      2 + (x >> 4) % 30);
        else
            enc.literal(uint8_t(x >> 16));
    }
    enc.end_marker();
    const std::vector<uint8_t> stream = enc.finish(1 << 20, ~uint64_t(0));
    EXPECT_EQ(stream[0], (2 * 5 + 1) * 9 + 4) << "pb 2, lp 1, lc 4";
    EXPECT_EQ(lzma_prob_count(4, 1), 26422u);
    ASSERT_EQ(heap_end - heap_start, uint64_t(HEAP_AREA_SIZE));
    ASSERT_EQ(HEAP_AREA_SIZE, 0x10000u);
    const decode_result r = decode(stream, enc.data().size());
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_TRUE(r.out == enc.data()) << "decoded bytes differ";
    expect_heap_released();
}

TEST_F(LzmaDecode, HeapExactlyLargeEnoughForTheModel) {
    // lc 4 + lp 0 needs 1846 + 768 * 16 = 14,134 probabilities, 28,268 bytes: decoding works in a
    // heap one byte larger than that and fails quietly in one exactly that size.
    test_lzma_encoder enc(4, 0, 2);
    for (char ch : std::string("heap bound")) enc.literal(uint8_t(ch));
    enc.end_marker();
    const std::vector<uint8_t> stream = enc.finish(4096, ~uint64_t(0));
    const uint32_t bytes = lzma_prob_count(4, 0) * 2;
    for (uint32_t extra : {0u, 1u}) {
        SetUp();
        heap_end = heap_start + bytes + extra;
        const decode_result r = decode(stream, 64);
        EXPECT_EQ(r.rc, extra ? 0 : -1) << "heap of " << bytes + extra;
        EXPECT_TRUE(r.messages.empty());
    }
}

TEST_F(LzmaDecode, TruncatedInputReportsEofAndNeverSucceeds) {
    const std::vector<uint8_t> data = sample_content(256 << 10);
    const std::vector<uint8_t> stream = xz_compress(data, "preset=6,lc=3,lp=0,pb=2,dict=64MiB");
    ASSERT_GT(stream.size(), 1000u);
    // Cut inside the header, inside the range coder's first five bytes, in the data and inside
    // the end marker's bytes. (The very last byte can be one the decoder never needs: it only
    // matters to a coder that normalises once more after the end marker.)
    const size_t cuts[] = {1, 12, 13, 15, 18, 100, stream.size() / 2, stream.size() - 2};
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        SetUp();
        const decode_result r = decode(prefix(stream, cut), data.size());
        EXPECT_EQ(r.rc, -1);
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages[0], LZMA_MSG_EOF);
        expect_heap_released();
        // What was decoded before the input ran out is right.
        if (cut >= 100) {
            const size_t good = 64;
            EXPECT_TRUE(prefix(r.out, good) == prefix(data, good));
        }
    }
}

TEST_F(LzmaDecode, EveryCutOfAShortStreamFails) {
    // Short streams end in the end marker or at the header's size; the last bytes the range
    // coder needs often hardly change what it decodes, so a stream missing them can still
    // appear to end properly. It must not count as a success.
    struct Case {
        uint64_t size;
        bool marker;
    };
    for (const Case& c : {Case{~uint64_t(0), true}, Case{9, false}}) {
        test_lzma_encoder enc(3, 0, 2);
        for (char ch : std::string("abcab")) enc.literal(uint8_t(ch));
        enc.match(2, 4);
        if (c.marker) enc.end_marker();
        const std::vector<uint8_t> stream = enc.finish(4096, c.size);
        SetUp();
        ASSERT_EQ(decode(stream, 64).rc, 0);
        for (size_t cut = 0; cut < stream.size(); cut++) {
            SCOPED_TRACE(cut);
            SetUp();
            const decode_result r = decode(prefix(stream, cut), 64);
            EXPECT_EQ(r.rc, -1);
            ASSERT_FALSE(r.messages.empty());
            EXPECT_EQ(r.messages[0], LZMA_MSG_EOF);
            expect_heap_released();
        }
    }
}

TEST_F(LzmaDecode, EmptyInputReadsNothingOutsideIt) {
    // Every header byte and every byte of the range coder's start needs a refill of its own:
    // 13 + 5 reports. The guard page right at the input's start catches any read.
    const decode_result r = decode({}, 16);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.messages, std::vector<std::string>(18, LZMA_MSG_EOF));
    expect_heap_released();
}

TEST_F(LzmaDecode, NoMoreInputNeverHasMore) {
    uint8_t buf[4] = {};
    EXPECT_EQ(no_more_input(buf, 0x10000), -1);
    EXPECT_EQ(no_more_input(nullptr, 0), -1);
}

}  // namespace
