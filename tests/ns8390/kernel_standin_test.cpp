// The stand-in kernel pieces the 8390 core runs on: trapped port I/O, interrupt lines with
// their disable depth, and virtual time with the transmit watchdog.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvex/delay.h"
#include "orvex/irq_lines.h"
#include "orvex/netdevice.h"
#include "orvex/spinlock.h"
#include "platform/kernel/host/irq_lines.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/portio_trap.h"
#include "platform/kernel/host/timer_jiffies.h"

namespace {

// One trapped access. The fixture logs reads with value 0, since their answer goes back through
// the handler's return value.
struct access {
    bool write;
    std::uint16_t offset;
    std::uint32_t value;
    unsigned width;
    bool operator==(const access&) const = default;
};

// Claims the 16 ports from 0x2f0. Each read answers with the same 32-bit pattern, so a test can
// see which bytes an access width lets through. The handlers capture `this`, so they must be
// unmapped before the fixture is destroyed.
class PortTrapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel::portio_map(
            0x2f0, 16,
            [this](std::uint16_t off, unsigned width) {
                log.push_back({false, off, 0, width});
                return 0xa1b2c3d4u;
            },
            [this](std::uint16_t off, std::uint32_t v, unsigned width) {
                log.push_back({true, off, v, width});
            });
    }
    void TearDown() override { kernel::portio_unmap(0x2f0); }
    std::vector<access> log;
};

TEST_F(PortTrapTest, EveryFormOfInAndOutReachesTheDevice) {
    // The same variable passes through all three reads, so each check also shows which older bits
    // survive: those above bit 7, then those above bit 15, and none after the 32-bit read.
    std::uint64_t rax = 0x1111111111111111ull;
    // in al, dx / in ax, dx / in eax, dx: only the destination's width changes, and a 32-bit
    // destination clears the upper half of the register.
    asm volatile("inb %%dx, %%al" : "+a"(rax) : "d"(std::uint16_t{0x2f3}));
    EXPECT_EQ(rax, 0x11111111111111d4ull);
    asm volatile("inw %%dx, %%ax" : "+a"(rax) : "d"(std::uint16_t{0x2f4}));
    EXPECT_EQ(rax, 0x111111111111c3d4ull);
    asm volatile("inl %%dx, %%eax" : "+a"(rax) : "d"(std::uint16_t{0x2f5}));
    EXPECT_EQ(rax, 0x00000000a1b2c3d4ull);
    std::uint8_t b = 0x5a;
    asm volatile("outb %0, %%dx" : : "a"(b), "d"(std::uint16_t{0x2f6}));
    asm volatile("outw %0, %%dx" : : "a"(std::uint16_t{0x1234}), "d"(std::uint16_t{0x2f7}));
    asm volatile("outl %0, %%dx" : : "a"(0xdeadbeefu), "d"(std::uint16_t{0x2f8}));
    std::vector<access> want = {{false, 3, 0, 1}, {false, 4, 0, 2}, {false, 5, 0, 4},
                                {true, 6, 0x5a, 1}, {true, 7, 0x1234, 2}, {true, 8, 0xdeadbeef, 4}};
    EXPECT_EQ(log, want);
}

TEST_F(PortTrapTest, ImmediatePortFormsAndUnclaimedPorts) {
    // The immediate form holds the port in one byte, so it cannot reach the fixture's range and
    // needs its own mapping. This read handler logs nothing, which is why the log below has a
    // single entry.
    kernel::portio_map(0x80, 1, [](std::uint16_t, unsigned) { return 0x42u; },
                       [this](std::uint16_t off, std::uint32_t v, unsigned w) {
                           log.push_back({true, static_cast<std::uint16_t>(0x80 + off), v, w});
                       });
    std::uint8_t v;
    asm volatile("inb $0x80, %0" : "=a"(v));
    EXPECT_EQ(v, 0x42);
    asm volatile("outb %0, $0x80" : : "a"(std::uint8_t{0x99}));
    EXPECT_EQ(log, (std::vector<access>{{true, 0x80, 0x99, 1}}));
    kernel::portio_unmap(0x80);
    unsigned before = kernel::portio_unclaimed_accesses();
    asm volatile("inb $0x80, %0" : "=a"(v));
    EXPECT_EQ(v, 0xff) << "nothing answers: the bus floats high";
    EXPECT_EQ(kernel::portio_unclaimed_accesses(), before + 1);
}

// A device whose line stays up until its handler has run.
struct line_device {
    int calls = 0;
    bool level = false;
};

