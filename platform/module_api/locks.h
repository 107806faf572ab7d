// Locks and local interrupt control.
//
// Spinlocks keep the caller from sleeping until they are released; the _irq
// and _irqsave forms also turn off interrupts on the calling processor.
// Mutexes sleep and must not be taken where sleeping is forbidden (with a
// spinlock held, with interrupts off, in an interrupt handler). The routing
// lock (rtnl) is the kernel's mutex around network-device configuration.
#pragma once

#include "platform/module_api/types.h"

extern "C" {

struct lock_class_key {
    u8 unused;
};

typedef struct raw_spinlock {
    u32 locked;
    s32 owner;          // processor id + 1 of the holder, 0 when free
} spinlock_t;
static_assert(sizeof(spinlock_t) == 8);

struct mutex {
    u32 state;          // 0 free, 1 held, 2 held with waiters
    s32 owner;          // processor id + 1 of the holder, 0 when free
    u64 owner_thread;
    const char* name;
    lock_class_key* key;
};
static_assert(sizeof(mutex) == 32);

void _raw_spin_lock(spinlock_t* lock);
void _raw_spin_unlock(spinlock_t* lock);
void _raw_spin_lock_irq(spinlock_t* lock);
void _raw_spin_unlock_irq(spinlock_t* lock);
unsigned long _raw_spin_lock_irqsave(spinlock_t* lock);
void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags);

void __mutex_init(struct mutex* lock, const char* name, lock_class_key* key);
void mutex_lock(struct mutex* lock);
void mutex_unlock(struct mutex* lock);

void rtnl_lock(void);
void rtnl_unlock(void);

// Local interrupt control of the calling processor (calls into the platform,
// not instructions, so the same object runs in a host process).
void arch_local_irq_disable(void);
void arch_local_irq_enable(void);
unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);

}  // extern "C"

// An all-zero lock is free, so static locks need no initialiser.
inline void spin_lock_init(spinlock_t* lock) {
    lock->locked = 0;
    lock->owner = 0;
}
inline void spin_lock(spinlock_t* lock) { _raw_spin_lock(lock); }
inline void spin_unlock(spinlock_t* lock) { _raw_spin_unlock(lock); }
inline void spin_lock_irq(spinlock_t* lock) { _raw_spin_lock_irq(lock); }
inline void spin_unlock_irq(spinlock_t* lock) { _raw_spin_unlock_irq(lock); }
inline void spin_lock_irqsave(spinlock_t* lock, unsigned long& flags) { flags = _raw_spin_lock_irqsave(lock); }
inline void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) { _raw_spin_unlock_irqrestore(lock, flags); }

inline void local_irq_disable() { arch_local_irq_disable(); }
inline void local_irq_enable() { arch_local_irq_enable(); }
inline void local_irq_save(unsigned long& flags) { flags = arch_local_irq_save(); }
inline void local_irq_restore(unsigned long flags) { arch_local_irq_restore(flags); }

// The lock-class name is the text of the argument, e.g. "&port->mutex".
#define mutex_init(lock)                            \
    do {                                            \
        static lock_class_key mutex_class_key_;     \
        __mutex_init((lock), #lock, &mutex_class_key_); \
    } while (0)

#define DEFINE_SPINLOCK(name) spinlock_t name = {0, 0}
#define DEFINE_MUTEX(name) struct mutex name = {0, 0, 0, #name, nullptr}
