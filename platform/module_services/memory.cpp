// Kernel memory and failure injection.
//
// Every block carries a header and a guard area behind it, so kfree can
// tell a foreign or freed pointer and a write past the end (module code is
// not instrumented by the host's sanitizers).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/module_services/internal.h"

namespace kernel::detail {
namespace {

// Hands out kernel memory blocks, checks them when they are freed, and makes chosen calls fail on
// request. Sizes are kept in live_blocks rather than in the blocks, so a pointer can be checked
// without reading the memory it names. Other services pass through failure_point, which counts the
// call and returns either 0 or the error armed by fail_nth_call. Blocks and faults have separate
// mutexes, and the call counters need neither.
constexpr size_t GUARD_BYTES = 32;
constexpr u8 GUARD_FILL = 0xcd;
constexpr u8 UNINITIALISED_FILL = 0xa5;

struct block_info {
    size_t size;
};

std::mutex memory_mutex;
std::unordered_map<const void*, block_info> live_blocks;
// Sum of the requested sizes in live_blocks, without guard bytes; it changes under memory_mutex
// together with the map.
size_t live_bytes;

struct fault {
    int remaining;      // calls until the failing one
    int error;
};
std::mutex fault_mutex;
std::map<std::string, fault> armed_faults;
// Mirrors whether armed_faults has entries, so that failure_point can skip the mutex in the usual
// case.
std::atomic<bool> faults_armed{false};

// In the order of fault_point, then the point of any allocation.
constexpr const char* point_names[] = {"kmalloc", "alloc_netdev", "lstats", "skb", "register_netdevice",
                                       "rtnl_link_register", "class_create", "device_create", "idr_alloc",
                                       "alloc"};
// Catches a fault_point added before idr_alloc without a matching name, which would shift every
// later index.
static_assert(static_cast<int>(fault_point::idr_alloc) == 8);
constexpr int POINT_COUNT = sizeof point_names / sizeof point_names[0];
constexpr int ANY_ALLOCATION = POINT_COUNT - 1;

// Calls are counted per processor so that counting never makes processors
// contend (packet allocation passes here for every packet).
struct alignas(SMP_CACHE_BYTES) point_counters {
    u64 calls[POINT_COUNT];
};
point_counters calls_per_cpu[NR_CPUS];

int point_index(const std::string& name) {
    for (int i = 0; i < POINT_COUNT; ++i)
        if (name == point_names[i]) return i;
    return -1;
}

}  // namespace

// Counts the call under its own point and, if it allocates, also under "alloc". Then it counts
// down any fault armed for either name and returns the error of one that reaches zero.
int failure_point(fault_point point, bool allocating) {
    int index = static_cast<int>(point);
    point_counters& counters = calls_per_cpu[cpu_id()];
    __atomic_store_n(&counters.calls[index], counters.calls[index] + 1, __ATOMIC_RELAXED);
    if (allocating)
        __atomic_store_n(&counters.calls[ANY_ALLOCATION], counters.calls[ANY_ALLOCATION] + 1, __ATOMIC_RELAXED);
    if (!faults_armed.load(std::memory_order_relaxed)) return 0;

    std::lock_guard guard(fault_mutex);
    int result = 0;
    auto count = [&](const char* name) {
        auto found = armed_faults.find(name);
        if (found == armed_faults.end()) return;
        // A fault fires once and is removed. Armed with 2, it drops to 1 on the first call and to
        // 0 on the second, which fails. If both names fire on the same call, the point's own error
        // wins and both entries are used up.
        if (--found->second.remaining == 0) {
            if (result == 0) result = found->second.error;
            armed_faults.erase(found);
        }
    };
    count(point_names[index]);
    if (allocating) count("alloc");
    faults_armed.store(!armed_faults.empty(), std::memory_order_relaxed);
    return result;
}

// Unlike clear_faults, this also sets the call counters back to zero.
void reset_faults() {
    std::lock_guard guard(fault_mutex);
    armed_faults.clear();
    faults_armed.store(false);
    for (auto& counters : calls_per_cpu)
        for (auto& calls : counters.calls) __atomic_store_n(&calls, 0, __ATOMIC_RELAXED);
}

void* kernel_alloc(size_t size, bool zero) {
    // Without this check, adding the guard could wrap around and yield a block smaller than asked
    // for.
    if (size > SIZE_MAX - GUARD_BYTES) fatal_violation("kernel block of %zu bytes", size);
    u8* block = static_cast<u8*>(std::malloc(size + GUARD_BYTES));
    if (!block) fatal_violation("host out of memory for a %zu-byte block", size);
    // Memory not requested as zeroed gets a visible pattern, so code that wrongly counts on zeroes
    // does not find them by luck.
    std::memset(block, zero ? 0 : UNINITIALISED_FILL, size);
    std::memset(block + size, GUARD_FILL, GUARD_BYTES);
    std::lock_guard guard(memory_mutex);
    live_blocks[block] = {size};
    live_bytes += size;
    return block;
}

void kernel_free(const void* pointer) {
    if (!pointer) return;
    size_t size;
    {
        std::lock_guard guard(memory_mutex);
        auto found = live_blocks.find(pointer);
        if (found == live_blocks.end()) {
            report_violation("kfree of %p, which is not a live kernel allocation (double free?)", pointer);
            return;
        }
        size = found->second.size;
        live_bytes -= size;
        // The entry must go before the memory does. Once freed, the address may be handed to
        // another thread, whose new entry would then be erased here.
        live_blocks.erase(found);
    }
    const u8* block = static_cast<const u8*>(pointer);
    for (size_t i = 0; i < GUARD_BYTES; ++i) {
        // For a 10-byte block, a stray write at offset 12 is reported as byte 2 beyond. Only the
        // first damaged byte is reported, and the block is still freed.
        if (block[size + i] != GUARD_FILL) {
            report_violation("write past the end of a %zu-byte allocation at %p (byte %zu beyond)", size, pointer, i);
            break;
        }
    }
    std::free(const_cast<void*>(pointer));
}

void reset_memory() {
    std::lock_guard guard(memory_mutex);
    for (auto& [pointer, info] : live_blocks) std::free(const_cast<void*>(pointer));
    live_blocks.clear();
    live_bytes = 0;
}

std::string memory_leaks() {
    std::lock_guard guard(memory_mutex);
    if (live_blocks.empty()) return "";
    return std::to_string(live_blocks.size()) + " kernel allocation(s) of " + std::to_string(live_bytes) +
           " bytes not freed\n";
}

}  // namespace kernel::detail

