// The kernel's export table: the only names a module may import.
#include <cstring>

#include "platform/module_services/internal.h"

namespace kernel::detail {

// These have C++ linkage, so the parameter types are part of the linked name: changing them here
// but not at the definition, such as those of the port functions in irq.cpp, breaks the link. A
// return type that differs goes unnoticed.
int module_sprintf(char* buffer, const char* format, ...);
int module_snprintf(char* buffer, size_t size, const char* format, ...);
int module_sscanf(const char* text, const char* format, ...);
void* module_memcpy(void* dest, const void* src, size_t count);
void* module_memmove(void* dest, const void* src, size_t count);
void* module_memset(void* dest, int value, size_t count);
int module_memcmp(const void* a, const void* b, size_t count);
size_t module_strlen(const char* text);
u8 module_inb(unsigned long port);
void module_outb(u8 value, unsigned long port);
u16 module_inw(unsigned long port);
void module_outw(u16 value, unsigned long port);

namespace {

// Exports a function under its own name. The # operator takes the token as written, so
// FUNCTION(kfree) becomes {"kfree", address of kfree, false}.
#define FUNCTION(name) {#name, reinterpret_cast<const void*>(&name), false}
// Here the first argument is used only as text, so the exported name and the code behind it can
// differ: FUNCTION_AS(inb, module_inb) gives modules module_inb when they import "inb". The host
// library's functions of the same names, such as memcpy, stay out of the table this way.
#define FUNCTION_AS(name, implementation) {#name, reinterpret_cast<const void*>(&implementation), false}
// Goes through a const volatile pointer because reinterpret_cast may not remove volatile; the
// const_cast then drops it. A plain cast to const void* would not compile for a volatile object.
// The final true marks the address as that of an object, not of code.
#define DATA(name) {#name, static_cast<const void*>(const_cast<const void*>(reinterpret_cast<const volatile void*>(&name))), true}

// An entry takes the address of its symbol, so a name without a definition fails when the program
// is linked, not when a module is loaded. Names should be unique: find_kernel_export stops at the
// first match, while kernel_export_names would list both.
const kernel_export exports[] = {
    // Modules
    DATA(param_ops_int),
    // Memory
    FUNCTION(__kmalloc_cache_noprof), FUNCTION(kfree),
    // Locks and local interrupt control
    FUNCTION(mutex_lock), FUNCTION(mutex_unlock), FUNCTION(__mutex_init),
    FUNCTION(_raw_spin_lock), FUNCTION(_raw_spin_unlock), FUNCTION(_raw_spin_lock_irq),
    FUNCTION(_raw_spin_unlock_irq), FUNCTION(_raw_spin_lock_irqsave), FUNCTION(_raw_spin_unlock_irqrestore),
    FUNCTION(rtnl_lock), FUNCTION(rtnl_unlock),
    FUNCTION(arch_local_irq_disable), FUNCTION(arch_local_irq_enable), FUNCTION(arch_local_irq_save),
    FUNCTION(arch_local_irq_restore),
    // Processors
    FUNCTION(raw_smp_processor_id),
    // Time
    FUNCTION(__const_udelay), DATA(jiffies), FUNCTION(__SCT__cond_resched),
    // Text and logging
    FUNCTION_AS(sprintf, module_sprintf), FUNCTION_AS(snprintf, module_snprintf), FUNCTION_AS(sscanf, module_sscanf),
    FUNCTION(sized_strscpy), FUNCTION(_printk), FUNCTION(_dev_err), FUNCTION(_dev_info), FUNCTION(netdev_err),
    FUNCTION(netdev_warn), FUNCTION(netdev_notice), FUNCTION(__dynamic_netdev_dbg),
    FUNCTION_AS(memcpy, module_memcpy), FUNCTION_AS(memmove, module_memmove), FUNCTION_AS(memset, module_memset),
    FUNCTION_AS(memcmp, module_memcmp), FUNCTION_AS(strlen, module_strlen),
    // Classes and devices
    FUNCTION(class_create), FUNCTION(class_destroy), FUNCTION(device_create), FUNCTION(device_destroy),
    FUNCTION(device_unregister),
    // Ids
    FUNCTION(idr_preload), FUNCTION(idr_preload_end), FUNCTION(idr_alloc), FUNCTION(idr_remove),
    FUNCTION(idr_find), FUNCTION(idr_destroy),
    // Network devices and link kinds
    FUNCTION(alloc_netdev_mqs), FUNCTION(free_netdev), FUNCTION(ether_setup), FUNCTION(register_netdevice),
    FUNCTION(unregister_netdevice), FUNCTION(register_netdev), FUNCTION(unregister_netdev),
    FUNCTION(rtnl_link_register), FUNCTION(rtnl_link_unregister),
    FUNCTION(netif_tx_start_queue), FUNCTION(netif_tx_stop_queue), FUNCTION(netif_tx_wake_queue),
    FUNCTION(dev_trans_start), FUNCTION(netif_carrier_on), FUNCTION(netif_carrier_off), FUNCTION(dev_addr_mod),
    FUNCTION(eth_mac_addr), FUNCTION(eth_validate_addr), FUNCTION(ethtool_op_get_ts_info),
    FUNCTION(dev_lstats_read),
    // Packets
    FUNCTION(__netdev_alloc_skb), FUNCTION(skb_put), FUNCTION(eth_type_trans), FUNCTION(netif_rx),
    FUNCTION(skb_tstamp_tx), FUNCTION(consume_skb), FUNCTION(dev_kfree_skb_any_reason),
    // Interrupt lines and ports
    FUNCTION(disable_irq), FUNCTION(disable_irq_nosync), FUNCTION(enable_irq),
    FUNCTION_AS(inb, module_inb), FUNCTION_AS(outb, module_outb), FUNCTION_AS(inw, module_inw),
    FUNCTION_AS(outw, module_outw),
    // Other
    FUNCTION(crc32_le), DATA(byte_rev_table), FUNCTION(get_random_bytes),
};

#undef FUNCTION
#undef FUNCTION_AS
#undef DATA

}  // namespace

// Linear search by exact, case-sensitive text. The result points into the static table, so it
// stays valid for the whole run and must not be freed.
const kernel_export* find_kernel_export(const std::string& name) {
    for (const kernel_export& entry : exports)
        if (name == entry.name) return &entry;
    return nullptr;
}

// The count comes from the array's size, so a new entry needs no other change. The pointer must
// not be null, as it is written without a check.
const kernel_export* kernel_exports(size_t* count) {
    *count = sizeof exports / sizeof exports[0];
    return exports;
}

}  // namespace kernel::detail

namespace kernel {
// Copies the names in table order, unsorted. Names exported by loaded modules are not included.
std::vector<std::string> kernel_export_names() {
    size_t count;
    const detail::kernel_export* table = detail::kernel_exports(&count);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) names.push_back(table[i].name);
    return names;
}
}  // namespace kernel
