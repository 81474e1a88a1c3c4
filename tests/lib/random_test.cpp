/*
 * Checks draw_random_long and random_fold against values worked out here: a hash over the banner
 * and the boot parameter page, XORed with the hardware readings, then folded. The fixture puts
 * fake CPUID, RDRAND, TSC and port I/O behind the code and lets page_ play the boot parameters. A
 * test picks the processor features, primes the timer's port accesses in the order of use, and
 * then draws; TearDown fails if primed accesses are left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/cpuflags.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/compressed/random.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_port_io.h"
#include "tests/fakes/fake_x87.h"

namespace {

constexpr uint16_t COM1 = 0x3f8;

// The hash of the banner and the page, computed here independently of the code under test.
uint64_t expected_hash(const uint8_t *page)
{
    // Each step rotates the hash right by 7 and XORs in one word, so the order of the words
    // matters. From h = 0 the first word goes in unchanged.
    auto mix = [](uint64_t h, const uint8_t *p, size_t words) {
        for (size_t i = 0; i < words; i++) {
            uint64_t w;
            std::memcpy(&w, p + 8 * i, 8);  // the host is little-endian, like the target
            h = ((h >> 7) | (h << 57)) ^ w;
        }
        return h;
    };
    // The banner's hash seeds the page's, so the banner comes first: 22 words are 176 bytes of
    // banner, 512 words the 4096-byte page.
    uint64_t h = mix(0, reinterpret_cast<const uint8_t *>(build_banner), 22);
    return mix(h, page, 512);
}

uint64_t fold(uint64_t h)
{
    // Widening before the multiplication keeps the upper 64 bits of the product; the sum of the
    // halves wraps modulo 2^64.
    const unsigned __int128 p = static_cast<unsigned __int128>(h) * 0x5d6008cbf3848dd3ull;
    return static_cast<uint64_t>(p) + static_cast<uint64_t>(p >> 64);
}

class RandomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_cpu_reset();
        fake_x87_reset();
        cpu_capabilities = {};
        fake_port_io_reset();
        port_io_install_defaults();
        fake_port_io.model_uart(COM1);
        serial_port_base = COM1;
        for (size_t i = 0; i < sizeof page_; i++)
            page_[i] = static_cast<uint8_t>(i * 31 + 3);
        current_boot_params = reinterpret_cast<boot_params *>(page_);
    }
    void TearDown() override
    {
        EXPECT_EQ(fake_port_io.pending(), 0u);
        serial_port_base = 0;
        current_boot_params = nullptr;
    }

    void processor(bool rdrand, bool tsc)
    {
        // Leaf 0 gives 1 as the highest leaf; in leaf 1, ECX bit 30 announces RDRAND and EDX bit 4
        // the TSC.
        fake_cpu_set_cpuid(0, 0, {1, 0, 0, 0});
        fake_cpu_set_cpuid(1, 0, {0x906ea, 0, rdrand ? 1u << 30 : 0u, tsc ? 1u << 4 : 0u});
    }

    static void expect_i8254_latch(uint8_t status, uint8_t low, uint8_t high)
    {
        // 0xc2 is the 8254 read-back command latching status and count of counter 0, so port 0x40
        // then yields status, low byte, high byte. Status bit 6 means the count is not loaded yet.
        fake_port_io.expect_out(0x43, 0xc2);
        fake_port_io.expect_in(0x40, status);
        fake_port_io.expect_in(0x40, low);
        fake_port_io.expect_in(0x40, high);
    }

    alignas(8) uint8_t page_[4096];
};

struct source_case {
    const char *name;
    bool rdrand, tsc;
    std::vector<std::optional<uint64_t>> rdrand_answers;
    bool use_timer;
    const char *line;  // as the serial port receives it
    uint64_t mixed;  // XOR of the hardware values that must enter the hash
};

TEST_F(RandomTest, MixesTheSourcesTheProcessorOffersAndNamesThem)
{
    constexpr uint64_t R = 0x0123456789abcdefull, T = 0x1111222233334444ull;
    const auto fail = std::nullopt;
    const std::vector<std::optional<uint64_t>> ten_failures(10, fail);
    // An RDRAND that fails ten times is still named on the console but adds nothing to the hash.
    // The timer steps in when neither RDRAND nor the TSC gave a value.
    const source_case cases[] = {
        {"RDRAND and TSC", true, true, {R}, false, "Physical KASLR using RDRAND RDTSC...\r\n",
         R ^ T},
        {"RDRAND on the third try", true, false, {fail, fail, R}, false,
         "Physical KASLR using RDRAND...\r\n", R},
        {"RDRAND fails ten times, TSC", true, true, ten_failures, false,
         "Physical KASLR using RDRAND RDTSC...\r\n", T},
        {"TSC only", false, true, {}, false, "Physical KASLR using RDTSC...\r\n", T},
        {"neither", false, false, {}, true, "Physical KASLR using i8254...\r\n", 0x1234},
        {"RDRAND fails ten times, no TSC", true, false, ten_failures, true,
         "Physical KASLR using RDRAND i8254...\r\n", 0x1234},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // gtest runs SetUp once per test, so each case calls it again for fresh fakes.
        SetUp();
        processor(c.rdrand, c.tsc);
        fake_cpu.rdrand.assign(c.rdrand_answers.begin(), c.rdrand_answers.end());
        fake_cpu.rdrand.push_back(0xbad);  // an eleventh attempt would take this
        fake_cpu.tsc = T;
        if (c.use_timer) {
            expect_i8254_latch(0x40, 0xff, 0xff);  // null count: latch again
            expect_i8254_latch(0x00, 0x34, 0x12);
        }
        EXPECT_EQ(draw_random_long("Physical"), fold(expected_hash(page_) ^ c.mixed));
        EXPECT_EQ(fake_port_io.uart_output, std::string(c.line));
        if (c.rdrand) {
            EXPECT_EQ(fake_cpu.rdrand.size(), 1u);  // stopped at the first success or at ten
        }
    }
}

TEST_F(RandomTest, NullPurposeWritesNothingAndComputesTheSame)
{
    processor(true, true);
    fake_cpu.rdrand = {7, 7};
    fake_cpu.tsc = 99;
    const uint64_t quiet = draw_random_long(nullptr);
    EXPECT_EQ(fake_port_io.uart_output, "");
    const uint64_t loud = draw_random_long("Virtual");
    EXPECT_EQ(quiet, loud);
    EXPECT_EQ(fake_port_io.uart_output, "Virtual KASLR using RDRAND RDTSC...\r\n");
}

TEST_F(RandomTest, FoldOfTheProductHalves)
{
    // For 1 << 63 the low half is 1 << 63 and the high half 0x2eb00465f9c246e9, the constant
    // shifted right by one. For all ones the halves are 2^64 - K and K - 1, K being the constant.
    struct {
        uint64_t in, out;
    } cases[] = {
        {0, 0},
        {1, 0x5d6008cbf3848dd3ull},
        {1ull << 63, 0xaeb00465f9c246e9ull},
        {~0ull, ~0ull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(random_fold(c.in), c.out) << std::hex << c.in;
}

TEST_F(RandomTest, EveryByteOfThePageChangesTheValue)
{
    processor(false, false);
    auto draw = [&] {
        // A zero count leaves the hash as it is, so the page alone decides the value.
        expect_i8254_latch(0, 0, 0);
        return draw_random_long(nullptr);
    };
    const uint64_t base = draw();
    for (size_t offset : {size_t{0}, size_t{0x1ef}, size_t{0x2d0}, size_t{4095}}) {
        page_[offset] ^= 0x01;
        EXPECT_NE(draw(), base) << offset;
        page_[offset] ^= 0x01;
    }
    EXPECT_EQ(draw(), base);
}

TEST_F(RandomTest, TimerOnlyDrawsDifferOnlyThroughTheReading)
{
    processor(false, false);
    expect_i8254_latch(0, 0x10, 0x00);
    expect_i8254_latch(0, 0x20, 0x00);
    const uint64_t a = draw_random_long(nullptr);
    const uint64_t b = draw_random_long(nullptr);
    EXPECT_EQ(a, fold(expected_hash(page_) ^ 0x10));
    EXPECT_EQ(b, fold(expected_hash(page_) ^ 0x20));
}

// A machine whose timer never reports a loaded count (or that has none, reading 0xff) must not
// hang the boot: the latch is repeated a bounded number of times and the last count is used.
TEST_F(RandomTest, TimerThatNeverLoadsItsCountIsReadABoundedNumberOfTimes)
{
    processor(false, false);
    // Status 0xff and 0x40 both have bit 6 set, so every reading asks for another latch until the
    // limit. Stopping earlier would leave primed accesses for TearDown to find.
    for (int i = 0; i < I8254_MAX_LATCHES - 1; i++)
        expect_i8254_latch(0xff, 0xff, 0xff);
    expect_i8254_latch(0x40, 0x78, 0x56);
    EXPECT_EQ(draw_random_long("EFI"), fold(expected_hash(page_) ^ 0x5678));
    EXPECT_EQ(fake_port_io.uart_output, "EFI KASLR using i8254...\r\n");
}

}  // namespace
