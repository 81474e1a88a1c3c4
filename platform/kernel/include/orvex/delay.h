// Busy waits and the tick counter.
#pragma once

#include "orvex/compiler.h"

extern "C" {
// Busy-waits for (argument / 0x10C7) microseconds.
void __const_udelay(unsigned long xloops);
extern volatile unsigned long jiffies;
}

inline constexpr unsigned int HZ = 1000;
inline void udelay(unsigned long us) { __const_udelay(us * 0x10C7ul); }
