// State shared between the stand-in kernel's service files.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/module_services/kernel.h"

namespace kernel::detail {

// ---- Processors (cpu.cpp) ----
struct cpu_state {
    int id = -1;
    bool irqs_off = false;
    int preempt_depth = 0;      // spinlocks held, preloads, bottom halves off
    int handler_depth = 0;      // inside an interrupt handler
    std::vector<unsigned int> deferred_irqs;   // raised here while interrupts were off
};
cpu_state& this_cpu();
int cpu_id();
// Reports a sleeping call made where sleeping is forbidden.
void might_sleep(const char* what);
// Interrupts on for this processor: runs interrupts deferred while off.
void local_irqs_on();
void local_irqs_off();
// The calling thread's processor back to interrupts on, nothing held.
void reset_this_cpu();
// A rule so badly broken that going on would hang or corrupt: report and abort.
[[noreturn]] void fatal_violation(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Locks (locks.cpp) ----
void mutex_acquire(struct mutex* lock);
void mutex_release(struct mutex* lock);
void spin_acquire_internal(spinlock_t* lock);
void spin_release_internal(spinlock_t* lock);
bool rtnl_held_by_me();
void assert_rtnl(const char* what);
void reset_rtnl();

// ---- Faults (memory.cpp) ----
enum class fault_point : int {
    kmalloc, alloc_netdev, lstats, skb, register_netdevice, rtnl_link_register, class_create, device_create, idr_alloc,
};
// 0, or the injected error for this call of the point. Allocating points
// also count for the point "alloc".
int failure_point(fault_point point, bool allocating = true);
void reset_faults();

// ---- Memory (memory.cpp) ----
void* kernel_alloc(size_t size, bool zero);    // tracked like kmalloc, never fails
void kernel_free(const void* block);
void reset_memory();
std::string memory_leaks();

// ---- Parts' resets and leak reports ----
void reset_time();
void reset_log();
void reset_sysfs();
std::string sysfs_leaks();
void reset_idr();
std::string idr_leaks();
void reset_netdev();
std::string netdev_leaks();
void reset_packets();
std::string packet_leaks();
void reset_irq();
std::string irq_leaks();
void reset_random();
void reset_modules();
std::string module_leaks();

// ---- Logging (log.cpp) ----
void log_line(int level, const std::string& prefix, const char* format, va_list args);
void log_text(int level, const std::string& prefix, const std::string& text);
std::string device_prefix(const device* dev);
std::string netdev_prefix(const net_device* dev);
void register_ddebug_sites(const std::string& module_name, _ddebug* first, size_t count);
void unregister_ddebug_sites(const std::string& module_name);

// ---- Files (sysfs.cpp) ----
void add_parameter_file(const std::string& path, const kernel_param* param);
void remove_parameter_files(const std::string& prefix);

// ---- Network (netdev.cpp, skbuff.cpp) ----
void free_received(net_device* dev);
void free_packet(sk_buff* skb, bool consumed);

// ---- Exports (exports.cpp) ----
struct kernel_export {
    const char* name;
    const void* address;
    bool is_data;
};
const kernel_export* find_kernel_export(const std::string& name);
const kernel_export* kernel_exports(size_t* count);

// ---- Modules (loader.cpp) ----
// Whether any object of the kernel still points into [begin, end) of an
// unloaded module (reported as violations by the loader).
void check_references_into(const std::string& module_name, const void* begin, const void* end);
bool points_into(const void* pointer, const void* begin, const void* end);
// Maps, links and checks a module object and applies the parameters as a
// load does, then discards it: nothing is published and none of the
// module's code runs. 0 or the error the load would give.
int link_module_image(const void* image, size_t size, const std::string& parameters);
void check_netdev_references(const std::string& module_name, const void* begin, const void* end);
void check_sysfs_references(const std::string& module_name, const void* begin, const void* end);
void check_irq_references(const std::string& module_name, const void* begin, const void* end);

}  // namespace kernel::detail
