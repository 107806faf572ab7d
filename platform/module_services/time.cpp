// The virtual clock. Busy-wait delays advance it instead of spending real
// time, so protocol timing can be measured exactly and tests stay fast.
// jiffies follows the clock at HZ ticks per second.
#include <atomic>
#include <thread>

#include "platform/module_services/internal.h"

namespace kernel::detail {
namespace {

// Starts five minutes before the 32-bit tick counter wraps, so code that
// stores ticks in 32 bits meets the wrap early.
constexpr unsigned long INITIAL_JIFFIES = static_cast<unsigned long>(static_cast<unsigned int>(-300 * static_cast<int>(HZ)));
constexpr u64 NS_PER_TICK = 1000000000ull / HZ;

std::atomic<u64> clock_ns{0};

void advance(u64 nanoseconds) {
    u64 now = clock_ns.fetch_add(nanoseconds) + nanoseconds;
    unsigned long wanted = INITIAL_JIFFIES + now / NS_PER_TICK;
    // Concurrent advances may finish out of order; the tick count only moves forward.
    std::atomic_ref<unsigned long> ticks(const_cast<unsigned long&>(jiffies));
    unsigned long current = ticks.load();
    while (static_cast<long>(wanted - current) > 0 && !ticks.compare_exchange_weak(current, wanted)) {
    }
}

}  // namespace

void reset_time() {
    clock_ns.store(0);
    jiffies = INITIAL_JIFFIES;
}

}  // namespace kernel::detail

namespace kernel {
u64 now_ns() { return detail::clock_ns.load(); }
void advance_time(u64 nanoseconds) { detail::advance(nanoseconds); }
unsigned long ticks() { return jiffies; }
}  // namespace kernel

extern "C" {

volatile unsigned long jiffies = kernel::detail::INITIAL_JIFFIES;

// 4295 loops are one microsecond (2^32 / 10^6 rounded up).
void __const_udelay(unsigned long loops) {
    kernel::detail::advance(static_cast<u64>((static_cast<unsigned __int128>(loops) * 1000) / 4295));
}

int __SCT__cond_resched(void) {
    kernel::detail::might_sleep("cond_resched");
    std::this_thread::yield();
    return 0;
}

}  // extern "C"
