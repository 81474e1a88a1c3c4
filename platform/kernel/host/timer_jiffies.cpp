/*
 * Keeps a virtual microsecond clock from which jiffies is derived, one tick per millisecond. Time
 * moves only through advance_time_us, which also runs the transmit watchdog at each tick, and
 * through busy waits, which do not. Watched devices sit in one list until removed or reset.
 */
#include "timer_jiffies.h"

#include <vector>

#include "orvex/delay.h"
#include "orvex/netdevice.h"

// Started away from 0 so that code comparing against a zero-filled field notices a tick.
extern "C" {
volatile unsigned long jiffies = 0x10000;
}

namespace kernel {
namespace {

std::uint64_t now_us;
std::uint64_t busy_us;
std::uint64_t xloops_remainder;

struct watched {
    net_device* dev;
    unsigned timeouts;
};
std::vector<watched>& watch_list() {
    static std::vector<watched> w;
    return w;
}

void run_watchdog() {
    for (auto& w : watch_list()) {
        net_device* dev = w.dev;
        if (!netif_running(dev) || !dev->tx_queues) continue;
        tx_queue* q = &dev->tx_queues[0];
        if (!(q->state & (1ul << QUEUE_STATE_DRV_XOFF))) continue;
        // The signed difference stays right when jiffies wraps. While the queue stays stopped and
        // trans_start is unchanged, the timeout fires again on every further tick.
        long waited = static_cast<long>(jiffies - q->trans_start);
        if (waited > dev->watchdog_timeout && dev->netdev_ops && dev->netdev_ops->tx_timeout) {
            ++w.timeouts;
            dev->netdev_ops->tx_timeout(dev, 0);
        }
    }
}

void move_clock(std::uint64_t us, bool timers) {
    // Counts millisecond boundaries crossed, so fractions are not lost: from 1500 us, adding 600
    // gives 2100 and one tick.
    std::uint64_t before = now_us / 1000;
    now_us += us;
    std::uint64_t after = now_us / 1000;
    for (std::uint64_t t = before; t < after; ++t) {
        jiffies = jiffies + 1;
        if (timers) run_watchdog();
    }
}

}  // namespace

std::uint64_t virtual_time_us() { return now_us; }
std::uint64_t busy_wait_us() { return busy_us; }
void advance_time_us(std::uint64_t us) { move_clock(us, true); }

void watchdog_add(net_device* dev) {
    watchdog_remove(dev);
    watch_list().push_back({dev, 0});
}

void watchdog_remove(net_device* dev) {
    auto& w = watch_list();
    for (auto it = w.begin(); it != w.end(); ++it)
        if (it->dev == dev) {
            w.erase(it);
            return;
        }
}

unsigned watchdog_timeouts(const net_device* dev) {
    for (const auto& w : watch_list())
        if (w.dev == dev) return w.timeouts;
    return 0;
}

// The clock and jiffies keep running on; only the watch list and the busy-wait figures are
// cleared.
void timer_reset() {
    watch_list().clear();
    busy_us = 0;
    xloops_remainder = 0;
}

}  // namespace kernel

// The argument is microseconds times 0x10C7 (2^32 / 10^6, rounded up): the busy wait moves
// the virtual clock by that many microseconds. A busy-waiting processor runs no timers.
extern "C" void __const_udelay(unsigned long xloops) {
    // Carries the part below a microsecond into the next call: 6000 gives 1 us and leaves 1705.
    std::uint64_t total = xloops + kernel::xloops_remainder;
    std::uint64_t us = total / 0x10C7;
    kernel::xloops_remainder = total % 0x10C7;
    kernel::busy_us += us;
    kernel::move_clock(us, false);
}
