// Spinlocks, mutexes and the routing lock.
//
// A spinlock spins on its word and keeps its holder from sleeping (preempt
// depth). A mutex sleeps on its word through the host's futex-backed atomic
// wait. Both remember their holder so that recursion, which would hang a
// real machine, is caught and reported instead.
#include <atomic>
#include <thread>

#include "platform/module_services/internal.h"

namespace kernel::detail {
namespace {

// Implements spinlocks, mutexes and the routing lock on atomic words kept inside the lock
// structures. The exported functions at the end are thin wrappers over the acquire and release
// pairs, which record the holder as processor id plus one for a spinlock and also as a per-thread
// token for a mutex. Tokens start at 1, so 0 means no holder in either field. A release by anyone
// but the recorded holder is reported and leaves the lock as it was.
u64 thread_token() {
    static std::atomic<u64> next{1};
    thread_local u64 token = next.fetch_add(1);
    return token;
}

void spin_acquire(spinlock_t* lock) {
    cpu_state& cpu = this_cpu();
    std::atomic_ref<s32> owner(lock->owner);
    if (owner.load(std::memory_order_relaxed) == cpu.id + 1)
        fatal_violation("spinlock %p taken again on cpu %d that holds it (deadlock)", static_cast<void*>(lock), cpu.id);
    ++cpu.preempt_depth;
    std::atomic_ref<u32> word(lock->locked);
    for (;;) {
        // Only the exchange that finds 0 takes the lock. Losers wait on plain loads, so they do
        // not keep writing the shared cache line.
        if (word.exchange(1, std::memory_order_acquire) == 0) break;
        while (word.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
    }
    owner.store(cpu.id + 1, std::memory_order_relaxed);
}

void spin_release(spinlock_t* lock) {
    cpu_state& cpu = this_cpu();
    std::atomic_ref<s32> owner(lock->owner);
    if (owner.load(std::memory_order_relaxed) != cpu.id + 1) {
        report_violation("spin_unlock of %p, which cpu %d does not hold", static_cast<void*>(lock), cpu.id);
        return;
    }
    // The owner is cleared while the word is still held. After the release store, this write could
    // wipe out the next holder's mark.
    owner.store(0, std::memory_order_relaxed);
    std::atomic_ref<u32>(lock->locked).store(0, std::memory_order_release);
    --cpu.preempt_depth;
}

struct mutex rtnl_mutex = {0, 0, 0, "rtnl_mutex", nullptr};

}  // namespace

void mutex_acquire(struct mutex* lock) {
    might_sleep("mutex_lock");
    if (std::atomic_ref<u64>(lock->owner_thread).load() == thread_token())
        fatal_violation("mutex %s taken again by its holder (deadlock)", lock->name ? lock->name : "?");
    // The word is 0 when free, 1 when held and 2 when held with possible sleepers. A thread that
    // had to queue takes the lock with 2, since others may still be asleep; the price is an
    // occasional needless wake-up.
    std::atomic_ref<u32> state(lock->state);
    u32 expected = 0;
    if (!state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        // Contended: mark waiters and sleep until the holder lets go.
        while (state.exchange(2, std::memory_order_acquire) != 0) state.wait(2);
    }
    std::atomic_ref<u64>(lock->owner_thread).store(thread_token());
    std::atomic_ref<s32>(lock->owner).store(cpu_id() + 1);
}

void mutex_release(struct mutex* lock) {
    if (std::atomic_ref<u64>(lock->owner_thread).load() != thread_token()) {
        report_violation("mutex_unlock of %s by a thread that does not hold it", lock->name ? lock->name : "?");
        return;
    }
    std::atomic_ref<u64>(lock->owner_thread).store(0);
    std::atomic_ref<s32>(lock->owner).store(0);
    std::atomic_ref<u32> state(lock->state);
    // An old value of 1 means nobody slept. After 2, one sleeper is woken and puts 2 back, so its
    // own release wakes the next.
    if (state.exchange(0, std::memory_order_release) == 2) state.notify_one();
}

void spin_acquire_internal(spinlock_t* lock) { spin_acquire(lock); }
void spin_release_internal(spinlock_t* lock) { spin_release(lock); }

bool rtnl_held_by_me() { return std::atomic_ref<u64>(rtnl_mutex.owner_thread).load() == thread_token(); }

void assert_rtnl(const char* what) {
    if (!rtnl_held_by_me()) report_violation("%s called without the routing lock", what);
}

// Clears the lock without waking sleepers, so no thread may hold it or wait for it here.
void reset_rtnl() {
    rtnl_mutex.state = 0;
    rtnl_mutex.owner = 0;
    rtnl_mutex.owner_thread = 0;
}

}  // namespace kernel::detail

using namespace kernel;
using namespace kernel::detail;

extern "C" {

void _raw_spin_lock(spinlock_t* lock) { spin_acquire(lock); }
void _raw_spin_unlock(spinlock_t* lock) { spin_release(lock); }

void _raw_spin_lock_irq(spinlock_t* lock) {
    // Interrupts go off before the lock is taken and come back after it is released. Otherwise a
    // handler on this processor could spin on a lock that the code it interrupted holds.
    local_irqs_off();
    spin_acquire(lock);
}
void _raw_spin_unlock_irq(spinlock_t* lock) {
    spin_release(lock);
    local_irqs_on();
}

unsigned long _raw_spin_lock_irqsave(spinlock_t* lock) {
    unsigned long flags = arch_local_irq_save();
    spin_acquire(lock);
    return flags;
}
void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) {
    spin_release(lock);
    arch_local_irq_restore(flags);
}

void __mutex_init(struct mutex* lock, const char* name, lock_class_key* key) {
    lock->state = 0;
    lock->owner = 0;
    lock->owner_thread = 0;
    lock->name = name;
    lock->key = key;
}
void mutex_lock(struct mutex* lock) { mutex_acquire(lock); }
void mutex_unlock(struct mutex* lock) { mutex_release(lock); }

void rtnl_lock(void) { mutex_acquire(&rtnl_mutex); }
void rtnl_unlock(void) { mutex_release(&rtnl_mutex); }

}  // extern "C"
