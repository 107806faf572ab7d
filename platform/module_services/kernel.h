// Host-facing side of the stand-in kernel: what tests, board drivers and
// benchmarks use to load modules and to play the kernel's users (file
// access, link requests, transmission), the hardware (interrupt lines, I/O
// ports) and time. The module-facing services are in platform/module_api.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/module_api/kernel.h"

namespace kernel {

// ---- Whole kernel -----------------------------------------------------------

// Forgets every module, device, allocation, log line and fault; the clock
// and the tick counter start again, and the calling thread's processor has
// interrupts on and holds nothing. Module code is not called.
void reset();
// One line per kind of object still alive (allocations, devices, classes,
// link kinds, packets, id tables, interrupt handlers, port claims, modules);
// empty when nothing is left.
std::string leak_report();

// A broken rule of the kernel (sleeping in atomic context, unbalanced
// unlock, double free, ...) is reported here. Default: print and abort.
using violation_handler = void (*)(const std::string& message);
void set_violation_handler(violation_handler handler);
void report_violation(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Modules ------------------------------------------------------------------

// Loads a module object with "name=value name2=value2" parameters. Returns
// 0 or a negative error; every refusal is logged at error level.
int load_module(const std::string& path, const std::string& parameters = "", module** loaded = nullptr);
int load_module_image(const void* image, size_t size, const std::string& parameters = "",
                      module** loaded = nullptr);
// Calls the module's exit and removes it. -ENOENT, or -EBUSY when another
// module uses its exports or it has no exit.
int unload_module(const std::string& name);
bool module_is_loaded(const std::string& name);
std::vector<std::string> loaded_modules();   // in load order
// The directory searched when a module is requested by alias (link kinds).
void set_module_directory(const std::string& directory);
// Loads the module of that name or alias from the module directory if it is
// not loaded yet. 0 or a negative error.
int request_module(const std::string& name_or_alias);
// A module's .modinfo values for key (e.g. "alias", "description", "parm").
std::vector<std::string> module_info(const std::string& module_name, const std::string& key);

// Exported symbol of a loaded module (one whose init has returned 0), else
// of the kernel; NULL when none.
void* find_symbol(const std::string& name);
template <typename F>
F* find_function(const std::string& name) { return reinterpret_cast<F*>(find_symbol(name)); }
// The kernel's export list (names modules may import).
std::vector<std::string> kernel_export_names();

// ---- Processors -----------------------------------------------------------------

// Each thread is one processor; ids are given on first use and returned when
// the thread ends. Threads alive at the same time have different ids.
int current_cpu();
bool local_irqs_disabled();
// True with interrupts off, a spinlock held, preemption disabled or inside a
// handler: sleeping is forbidden.
bool in_atomic_context();

// ---- Time -----------------------------------------------------------------------

// The virtual clock, advanced only by busy-wait delays and advance_time.
u64 now_ns();
void advance_time(u64 nanoseconds);      // also moves jiffies
unsigned long ticks();                   // jiffies

// ---- Kernel log ------------------------------------------------------------------

// Setting the environment variable KERNEL_LOG_ECHO copies every line to stderr.
struct log_entry {
    int level;              // 0..7, 4 when the message had no level
    std::string prefix;     // device prefix, e.g. "c2port c2port0: " or "eth0: "
    std::string text;       // the formatted message, without the prefix
};
std::vector<log_entry> log_entries();
void clear_log();
// Entries whose text contains fragment (any level when level < 0).
std::vector<log_entry> find_log(std::string_view fragment, int level = -1);
// Switches dynamic-debug call sites of a module on or off; file_fragment and
// format_fragment (empty = any) narrow the sites. Returns the sites changed.
int set_dynamic_debug(const std::string& module_name, const std::string& file_fragment,
                      const std::string& format_fragment, bool enable);

// ---- Fault injection --------------------------------------------------------------

// The n-th call (1-based, counted from now) of a failure point fails once
// with error. Points: "kmalloc", "alloc_netdev", "lstats", "skb",
// "register_netdevice", "rtnl_link_register", "class_create",
// "device_create", "idr_alloc", and "alloc" (any allocating call above).
void fail_nth_call(const std::string& point, int n, int error = -ENOMEM);
void clear_faults();
// Calls of a failure point since the last reset.
int failure_point_calls(const std::string& point);

// ---- Attribute files -----------------------------------------------------------------

// Paths: /sys/class/CLASS/DEVICE/FILE, /sys/module/MODULE/parameters/NAME.
// Results: bytes or a negative error (-ENOENT no file, -EACCES mode, -EIO
// no callback, -EINVAL bad request).
ssize_t file_read(const std::string& path, std::string* text);
ssize_t file_write(const std::string& path, std::string_view text);
ssize_t bin_file_read(const std::string& path, void* buffer, loff_t offset, size_t count);
ssize_t bin_file_write(const std::string& path, const void* data, loff_t offset, size_t count);
bool file_exists(const std::string& path);
int file_mode(const std::string& path);          // -ENOENT when absent
long bin_file_size(const std::string& path);     // the size callback's answer
// Entries directly below a directory path, sorted.
std::vector<std::string> list_directory(const std::string& path);

// ---- Network devices ----------------------------------------------------------------

net_device* find_netdev(const std::string& name);
std::vector<std::string> netdev_names();                        // sorted
std::vector<std::string> netdev_names_of_kind(const std::string& kind);

struct link_attribute {
    u16 type;                       // IFLA_*
    std::vector<u8> payload;
};
// The link-creation request: a device of kind (loading the module with alias
// "rtnl-link-KIND" when the kind is unknown), named name or by the kind's
// pattern. 0 or a negative error.
int create_link(const std::string& kind, const std::string& name,
                const std::vector<link_attribute>& attributes = {}, std::string* error_message = nullptr);
int delete_link(const std::string& name);

int dev_open(net_device* dev);
int dev_close(net_device* dev);
int dev_set_mac_address(net_device* dev, const u8* address);
int dev_change_carrier(net_device* dev, bool carrier);
// Sets or clears IFF_PROMISC / IFF_ALLMULTI and updates the receive mode.
int dev_set_rx_flags(net_device* dev, unsigned int flags);
int dev_add_multicast(net_device* dev, const u8* address);
rtnl_link_stats64 dev_get_stats(net_device* dev);
int dev_get_ts_info(net_device* dev, kernel_ethtool_ts_info* info);
// Runs the transmit watchdog's operation / the poll controller.
void dev_tx_timeout(net_device* dev);
void dev_poll(net_device* dev);
unsigned long carrier_changes(net_device* dev);

// A packet of len bytes copied from data, for dev; NULL on failure.
sk_buff* alloc_packet(net_device* dev, const void* data, size_t len, bool want_tx_timestamp = false);
// The kernel's transmit path: start-transmit of queue 0 with bottom halves
// off (under the queue lock unless the device is lock-less). On
// NETDEV_TX_BUSY the packet stays the caller's; -ENETDOWN when not running.
int dev_transmit(net_device* dev, sk_buff* skb);

struct received_packet {
    std::vector<u8> data;           // after the Ethernet header
    be16 protocol;
    u8 pkt_type;
};
// Packets handed to the kernel with netif_rx, oldest first (and forgotten).
std::vector<received_packet> take_received(net_device* dev);

struct tx_timestamp {
    std::string device;
    unsigned int len;
    u64 time_ns;
};
std::vector<tx_timestamp> take_tx_timestamps();

struct packet_counts {
    u64 allocated;
    u64 consumed;
    u64 dropped;
};
packet_counts packet_totals();

// ---- Interrupt lines ---------------------------------------------------------------------

int request_irq(unsigned int irq, irq_handler_t handler, void* dev_id, const std::string& name);
void free_irq(unsigned int irq, void* dev_id);
// The device asserts the line: delivered now on the calling processor (once
// its interrupts are on), or latched while the line is disabled.
void raise_irq(unsigned int irq);
int irq_disable_depth(unsigned int irq);
u64 irq_handled_count(unsigned int irq);        // handler calls that returned IRQ_HANDLED
u64 irq_unhandled_count(unsigned int irq);

// ---- Port I/O --------------------------------------------------------------------------

struct port_handler {
    std::function<u32(unsigned long port, int width)> read;             // width 1 or 2 bytes
    std::function<void(unsigned long port, u32 value, int width)> write;
};
int claim_ports(unsigned long base, unsigned long count, port_handler handler);
void release_ports(unsigned long base);

// ---- Random bytes ------------------------------------------------------------------------

void set_random_seed(u64 seed);

}  // namespace kernel
