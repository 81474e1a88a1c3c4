// Writes the large test kernel's bulk data: compressible runs around an incompressible middle,
// so that the decompressor's write position races ahead of its read position, then falls
// back, then races ahead again. Prints the data's CRC-32 as "0x..." into a second file.
//
//   bulk_gen OUT.bin OUT.crc COMPRESSIBLE_MIB RANDOM_MIB
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

static uint32_t crc32(const std::vector<uint8_t>& d) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
        table[i] = c;
    }
    uint32_t crc = ~0u;
    for (uint8_t b : d) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
    return ~crc;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s OUT.bin OUT.crc COMPRESSIBLE_MIB RANDOM_MIB\n", argv[0]);
        return 2;
    }
    const size_t mib = 1 << 20;
    const size_t compressible = std::strtoul(argv[3], nullptr, 0) * mib;
    const size_t random = std::strtoul(argv[4], nullptr, 0) * mib;
    std::vector<uint8_t> d;
    d.reserve(compressible + random);
    auto add_compressible = [&](size_t n) {
        for (size_t i = 0; i < n; i++) d.push_back(uint8_t((i >> 12) * 7));  // 4 KiB runs
    };
    add_compressible(compressible / 2);
    uint64_t x = 0x9e3779b97f4a7c15;  // xorshift64: fixed seed, same bytes every build
    for (size_t i = 0; i < random; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        d.push_back(uint8_t(x >> 32));
    }
    add_compressible(compressible - compressible / 2);

    FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(d.data(), 1, d.size(), f) != d.size() || std::fclose(f) != 0) return 1;
    FILE* c = std::fopen(argv[2], "w");
    if (!c) return 1;
    std::fprintf(c, "0x%x", crc32(d));
    return std::fclose(c) == 0 ? 0 : 1;
}
