// Processors and per-processor data. Every thread that enters the kernel
// runs as one processor with its own id, so per-processor data touched only
// by its own processor needs no lock.
#pragma once

#include "platform/module_api/types.h"

constexpr int NR_CPUS = 64;
// Two lines: neighbouring lines are fetched in pairs, so per-processor data
// 64 bytes apart would still be shared.
constexpr size_t SMP_CACHE_BYTES = 128;

extern "C" {
// Id of the processor the caller runs on, 0 .. NR_CPUS - 1.
int raw_smp_processor_id(void);
}

// Per-processor objects are arrays with one cache-line-aligned element per
// processor; these select the element of one processor.
template <typename T>
inline T* per_cpu_ptr(T* base, int cpu) { return base + cpu; }
template <typename T>
inline T* this_cpu_ptr(T* base) { return base + raw_smp_processor_id(); }

// 64-bit statistics counters. On a 64-bit machine a counter is one word that
// only its own processor writes; readers of other processors see whole
// values. The relaxed accesses are plain moves, not locked operations.
struct u64_stats_t {
    u64 value;
};
struct u64_stats_sync {};

inline void u64_stats_add(u64_stats_t* counter, u64 amount) {
    __atomic_store_n(&counter->value, __atomic_load_n(&counter->value, __ATOMIC_RELAXED) + amount,
                     __ATOMIC_RELAXED);
}
inline void u64_stats_inc(u64_stats_t* counter) { u64_stats_add(counter, 1); }
inline u64 u64_stats_read(const u64_stats_t* counter) {
    return __atomic_load_n(&counter->value, __ATOMIC_RELAXED);
}
inline void u64_stats_update_begin(u64_stats_sync*) {}
inline void u64_stats_update_end(u64_stats_sync*) {}
