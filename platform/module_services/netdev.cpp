// Network devices, link kinds and the kernel's side of device configuration
// and transmission.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/module_services/internal.h"

namespace kernel::detail {

namespace {

// Carries network devices from allocation through registration, opening, traffic and removal, and
// keeps the link kinds from which devices are created by name. Each device points through
// kernel_state to a private record, and netdev_mutex guards the tables of records and kinds. The
// routing lock is taken first and netdev_mutex inside it. Driver callbacks run without
// netdev_mutex, since they may call back into functions that take it. Received packets wait in the
// record until take_received collects them or the device goes away.
constexpr u8 NETREG_REGISTERED = 1;
constexpr u8 NETREG_UNREGISTERED = 2;
// A "%d" pattern is tried with 0 to 32767 before assign_name gives up with -ENFILE.
constexpr int NAME_NUMBERS = 32768;

struct netdev_record {
    net_device* dev;
    void* block;
    bool registered = false;
    // Guards received alone, so packet delivery does not contend with the device tables.
    std::mutex rx_mutex;
    std::deque<sk_buff*> received;
    std::atomic<unsigned long> carrier_changes{0};
};

// Guards the sets below; configuration itself is serialised by the routing lock.
std::mutex netdev_mutex;
// Every device from alloc_netdev_mqs until it is freed, registered or not; record_of trusts a
// record only if it is in this set.
std::set<netdev_record*> allocated;
std::vector<netdev_record*> registered;     // registration order
std::map<std::string, rtnl_link_ops*> link_kinds;
int next_ifindex = 1;

netdev_record* record_of(const net_device* dev) {
    auto* record = static_cast<netdev_record*>(dev->kernel_state);
    std::lock_guard guard(netdev_mutex);
    // Membership is tested first, so record->dev is read only for a record known to be alive. The
    // function takes netdev_mutex itself and must not be called with it held.
    if (!allocated.count(record) || record->dev != dev) {
        report_violation("%p is not a network device of this kernel", static_cast<const void*>(dev));
        return nullptr;
    }
    return record;
}

// The caller must hold netdev_mutex, as the list may otherwise change during the walk.
net_device* find_registered(const std::string& name) {
    for (netdev_record* record : registered)
        if (name == record->dev->name) return record->dev;
    return nullptr;
}

// Resolves a "%d" pattern to the lowest free number (netdev_mutex held).
int assign_name(net_device* dev) {
    std::string pattern = dev->name;
    if (pattern.empty() || pattern.find('/') != std::string::npos || pattern.find(' ') != std::string::npos)
        return -EINVAL;
    size_t percent = pattern.find('%');
    // A name without a pattern is taken as it is or refused with -EEXIST.
    if (percent == std::string::npos) return find_registered(pattern) ? -EEXIST : 0;
    // The single "%" allowed must begin "%d"; anything else is refused.
    if (pattern.compare(percent, 2, "%d") != 0 || pattern.find('%', percent + 1) != std::string::npos)
        return -EINVAL;
    // Numbers freed by removed devices are used again: with eth0 and eth2 registered, "eth%d"
    // becomes eth1.
    for (int number = 0; number < NAME_NUMBERS; ++number) {
        std::string name = pattern.substr(0, percent) + std::to_string(number) + pattern.substr(percent + 2);
        // Longer numbers only make the name longer, so once one does not fit there is no point in
        // going on.
        if (name.size() >= IFNAMSIZ) return -EINVAL;
        if (!find_registered(name)) {
            std::memcpy(dev->name, name.c_str(), name.size() + 1);
            return 0;
        }
    }
    return -ENFILE;
}

// Releases the memory only. Callers must already have dealt with the queued packets and with the
// record's place in the tables.
void free_storage(netdev_record* record) {
    net_device* dev = record->dev;
    for (netdev_hw_addr* address = dev->mc.head; address;) {
        netdev_hw_addr* next = address->next;
        delete address;
        address = next;
    }
    std::free(dev->lstats);
    std::free(dev->_tx);
    std::free(dev->_rx);
    // The device lies inside this block, so everything reached through dev has to be freed before
    // it.
    std::free(record->block);
    delete record;
}

void update_rx_mode(net_device* dev) {
    // Nothing is passed on while the device is down; dev_open calls this again once IFF_UP is set,
    // so flags and addresses changed in the meantime still reach the driver.
    if (!(dev->flags & IFF_UP) || !dev->netdev_ops->ndo_set_rx_mode) return;
    // The receive mode is set under the device's address lock with bottom halves off.
    cpu_state& cpu = this_cpu();
    ++cpu.preempt_depth;
    dev->netdev_ops->ndo_set_rx_mode(dev);
    --cpu.preempt_depth;
}

void close_device(net_device* dev) {
    if (!netif_running(dev)) return;
    // The driver's stop callback runs while the device is still marked as started; the marks are
    // cleared only afterwards. The caller holds the routing lock.
    if (dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
    __atomic_fetch_and(&dev->state, ~LINK_STATE_START, __ATOMIC_RELAXED);
    dev->flags &= ~IFF_UP;
}

rtnl_link_ops* find_kind(const std::string& kind) {
    std::lock_guard guard(netdev_mutex);
    auto found = link_kinds.find(kind);
    return found == link_kinds.end() ? nullptr : found->second;
}

// Holds the routing lock for a scope, so early returns release it too. The lock is not recursive,
// so a function using this must not be called by a thread that already holds it, such as from a
// dellink callback.
struct rtnl_scope {
    rtnl_scope() { rtnl_lock(); }
    ~rtnl_scope() { rtnl_unlock(); }
};

}  // namespace

void free_received(net_device* dev) {
    // Reads the record directly instead of through record_of, because free_netdev has already
    // taken it out of allocated by the time it calls this.
    auto* record = static_cast<netdev_record*>(dev->kernel_state);
    std::lock_guard guard(record->rx_mutex);
    for (sk_buff* skb : record->received) free_packet(skb, false);
    record->received.clear();
}

// Frees everything without calling drivers or checking registration. It does not go through
// free_netdev, which would lock netdev_mutex a second time and erase from the set being walked.
void reset_netdev() {
    std::lock_guard guard(netdev_mutex);
    for (netdev_record* record : allocated) {
        for (sk_buff* skb : record->received) free_packet(skb, false);
        free_storage(record);
    }
    allocated.clear();
    registered.clear();
    link_kinds.clear();
    next_ifindex = 1;
    // Resets the routing lock by force, so no thread may be using it at this point.
    reset_rtnl();
}

// Returns an empty string when no device or link kind is left.
std::string netdev_leaks() {
    std::lock_guard guard(netdev_mutex);
    std::string report;
    for (netdev_record* record : allocated)
        report += std::string("network device \"") + record->dev->name + "\" " +
                  (record->registered ? "still registered" : "not freed") + "\n";
    for (auto& [kind, ops] : link_kinds) report += "link kind \"" + kind + "\" still registered\n";
    return report;
}

void check_netdev_references(const std::string& module_name, const void* begin, const void* end) {
    std::lock_guard guard(netdev_mutex);
    // The operation tables are compared by address only and the kind is printed from the map's own
    // key, so nothing inside the removed module is read.
    for (auto& [kind, ops] : link_kinds)
        if (points_into(ops, begin, end))
            report_violation("module %s was removed but its link kind \"%s\" is still registered",
                             module_name.c_str(), kind.c_str());
    for (netdev_record* record : allocated) {
        const net_device* dev = record->dev;
        if (points_into(dev->netdev_ops, begin, end) || points_into(dev->rtnl_link_ops, begin, end) ||
            points_into(dev->ethtool_ops, begin, end))
            report_violation("module %s was removed but device \"%s\" still uses its operations",
                             module_name.c_str(), dev->name);
    }
}

}  // namespace kernel::detail

namespace kernel {

using namespace detail;

// The pointer is returned after the mutex is released, so it stays good only as long as nobody
// removes the device.
net_device* find_netdev(const std::string& name) {
    std::lock_guard guard(netdev_mutex);
    return find_registered(name);
}

std::vector<std::string> netdev_names() {
    std::lock_guard guard(netdev_mutex);
    std::vector<std::string> names;
    for (netdev_record* record : registered) names.push_back(record->dev->name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> netdev_names_of_kind(const std::string& kind) {
    std::lock_guard guard(netdev_mutex);
    std::vector<std::string> names;
    for (netdev_record* record : registered)
        if (record->dev->rtnl_link_ops && kind == record->dev->rtnl_link_ops->kind) names.push_back(record->dev->name);
    std::sort(names.begin(), names.end());
    return names;
}

// Builds the attribute table a link driver expects, finds the driver by kind, loading its module
// if needed, and lets it create and register the device. The driver's own message is copied to
// error_message when a callback fails and has set one.
int create_link(const std::string& kind, const std::string& name, const std::vector<link_attribute>& attributes,
                std::string* error_message) {
    if (name.size() >= IFNAMSIZ) return -EINVAL;
    // Owns the bytes that tb points to and must outlive the callbacks. Growing the outer vector
    // moves the inner ones, but their buffers stay in place, so earlier pointers in tb remain
    // valid.
    std::vector<std::vector<u8>> storage;
    nlattr* tb[IFLA_MAX + 1] = {};
    for (const link_attribute& attribute : attributes) {
        // The header stores the total length in 16 bits, so the payload may be at most 0xffff less
        // the header.
        if (attribute.type > IFLA_MAX || attribute.payload.size() > 0xffff - NLA_HDRLEN) return -EINVAL;
        std::vector<u8>& bytes = storage.emplace_back(NLA_HDRLEN + attribute.payload.size());
        nlattr header{static_cast<u16>(bytes.size()), attribute.type};
        std::memcpy(bytes.data(), &header, sizeof header);
        std::memcpy(bytes.data() + NLA_HDRLEN, attribute.payload.data(), attribute.payload.size());
        // If a type is given twice, the later attribute replaces the earlier one.
        tb[attribute.type] = reinterpret_cast<nlattr*>(bytes.data());
    }

    rtnl_link_ops* ops = find_kind(kind);
    if (!ops) {
        // Loading a module takes the routing lock in its init, so ask without it.
        request_module("rtnl-link-" + kind);
        ops = find_kind(kind);
        if (!ops) return -EOPNOTSUPP;
    }
    // Taken only after the module request and held to the end, so the driver's validate and
    // newlink callbacks run under the routing lock.
    rtnl_scope routing;
    netlink_ext_ack ack{};
    if (ops->validate) {
        int error = ops->validate(tb, nullptr, &ack);
        if (error) {
            if (error_message && ack.message) *error_message = ack.message;
            return error;
        }
    }
    // Without a name, the kind supplies a pattern: kind "dummy" gives "dummy%d", which
    // registration turns into dummy0 if that is free.
    std::string pattern = name.empty() ? kind + "%d" : name;
    net_device* dev = alloc_netdev_mqs(static_cast<int>(ops->priv_size), pattern.c_str(),
                                       name.empty() ? NET_NAME_ENUM : NET_NAME_USER, ops->setup, 1, 1);
    if (!dev) return -ENOMEM;
    dev->rtnl_link_ops = ops;
    // Applied after allocation because the setup callback fills in the default MTU and would
    // overwrite it. A payload that is not 4 bytes long is ignored.
    if (tb[IFLA_MTU] && nla_len(tb[IFLA_MTU]) == 4) std::memcpy(&dev->mtu, nla_data(tb[IFLA_MTU]), 4);
    if (tb[IFLA_ADDRESS]) {
        // addr_len is known only after setup has run. A shorter address is refused, and of a
        // longer one only the first addr_len bytes are used.
        if (nla_len(tb[IFLA_ADDRESS]) < dev->addr_len) {
            free_netdev(dev);
            return -EINVAL;
        }
        dev_addr_mod(dev, 0, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        dev->addr_assign_type = NET_ADDR_SET;
    }
    // A newlink callback has to register the device itself; without one, it is registered here
    // directly.
    int error = ops->newlink ? ops->newlink(dev, tb, nullptr, &ack) : register_netdevice(dev);
    if (error) {
        // An unregistered device still belongs to this function and is freed. One that did get
        // registered stays, since free_netdev would refuse it.
        if (dev->reg_state != NETREG_REGISTERED) free_netdev(dev);
        if (error_message && ack.message) *error_message = ack.message;
    }
    return error;
}

// Only devices that belong to a link kind can be deleted this way; others give -EOPNOTSUPP. The
// dellink callback runs with the routing lock held, so it must unregister through
// unregister_netdevice, not unregister_netdev.
int delete_link(const std::string& name) {
    rtnl_scope routing;
    net_device* dev = find_netdev(name);
    if (!dev) return -ENODEV;
    const rtnl_link_ops* ops = dev->rtnl_link_ops;
    if (!ops) return -EOPNOTSUPP;
    if (ops->dellink)
        ops->dellink(dev);
    else
        unregister_netdevice(dev);
    return 0;
}

// Opening a running device succeeds without calling the driver again. If the address check or
// ndo_open fails, the device stays down and the error is passed on.
int dev_open(net_device* dev) {
    rtnl_scope routing;
    if (netif_running(dev)) return 0;
    const net_device_ops* ops = dev->netdev_ops;
    if (ops->ndo_validate_addr) {
        if (int error = ops->ndo_validate_addr(dev)) return error;
    }
    if (ops->ndo_open) {
        if (int error = ops->ndo_open(dev)) return error;
    }
    __atomic_fetch_or(&dev->state, LINK_STATE_START, __ATOMIC_RELAXED);
    // Must come before update_rx_mode, which does nothing without IFF_UP.
    dev->flags |= IFF_UP;
    update_rx_mode(dev);
    return 0;
}

int dev_close(net_device* dev) {
    rtnl_scope routing;
    close_device(dev);
    return 0;
}

int dev_set_mac_address(net_device* dev, const u8* address) {
    rtnl_scope routing;
    if (!dev->netdev_ops->ndo_set_mac_address) return -EOPNOTSUPP;
    sockaddr socket_address{};
    // The address travels in a sockaddr whose family is the device's hardware type, the form that
    // eth_mac_addr also reads.
    socket_address.sa_family = dev->type;
    std::memcpy(socket_address.sa_data, address, dev->addr_len);
    return dev->netdev_ops->ndo_set_mac_address(dev, &socket_address);
}

int dev_change_carrier(net_device* dev, bool carrier) {
    rtnl_scope routing;
    if (!dev->netdev_ops->ndo_change_carrier) return -EOPNOTSUPP;
    return dev->netdev_ops->ndo_change_carrier(dev, carrier);
}

int dev_set_rx_flags(net_device* dev, unsigned int flags) {
    rtnl_scope routing;
    constexpr unsigned int mask = IFF_PROMISC | IFF_ALLMULTI;
    // Only the two bits in the mask can change. A caller passing IFF_UP, for instance, neither
    // opens nor closes the device.
    dev->flags = (dev->flags & ~mask) | (flags & mask);
    update_rx_mode(dev);
    return 0;
}

int dev_add_multicast(net_device* dev, const u8* address) {
    rtnl_scope routing;
    // Allocated with new because free_storage uses delete. An address added twice gets two
    // entries.
    auto* entry = new netdev_hw_addr{};
    std::memcpy(entry->addr, address, dev->addr_len);
    // The walk follows the links themselves rather than the entries, so an empty list needs no
    // special case and the order of adding is kept.
    netdev_hw_addr** tail = &dev->mc.head;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
    ++dev->mc.count;
    update_rx_mode(dev);
    return 0;
}

// Prefers the driver's 64-bit callback, then its older one, and falls back to the counters in the
// device itself.
rtnl_link_stats64 dev_get_stats(net_device* dev) {
    rtnl_link_stats64 stats{};
    const net_device_ops* ops = dev->netdev_ops;
    if (ops->ndo_get_stats64) {
        ops->ndo_get_stats64(dev, &stats);
        return stats;
    }
    const net_device_stats* source = ops->ndo_get_stats ? ops->ndo_get_stats(dev) : &dev->stats;
    // The copy below treats both structures as arrays of counters starting at rx_packets, so they
    // must agree in size and field order. The assertion checks only the size.
    static_assert(sizeof(net_device_stats) == sizeof(rtnl_link_stats64));
    const unsigned long* from = &source->rx_packets;
    u64* to = &stats.rx_packets;
    for (size_t i = 0; i < sizeof(stats) / sizeof(u64); ++i) to[i] = from[i];
    return stats;
}

int dev_get_ts_info(net_device* dev, kernel_ethtool_ts_info* info) {
    *info = {};
    // An index of -1 means no hardware clock. It is set before the driver is asked, so a callback
    // that leaves the field alone still reports none.
    info->phc_index = -1;
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_ts_info) {
        info->so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
        return 0;
    }
    return dev->ethtool_ops->get_ts_info(dev, info);
}

void dev_tx_timeout(net_device* dev) {
    if (!dev->netdev_ops->ndo_tx_timeout) return;
    // The watchdog runs as a timer with the queue's transmit lock held.
    cpu_state& cpu = this_cpu();
    // Raised on top of what the spinlock adds, to match a timer's context; a driver handler that
    // tries to sleep here breaks the same rule as under a lock.
    ++cpu.preempt_depth;
    netdev_queue* queue = netdev_get_tx_queue(dev, 0);
    spin_acquire_internal(&queue->xmit_lock);
    dev->netdev_ops->ndo_tx_timeout(dev, 0);
    spin_release_internal(&queue->xmit_lock);
    --cpu.preempt_depth;
}

void dev_poll(net_device* dev) {
    if (dev->netdev_ops->ndo_poll_controller) dev->netdev_ops->ndo_poll_controller(dev);
}

unsigned long carrier_changes(net_device* dev) {
    netdev_record* record = record_of(dev);
    return record ? record->carrier_changes.load() : 0;
}

// A packet sent to a stopped device is freed and -ENETDOWN returned. With NETDEV_TX_BUSY from a
// stopped queue, the driver has not been called and the packet stays with the caller.
int dev_transmit(net_device* dev, sk_buff* skb) {
    if (!netif_running(dev)) {
        free_packet(skb, false);
        return -ENETDOWN;
    }
    netdev_queue* queue = netdev_get_tx_queue(dev, 0);
    cpu_state& cpu = this_cpu();
    ++cpu.preempt_depth;    // transmission runs with bottom halves off
    int result;
    if (netif_tx_queue_stopped(queue)) {
        result = NETDEV_TX_BUSY;
    } else if (dev->lltx) {
        result = dev->netdev_ops->ndo_start_xmit(skb, dev);
    } else {
        spin_acquire_internal(&queue->xmit_lock);
        result = dev->netdev_ops->ndo_start_xmit(skb, dev);
        // Written while the transmit lock is still held, and only for packets the driver accepted,
        // so dev_trans_start does not count refused ones.
        if (result == NETDEV_TX_OK) __atomic_store_n(&queue->trans_start, jiffies, __ATOMIC_RELAXED);
        spin_release_internal(&queue->xmit_lock);
    }
    --cpu.preempt_depth;
    return result;
}

// Returns copies of the packets received so far, oldest first, and empties the queue. An unknown
// device is reported and gives an empty list.
std::vector<received_packet> take_received(net_device* dev) {
    netdev_record* record = record_of(dev);
    std::vector<received_packet> packets;
    if (!record) return packets;
    std::deque<sk_buff*> queue;
    {
        std::lock_guard guard(record->rx_mutex);
        // Swapping keeps the lock short: copying and freeing happen outside it, and packets
        // arriving meanwhile wait for the next call.
        queue.swap(record->received);
    }
    for (sk_buff* skb : queue) {
        packets.push_back({std::vector<u8>(skb->data, skb->data + skb->len), skb->protocol, skb->pkt_type});
        free_packet(skb, true);
    }
    return packets;
}

}  // namespace kernel

using namespace kernel;
using namespace kernel::detail;

extern "C" {

// Places the device and the driver's private area in one zeroed block, adds a record and the
// queues, and then lets setup fill in the device. The result is not registered yet and belongs to
// the caller.
net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device* dev), unsigned int txqs, unsigned int rxqs) {
    might_sleep("alloc_netdev_mqs");
    if (sizeof_priv < 0 || txqs < 1 || rxqs < 1 || !name || std::strlen(name) >= IFNAMSIZ) {
        log_text(LOGLEVEL_ERR, "", "alloc_netdev: invalid arguments\n");
        return nullptr;
    }
    if (failure_point(fault_point::alloc_netdev)) return nullptr;
    // Rounds the device size up so that the private area behind it starts on a NETDEV_ALIGN
    // boundary.
    constexpr size_t device_bytes = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1);
    // aligned_alloc wants a size that is a multiple of the alignment, so the total is rounded up
    // to 64: 130 becomes 192.
    size_t total = (device_bytes + static_cast<size_t>(sizeof_priv) + 63) & ~size_t(63);
    void* block = std::aligned_alloc(64, total);
    if (!block) return nullptr;
    std::memset(block, 0, total);
    auto* dev = static_cast<net_device*>(block);
    auto* record = new netdev_record;
    record->dev = dev;
    record->block = block;
    dev->kernel_state = record;
    std::memcpy(dev->name, name, std::strlen(name) + 1);
    dev->name_assign_type = name_assign_type;
    dev->_tx = static_cast<netdev_queue*>(std::calloc(txqs, sizeof(netdev_queue)));
    dev->_rx = static_cast<netdev_rx_queue*>(std::calloc(rxqs, sizeof(netdev_rx_queue)));
    if (!dev->_tx || !dev->_rx) {
        // The record is not in allocated yet, so the storage can be freed directly. Whichever
        // queue array is missing is null, which free accepts.
        free_storage(record);
        return nullptr;
    }
    dev->num_tx_queues = dev->real_num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    for (unsigned int i = 0; i < txqs; ++i) dev->_tx[i].dev = dev;
    for (unsigned int i = 0; i < rxqs; ++i) dev->_rx[i].dev = dev;
    // Points at a buffer inside the same block, which register_netdevice fills in later.
    dev->dev.kobj.name = dev->dev.name;
    {
        std::lock_guard guard(netdev_mutex);
        // The record is listed before setup runs, so that setup may already call functions that go
        // through record_of.
        allocated.insert(record);
    }
    if (setup) setup(dev);
    return dev;
}

// Null is ignored. A registered device is reported and kept, because the list of registered
// devices would otherwise point to freed memory.
void free_netdev(net_device* dev) {
    if (!dev) return;
    netdev_record* record = record_of(dev);
    if (!record) return;
    if (record->registered) {
        report_violation("free_netdev of registered device %s", dev->name);
        return;
    }
    {
        std::lock_guard guard(netdev_mutex);
        // Removed from the set before anything is freed, so later lookups do not reach a record
        // that is being taken apart.
        allocated.erase(record);
    }
    free_received(dev);
    free_storage(record);
}

void ether_setup(net_device* dev) {
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = 68;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    // Assigned rather than added, so flags set earlier are lost; a driver's own flags belong after
    // this call. The private flags on the next line are kept.
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    std::memset(dev->broadcast, 0xff, ETH_ALEN);
}

// Checks the device, gives it a name, lets the driver initialise, allocates per-processor counters
// if wanted, and only then makes the device visible. The caller must hold the routing lock.
int register_netdevice(net_device* dev) {
    might_sleep("register_netdevice");
    assert_rtnl("register_netdevice");
    netdev_record* record = record_of(dev);
    if (!record) return -EINVAL;
    if (record->registered) {
        report_violation("register_netdevice of %s, which is registered already", dev->name);
        return -EINVAL;
    }
    if (int error = failure_point(fault_point::register_netdevice, false)) return error;
    {
        std::lock_guard guard(netdev_mutex);
        // Settles the final name before ndo_init, so the driver already sees "eth0" rather than
        // "eth%d". The mutex is released again before the callback runs.
        if (int error = assign_name(dev)) return error;
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        if (int error = dev->netdev_ops->ndo_init(dev)) return error;
    }
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS) {
        // One slot per processor, which dev_lstats_read adds up. An injected failure takes the
        // same path as a real lack of memory.
        void* counters = failure_point(fault_point::lstats) ? nullptr : std::aligned_alloc(SMP_CACHE_BYTES, NR_CPUS * sizeof(pcpu_lstats));
        if (!counters) {
            // Undoes the ndo_init that has already succeeded.
            if (dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
            return -ENOMEM;
        }
        std::memset(counters, 0, NR_CPUS * sizeof(pcpu_lstats));
        dev->lstats = static_cast<pcpu_lstats*>(counters);
    }
    std::lock_guard guard(netdev_mutex);
    // The name is looked up again because the mutex was free while ndo_init ran, so the earlier
    // check no longer proves that it is unused.
    if (find_registered(dev->name)) {
        std::free(dev->lstats);
        dev->lstats = nullptr;
        return -EEXIST;
    }
    dev->ifindex = next_ifindex++;
    dev->reg_state = NETREG_REGISTERED;
    std::memcpy(dev->dev.name, dev->name, IFNAMSIZ);
    // Keeps the address the device had at registration; later address changes leave perm_addr
    // alone.
    std::memcpy(dev->perm_addr, dev->dev_addr, MAX_ADDR_LEN);
    record->registered = true;
    registered.push_back(record);
    return 0;
}

// Stops the device, lets the driver clean up, removes the device from the list and frees its
// counters and waiting packets. With needs_free_netdev set, the device itself is gone on return,
// so callers must not touch it afterwards.
void unregister_netdevice(net_device* dev) {
    assert_rtnl("unregister_netdevice");
    netdev_record* record = record_of(dev);
    if (!record) return;
    if (!record->registered) {
        report_violation("unregister_netdevice of %s, which is not registered", dev->name);
        return;
    }
    close_device(dev);
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    {
        std::lock_guard guard(netdev_mutex);
        registered.erase(std::find(registered.begin(), registered.end(), record));
        // Has to be cleared before the free_netdev call below, which refuses a device still marked
        // as registered.
        record->registered = false;
    }
    std::free(dev->lstats);
    // Set to null because free_storage frees this pointer as well, and dev_lstats_read takes null
    // to mean no counters.
    dev->lstats = nullptr;
    dev->reg_state = NETREG_UNREGISTERED;
    free_received(dev);
    if (dev->needs_free_netdev) free_netdev(dev);
}

// For callers that do not hold the routing lock; those that do must call register_netdevice.
int register_netdev(net_device* dev) {
    rtnl_lock();
    int error = register_netdevice(dev);
    rtnl_unlock();
    return error;
}

void unregister_netdev(net_device* dev) {
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

int rtnl_link_register(rtnl_link_ops* ops) {
    rtnl_lock();
    int error = failure_point(fault_point::rtnl_link_register, false);
    if (!error) {
        std::lock_guard guard(netdev_mutex);
        // A kind that is taken gives -EEXIST, even when the same ops are registered again. The map
        // keeps only the pointer, so ops must stay valid until it is unregistered.
        if (link_kinds.count(ops->kind))
            error = -EEXIST;
        else
            link_kinds[ops->kind] = ops;
    }
    rtnl_unlock();
    return error;
}

void rtnl_link_unregister(rtnl_link_ops* ops) {
    rtnl_lock();
    // The devices are collected first and removed later, because removal takes netdev_mutex and
    // changes the list being walked.
    std::vector<net_device*> members;
    bool known;
    {
        std::lock_guard guard(netdev_mutex);
        auto found = link_kinds.find(ops->kind);
        // Comparing the pointer as well keeps one driver from removing a kind that another
        // registered under the same name.
        known = found != link_kinds.end() && found->second == ops;
        for (netdev_record* record : registered)
            if (record->dev->rtnl_link_ops == ops) members.push_back(record->dev);
    }
    if (!known) report_violation("rtnl_link_unregister of kind %s, which is not registered", ops->kind);
    for (net_device* dev : members) {
        if (ops->dellink)
            ops->dellink(dev);
        else
            unregister_netdevice(dev);
    }
    // The kind goes last, after its devices.
    if (known) {
        std::lock_guard guard(netdev_mutex);
        link_kinds.erase(ops->kind);
    }
    rtnl_unlock();
}

void netif_tx_start_queue(netdev_queue* queue) {
    __atomic_fetch_and(&queue->state, ~QUEUE_STATE_DRV_XOFF, __ATOMIC_RELEASE);
}

void netif_tx_stop_queue(netdev_queue* queue) {
    __atomic_fetch_or(&queue->state, QUEUE_STATE_DRV_XOFF, __ATOMIC_RELEASE);
}

void netif_tx_wake_queue(netdev_queue* queue) {
    // The old value shows whether the queue was really stopped, so wake_count counts only wake-ups
    // that changed something. Starting a queue does not touch the count.
    if (__atomic_fetch_and(&queue->state, ~QUEUE_STATE_DRV_XOFF, __ATOMIC_ACQ_REL) & QUEUE_STATE_DRV_XOFF)
        __atomic_fetch_add(&queue->wake_count, 1, __ATOMIC_RELAXED);
}

unsigned long dev_trans_start(net_device* dev) {
    // Queue 0 always exists, since allocation refuses a device without transmit queues; the loop
    // therefore begins at 1.
    unsigned long latest = __atomic_load_n(&dev->_tx[0].trans_start, __ATOMIC_RELAXED);
    for (unsigned int i = 1; i < dev->num_tx_queues; ++i) {
        unsigned long value = __atomic_load_n(&dev->_tx[i].trans_start, __ATOMIC_RELAXED);
        // time_after compares by signed difference, so the order stays right when jiffies wraps
        // around; a plain greater-than would not.
        if (time_after(value, latest)) latest = value;
    }
    return latest;
}

void netif_carrier_on(net_device* dev) {
    // The bit means that the carrier is missing, so a freshly zeroed device counts as connected.
    // Only a real change is counted: calling this twice in a row adds at most 1.
    if (__atomic_fetch_and(&dev->state, ~LINK_STATE_NOCARRIER, __ATOMIC_ACQ_REL) & LINK_STATE_NOCARRIER)
        static_cast<netdev_record*>(dev->kernel_state)->carrier_changes.fetch_add(1);
}

void netif_carrier_off(net_device* dev) {
    if (!(__atomic_fetch_or(&dev->state, LINK_STATE_NOCARRIER, __ATOMIC_ACQ_REL) & LINK_STATE_NOCARRIER))
        static_cast<netdev_record*>(dev->kernel_state)->carrier_changes.fetch_add(1);
}

void dev_addr_mod(net_device* dev, unsigned int offset, const void* address, size_t len) {
    // Subtracting avoids the overflow that offset + len could have. If MAX_ADDR_LEN is 32, 2 bytes
    // at offset 30 fit and 3 do not. A refused change leaves the address untouched.
    if (offset > MAX_ADDR_LEN || len > MAX_ADDR_LEN - offset) {
        report_violation("dev_addr_mod of %zu bytes at %u past the address of %s", len, offset, dev->name);
        return;
    }
    std::memcpy(dev->dev_addr + offset, address, len);
}

int eth_mac_addr(net_device* dev, void* address) {
    auto* socket_address = static_cast<sockaddr*>(address);
    // A running device keeps its address unless the driver has declared live changes acceptable.
    // This is checked before the address itself, so a bad address on such a device also gives
    // -EBUSY.
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev)) return -EBUSY;
    auto* bytes = reinterpret_cast<const u8*>(socket_address->sa_data);
    if (!is_valid_ether_addr(bytes)) return -EADDRNOTAVAIL;
    eth_hw_addr_set(dev, bytes);
    return 0;
}

int eth_validate_addr(net_device* dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL; }

int ethtool_op_get_ts_info(net_device*, kernel_ethtool_ts_info* info) {
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info->phc_index = -1;
    return 0;
}

// Adds up the processors' counters one after another. Traffic during the walk may be counted in
// part, so the two totals are not one exact moment. Without counters both are 0.
void dev_lstats_read(net_device* dev, u64* packets, u64* bytes) {
    *packets = 0;
    *bytes = 0;
    if (!dev->lstats) return;
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
        const pcpu_lstats* counters = per_cpu_ptr(dev->lstats, cpu);
        *packets += u64_stats_read(&counters->packets);
        *bytes += u64_stats_read(&counters->bytes);
    }
}

// Takes over the packet in either case: it is queued on its device until take_received or removal
// of the device, or freed with a result of 1 if it names no device.
int netif_rx(sk_buff* skb) {
    if (!skb->dev) {
        report_violation("netif_rx of a packet without a device");
        free_packet(skb, false);
        return 1;
    }
    auto* record = static_cast<netdev_record*>(skb->dev->kernel_state);
    std::lock_guard guard(record->rx_mutex);
    record->received.push_back(skb);
    return 0;
}

}  // extern "C"
