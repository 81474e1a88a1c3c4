// Virtual time of the stand-in kernel: the tick counter `jiffies` (1000 ticks a second),
// busy waits that advance the clock instead of spinning, and the transmit watchdog.
#pragma once

#include <cstdint>

struct net_device;

namespace kernel {

// Microseconds of virtual time since the kernel started.
std::uint64_t virtual_time_us();

// Lets `us` microseconds pass: jiffies follows, and the watchdog runs at every tick.
void advance_time_us(std::uint64_t us);
inline void advance_time_ms(std::uint64_t ms) { advance_time_us(ms * 1000); }

// Total of all busy waits (__const_udelay), in microseconds.
std::uint64_t busy_wait_us();

// Devices whose transmit queue the watchdog watches. On each tick it calls the device's
// `tx_timeout` when the device is running, its queue is stopped and more than
// `watchdog_timeout` ticks have passed since the queue's `trans_start`.
void watchdog_add(net_device* dev);
void watchdog_remove(net_device* dev);
unsigned watchdog_timeouts(const net_device* dev);

void timer_reset();

}  // namespace kernel
