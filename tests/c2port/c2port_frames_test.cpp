// The four C2 frames on the wire, bit by bit, as the loaded `core` module sends them.
#include "tests/c2port/c2port_harness.h"

#include "orvex/mutex.h"
#include "platform/kernel/host/timer_jiffies.h"

#include <gtest/gtest.h>

#include <functional>

namespace c2test {
namespace {

// Wire tokens of a byte sent least significant bit first, each bit followed by its pulse.
std::string sent(uint8_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += std::string(" d") + char('0' + ((v >> i) & 1)) + " P";
    return out;
}

// Wire tokens of a byte received: pulse, then sample.
std::string got(uint8_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += std::string(" P g") + char('0' + ((v >> i) & 1));
    return out;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class frames : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(b.loaded()) << b.load_message();
        c2model::config cfg;
        cfg.dev_id = 0x01;
        p = b.add_port("wire", 512, 32, cfg);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(write_attr("c2port0", "access", "1"), 1);
        p->clear_wire();
        p->chip.clear_log();
        mutex_lock(&p->dev->mutex);  // frame callers hold the port's mutex
    }
    void TearDown() override {
        if (p) {
            mutex_unlock(&p->dev->mutex);
            EXPECT_TRUE(p->chip.protocol_errors().empty()) << p->chip.protocol_errors().front();
        }
    }

    bench b;
    port* p = nullptr;
};

TEST_F(frames, each_frame_type_puts_its_exact_bits_on_the_wire) {
    struct frame_case {
        const char* name;
        std::function<int(port*)> send;
        std::string wire;
        unsigned pulses;
    };
    const frame_case cases[] = {
        {"address write 0xB4",
         [this](port* q) { b.api.write_ar(q->dev, 0xB4); return 0; },
         // START, INS 1,1, the address LSB first (0,0,1,0,1,1,0,1), release, STOP
         "P D0 d1 P d1 P" + sent(0xB4) + " D1 P", 12},
        {"address read (idle status)",
         [this](port* q) { uint8_t s = 0xff; b.api.read_ar(q->dev, &s); return int(s); },
         "P D0 d0 P d1 P D1" + got(0x00) + " P", 12},
        {"data write 0x5A",
         [this](port* q) { return b.api.write_dr(q->dev, 0x5A); },
         // START, INS 1,0, LENGTH 0,0, data, release, one WAIT sample high, STOP
         "P D0 d1 P d0 P d0 P d0 P" + sent(0x5A) + " D1 P g1 P", 15},
        {"data read of the device ID 0x01",
         [this](port* q) {
             b.api.write_ar(q->dev, c2model::kRegDevId);
             q->clear_wire();
             uint8_t v = 0;
             int r = b.api.read_dr(q->dev, &v);
             return r ? r : int(v);
         },
         // WAIT high at the first sample, then the samples 1,0,0,0,0,0,0,0
         "P D0 d0 P d0 P d0 P d0 P D1 P g1" + got(0x01) + " P", 15},
    };
    const int results[] = {0, 0x00, 0, 0x01};
    for (size_t i = 0; i < std::size(cases); ++i) {
        p->clear_wire();
        EXPECT_EQ(cases[i].send(p), results[i]) << cases[i].name;
        EXPECT_EQ(p->wire(), cases[i].wire) << cases[i].name;
        EXPECT_EQ(p->pulses(), cases[i].pulses) << cases[i].name;
    }
}

TEST_F(frames, wait_takes_as_many_pulses_as_the_device_needs) {
    for (unsigned n : {1u, 6u, 20u}) {
        p->chip.cfg().wait_ready_after = n;
        p->clear_wire();
        uint64_t busy = kernel::busy_wait_us();
        EXPECT_EQ(b.api.write_dr(p->dev, 0x00), 0) << n;
        // 14 pulses of 2 us plus n WAIT pulses, and 1 us after each low sample.
        EXPECT_EQ(p->pulses(), 14 + n) << n;
        EXPECT_EQ(kernel::busy_wait_us() - busy, 2 * (14 + n) + (n - 1)) << n;
        const std::string w = p->wire();
        EXPECT_EQ(w.substr(w.size() - 4), "g1 P") << n;  // the high sample, then STOP
    }
}

TEST_F(frames, data_frames_fail_after_twenty_low_wait_samples_without_stop) {
    p->chip.cfg().wait_ready_after = c2model::kNever;
    const std::string low_wait = repeat(" P g0", 20);

    uint64_t busy = kernel::busy_wait_us();
    EXPECT_EQ(b.api.write_dr(p->dev, 0x5A), -5);
    EXPECT_EQ(p->wire(), "P D0 d1 P d0 P d0 P d0 P" + sent(0x5A) + " D1" + low_wait);
    // 33 pulses of 2 us (no STOP) and 20 pauses of 1 us.
    EXPECT_EQ(kernel::busy_wait_us() - busy, 86u);

    p->clear_wire();
    uint8_t byte = 0xA7;
    EXPECT_EQ(b.api.read_dr(p->dev, &byte), -5);
    EXPECT_EQ(byte, 0xA7);  // untouched
    EXPECT_EQ(p->wire(), "P D0 d0 P d0 P d0 P d0 P D1" + low_wait);

    // The abandoned frame ends released with the clock high; the next frame starts cleanly.
    p->chip.clear_log();
    b.api.write_ar(p->dev, c2model::kRegRevId);
    ASSERT_FALSE(p->chip.frames().empty());
    EXPECT_EQ(p->chip.frames().back().kind, c2model::frame_kind::address_write);
    EXPECT_EQ(p->chip.frames().back().value, c2model::kRegRevId);
}

TEST_F(frames, address_read_returns_the_status_bits_first_received_lowest) {
    // Unlock programming and issue a command so that the chip shows InBusy, then OutReady.
    p->chip.cfg().busy_reads = 1;
    b.api.write_ar(p->dev, c2model::kRegFpctl);
    ASSERT_EQ(b.api.write_dr(p->dev, 0x02), 0);
    ASSERT_EQ(b.api.write_dr(p->dev, 0x01), 0);
    b.api.write_ar(p->dev, c2model::kRegFpdat);
    ASSERT_EQ(b.api.write_dr(p->dev, c2model::kCmdBlockRead), 0);
    uint8_t first = 0, second = 0;
    p->clear_wire();
    b.api.read_ar(p->dev, &first);
    EXPECT_EQ(p->wire(), "P D0 d0 P d1 P D1" + got(c2model::kStatusInBusy) + " P");
    b.api.read_ar(p->dev, &second);
    EXPECT_EQ(first, c2model::kStatusInBusy);
    EXPECT_EQ(second, c2model::kStatusOutReady);
}

}  // namespace
}  // namespace c2test