namespace kernel {

// The countdown starts with the next call, and arming a point again replaces its earlier fault. An
// n below 1 changes nothing. The error should be non-zero, because 0 would use up the fault
// without failing the call.
void fail_nth_call(const std::string& point, int n, int error) {
    if (detail::point_index(point) < 0) report_violation("fail_nth_call: unknown failure point %s", point.c_str());
    std::lock_guard guard(detail::fault_mutex);
    if (n < 1) return;
    detail::armed_faults[point] = {n, error};
    detail::faults_armed.store(true);
}

void clear_faults() {
    std::lock_guard guard(detail::fault_mutex);
    detail::armed_faults.clear();
    detail::faults_armed.store(false);
}

int failure_point_calls(const std::string& point) {
    int index = detail::point_index(point);
    if (index < 0) return 0;
    u64 total = 0;
    for (auto& counters : detail::calls_per_cpu) total += __atomic_load_n(&counters.calls[index], __ATOMIC_RELAXED);
    return static_cast<int>(total);
}

}  // namespace kernel

using namespace kernel;
using namespace kernel::detail;

extern "C" {

void* __kmalloc_cache_noprof(kmem_cache*, gfp_t flags, size_t size) {
    // Checked before the failure point, so a sleeping allocation in the wrong context is noticed
    // even when the call is made to fail.
    if (gfp_may_sleep(flags)) might_sleep("kmalloc");
    if (failure_point(fault_point::kmalloc) != 0) return nullptr;
    if (size > KMALLOC_MAX_SIZE) return nullptr;
    return kernel_alloc(size, (flags & GFP_FLAG_ZERO) != 0);
}

void kfree(const void* block) { kernel_free(block); }

}  // extern "C"
