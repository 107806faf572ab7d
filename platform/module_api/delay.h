// Time: the busy-wait delay, the tick counter and yielding the processor.
#pragma once

#include "platform/module_api/types.h"

constexpr unsigned long HZ = 1000;   // ticks per second

extern "C" {
// Busy-waits loops / 4295 microseconds (udelay multiplies by 4295).
void __const_udelay(unsigned long loops);
// Ticks since boot, HZ per second.
extern volatile unsigned long jiffies;
// Yields the processor when rescheduling is due; may sleep. Returns 1 when it yielded.
int __SCT__cond_resched(void);
}

inline void udelay(unsigned long microseconds) { __const_udelay(microseconds * 4295); }
inline void ndelay(unsigned long nanoseconds) { __const_udelay((nanoseconds * 4295 + 999) / 1000); }
inline void mdelay(unsigned long milliseconds) {
    while (milliseconds--) udelay(1000);
}
inline int cond_resched() { return __SCT__cond_resched(); }

inline bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