// Lowering the level stands for acknowledging the device; without it the line would still be
// asserted after the handler returned.
irqreturn_t count_handler(int, void* dev_id) {
    auto* d = static_cast<line_device*>(dev_id);
    ++d->calls;
    d->level = false;
    return IRQ_HANDLED;
}

TEST(IrqLines, DeliveredOnlyWhileEnabledAtEveryLevel) {
    kernel::reset();
    kernel::irq_lines_reset();
    line_device d;
    kernel::irq_set_source(3, [&] { return d.level; });
    ASSERT_EQ(request_irq(3, count_handler, 0, "test", &d), 0);
    // The line was requested without a sharing flag, so a second request fails with -16, which is
    // -EBUSY.
    EXPECT_EQ(request_irq(3, count_handler, 0, "again", &d), -16);

    // The disable depth is 2, 1, 0 over rows two to four. The interrupt raised at depth 2 stays
    // pending because the level is still up, and the last enable_irq delivers it without a new
    // raise. Turning local interrupts back on does the same.
    struct Step {
        const char* what;
        void (*op)();
        bool raise;
        int calls_after;
    } steps[] = {
        {"raised while enabled", [] {}, true, 1},
        {"disabled twice", [] { disable_irq(3); disable_irq_nosync(3); }, true, 1},
        {"one enable is not enough", [] { enable_irq(3); }, false, 1},
        {"the last enable delivers", [] { enable_irq(3); }, false, 2},
        {"local interrupts off", [] { local_irq_disable(); }, true, 2},
        {"taken when local interrupts return", [] { local_irq_enable(); }, false, 3},
    };
    for (const auto& s : steps) {
        s.op();
        if (s.raise) {
            d.level = true;
            kernel::irq_deliver_pending();
        }
        EXPECT_EQ(d.calls, s.calls_after) << s.what;
    }
    // One enable too many is counted as unbalanced and leaves the depth at 0 instead of taking it
    // below.
    enable_irq(3);
    EXPECT_EQ(kernel::irq_stats(3).unbalanced, 1u);
    EXPECT_EQ(kernel::irq_stats(3).depth, 0);
    EXPECT_STREQ(static_cast<const char*>(free_irq(3, &d)), "test");
    EXPECT_EQ(free_irq(3, &d), nullptr);
    kernel::irq_lines_reset();
}

TEST(VirtualTime, BusyWaitsMoveTheClockAndTheWatchdogFiresAfterItsTimeout) {
    kernel::reset();
    kernel::timer_reset();
    unsigned long j0 = jiffies;
    std::uint64_t b0 = kernel::busy_wait_us();
    // The argument is microseconds times 0x10C7, which is 2^32 / 1000000 rounded up: 1000 * 4295 =
    // 0x418958.
    for (int i = 0; i < 10; ++i) __const_udelay(0x418958);  // 1 ms each
    EXPECT_EQ(kernel::busy_wait_us() - b0, 10000u);
    EXPECT_EQ(jiffies - j0, 10u);
    // 999 us do not complete a jiffy; the single microsecond after them does.
    __const_udelay(0x10C7 * 999ul);
    EXPECT_EQ(jiffies - j0, 10u);
    __const_udelay(0x10C7);
    EXPECT_EQ(jiffies - j0, 11u);

    // Static, so that the lambda below needs no capture and can convert to the plain function
    // pointer in `ops`.
    static int timeouts;
    timeouts = 0;
    net_device_ops ops{};
    ops.tx_timeout = [](net_device*, unsigned int) { ++timeouts; };
    tx_queue q{};
    net_device dev{};
    dev.netdev_ops = &ops;
    dev.tx_queues = &q;
    dev.watchdog_timeout = 5;
    dev.state = 1;
    q.state = 1;
    q.trans_start = jiffies;
    kernel::watchdog_add(&dev);
    // After 5 ms the wait only equals the timeout; the sixth millisecond passes it and the
    // watchdog fires. The last two rows each wait longer than the timeout, but a queue that is not
    // stopped, or a device that is not running, keeps it quiet.
    struct Step {
        unsigned ms;
        bool running, stopped;
        int timeouts;
    } steps[] = {{5, true, true, 0}, {1, true, true, 1}, {10, true, false, 1}, {10, false, true, 1}};
    for (const auto& s : steps) {
        dev.state = s.running;
        q.state = s.stopped;
        kernel::advance_time_ms(s.ms);
        EXPECT_EQ(timeouts, s.timeouts);
    }
    // `dev` is a local, so the watchdog must let go of it before the test returns.
    kernel::watchdog_remove(&dev);
}

}  // namespace
