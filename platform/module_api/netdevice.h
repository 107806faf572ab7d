// Network devices, their operations, queues and statistics; link kinds.
#pragma once

#include "platform/module_api/delay.h"
#include "platform/module_api/device.h"
#include "platform/module_api/locks.h"
#include "platform/module_api/percpu.h"
#include "platform/module_api/skbuff.h"
#include "platform/module_api/types.h"

constexpr size_t IFNAMSIZ = 16;
constexpr size_t MAX_ADDR_LEN = 32;
constexpr size_t ETH_ALEN = 6;
constexpr size_t ETH_HLEN = 14;
constexpr size_t ETH_ZLEN = 60;
constexpr size_t ETH_DATA_LEN = 1500;
constexpr size_t ETH_FRAME_LEN = 1514;
constexpr unsigned int NETDEV_ALIGN = 32;

// Interface flags (flags)
constexpr unsigned int IFF_UP = 0x1;
constexpr unsigned int IFF_BROADCAST = 0x2;
constexpr unsigned int IFF_NOARP = 0x80;
constexpr unsigned int IFF_PROMISC = 0x100;
constexpr unsigned int IFF_ALLMULTI = 0x200;
constexpr unsigned int IFF_MULTICAST = 0x1000;

// Private flags (priv_flags)
constexpr u64 IFF_TX_SKB_SHARING = 1u << 16;
constexpr u64 IFF_LIVE_ADDR_CHANGE = 1u << 15;   // the address may change while the device runs
constexpr u64 IFF_NO_QUEUE = 1u << 19;

// Name-assignment types
constexpr u8 NET_NAME_UNKNOWN = 0;
constexpr u8 NET_NAME_ENUM = 1;
constexpr u8 NET_NAME_USER = 3;

// Address-assignment types
constexpr u8 NET_ADDR_PERM = 0;
constexpr u8 NET_ADDR_RANDOM = 1;
constexpr u8 NET_ADDR_SET = 3;

// Statistics kinds (pcpu_stat_type)
constexpr u8 NETDEV_PCPU_STAT_NONE = 0;
constexpr u8 NETDEV_PCPU_STAT_LSTATS = 1;   // per-processor pcpu_lstats in `lstats`

constexpr u16 ARPHRD_ETHER = 1;

enum netdev_tx_t : int { NETDEV_TX_OK = 0x00, NETDEV_TX_BUSY = 0x10 };

// state bits
constexpr unsigned long LINK_STATE_START = 1ul << 0;      // open (running)
constexpr unsigned long LINK_STATE_NOCARRIER = 1ul << 1;
// queue state bits
constexpr unsigned long QUEUE_STATE_DRV_XOFF = 1ul << 0;  // stopped by the driver

extern "C" {

struct net_device;
struct netlink_ext_ack;

struct net_device_stats {
    unsigned long rx_packets;
    unsigned long tx_packets;
    unsigned long rx_bytes;
    unsigned long tx_bytes;
    unsigned long rx_errors;
    unsigned long tx_errors;
    unsigned long rx_dropped;
    unsigned long tx_dropped;
    unsigned long multicast;
    unsigned long collisions;
    unsigned long rx_length_errors;
    unsigned long rx_over_errors;
    unsigned long rx_crc_errors;
    unsigned long rx_frame_errors;
    unsigned long rx_fifo_errors;
    unsigned long rx_missed_errors;
    unsigned long tx_aborted_errors;
    unsigned long tx_carrier_errors;
    unsigned long tx_fifo_errors;
    unsigned long tx_heartbeat_errors;
    unsigned long tx_window_errors;
    unsigned long rx_compressed;
    unsigned long tx_compressed;
};

struct rtnl_link_stats64 {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
    u64 multicast;
    u64 collisions;
    u64 rx_length_errors;
    u64 rx_over_errors;
    u64 rx_crc_errors;
    u64 rx_frame_errors;
    u64 rx_fifo_errors;
    u64 rx_missed_errors;
    u64 tx_aborted_errors;
    u64 tx_carrier_errors;
    u64 tx_fifo_errors;
    u64 tx_heartbeat_errors;
    u64 tx_window_errors;
    u64 rx_compressed;
    u64 tx_compressed;
};

// Lightweight per-processor transmit counters.
struct alignas(SMP_CACHE_BYTES) pcpu_lstats {
    u64_stats_t packets;
    u64_stats_t bytes;
    u64_stats_sync syncp;
};

struct netdev_queue {
    net_device* dev;
    unsigned long state;            // QUEUE_STATE_* bits, changed by the kernel only
    unsigned long trans_start;      // jiffies of the last transmit start
    spinlock_t xmit_lock;           // taken around start-transmit unless the device is lock-less
    unsigned long wake_count;
};

struct netdev_rx_queue {
    net_device* dev;
};

struct netdev_hw_addr {
    netdev_hw_addr* next;
    unsigned char addr[MAX_ADDR_LEN];
};

struct netdev_hw_addr_list {
    netdev_hw_addr* head;
    int count;
};

struct sockaddr {
    u16 sa_family;
    char sa_data[14];
};

struct kernel_ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    int phc_index;
    u32 tx_types;
    u32 rx_filters;
};
constexpr u32 SOF_TIMESTAMPING_TX_SOFTWARE = 1u << 1;
constexpr u32 SOF_TIMESTAMPING_RX_SOFTWARE = 1u << 3;
constexpr u32 SOF_TIMESTAMPING_SOFTWARE = 1u << 4;

struct ethtool_ops {
    int (*get_ts_info)(net_device* dev, kernel_ethtool_ts_info* info);
};

// Device operations, in the kernel's slot order.
struct net_device_ops {
    int (*ndo_init)(net_device* dev);
    void (*ndo_uninit)(net_device* dev);
    int (*ndo_open)(net_device* dev);
    int (*ndo_stop)(net_device* dev);
    netdev_tx_t (*ndo_start_xmit)(sk_buff* skb, net_device* dev);
    void (*ndo_set_rx_mode)(net_device* dev);
    int (*ndo_set_mac_address)(net_device* dev, void* address);     // a sockaddr
    int (*ndo_validate_addr)(net_device* dev);
    int (*ndo_change_mtu)(net_device* dev, int new_mtu);
    void (*ndo_tx_timeout)(net_device* dev, unsigned int txqueue);
    void (*ndo_get_stats64)(net_device* dev, rtnl_link_stats64* stats);
    net_device_stats* (*ndo_get_stats)(net_device* dev);
    void (*ndo_poll_controller)(net_device* dev);
    int (*ndo_change_carrier)(net_device* dev, bool new_carrier);
};

// Netlink attribute: a 4-byte header, then the payload.
struct nlattr {
    u16 nla_len;        // header + payload bytes
    u16 nla_type;
};
constexpr int NLA_HDRLEN = 4;
constexpr int IFLA_UNSPEC = 0;
constexpr int IFLA_ADDRESS = 1;
constexpr int IFLA_BROADCAST = 2;
constexpr int IFLA_IFNAME = 3;
constexpr int IFLA_MTU = 4;
constexpr int IFLA_MAX = 64;

struct netlink_ext_ack {
    const char* message;
};

// A link kind: devices of this kind can be created on request.
struct rtnl_link_ops {
    const char* kind;
    size_t priv_size;
    void (*setup)(net_device* dev);
    int maxtype;
    // tb: the request's attributes by IFLA_* type (absent = NULL); data: kind-specific.
    int (*validate)(nlattr* tb[], nlattr* data[], netlink_ext_ack* extack);
    // Registers dev; without it the kernel registers the device itself.
    int (*newlink)(net_device* dev, nlattr* tb[], nlattr* data[], netlink_ext_ack* extack);
    void (*dellink)(net_device* dev);
    void* kernel_state;
};

struct net_device {
    char name[IFNAMSIZ];
    unsigned long state;            // LINK_STATE_* bits, changed by the kernel only
    unsigned int flags;             // IFF_*
    u64 priv_flags;
    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t hw_enc_features;
    const net_device_ops* netdev_ops;
    const ethtool_ops* ethtool_ops;
    const rtnl_link_ops* rtnl_link_ops;
    int ifindex;
    unsigned int mtu;
    unsigned int min_mtu;
    unsigned int max_mtu;
    u16 type;
    u16 hard_header_len;
    u8 min_header_len;
    u8 addr_len;
    u8 addr_assign_type;
    u8 name_assign_type;
    u8 pcpu_stat_type;
    bool lltx;                      // start-transmit runs without the queue's lock
    u8 needs_free_netdev;           // unregistering the device also frees it
    u8 netns_immutable;             // the device stays in its network namespace
    u8 reg_state;
    unsigned int tx_queue_len;
    int watchdog_timeo;             // ticks
    unsigned long base_addr;        // I/O base of the board
    int irq;                        // interrupt line of the board
    unsigned char dev_addr[MAX_ADDR_LEN];
    unsigned char perm_addr[MAX_ADDR_LEN];
    unsigned char broadcast[MAX_ADDR_LEN];
    netdev_hw_addr_list mc;         // multicast addresses
    net_device_stats stats;
    pcpu_lstats* lstats;            // per processor, with NETDEV_PCPU_STAT_LSTATS
    lock_class_key* qdisc_tx_busylock;
    netdev_queue* _tx;
    unsigned int num_tx_queues;
    unsigned int real_num_tx_queues;
    netdev_rx_queue* _rx;
    unsigned int num_rx_queues;
    device dev;                     // dev.parent: the board's device, if any
    void* kernel_state;
};

// Allocates a zeroed device with sizeof_priv private bytes (after the
// device, NETDEV_ALIGN aligned), the name pattern (may hold "%d"), and the
// queues, then calls setup(dev). NULL on failure. May sleep.
net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device* dev), unsigned int txqs, unsigned int rxqs);
void free_netdev(net_device* dev);
// Ethernet defaults: type, header length, MTU 1500 (68..1500), broadcast address, flags.
void ether_setup(net_device* dev);
// Caller holds the routing lock. Resolves a "%d" name, calls ndo_init,
// provides per-processor statistics. 0 or a negative error.
int register_netdevice(net_device* dev);
void unregister_netdevice(net_device* dev);   // routing lock held
int register_netdev(net_device* dev);         // takes the routing lock
void unregister_netdev(net_device* dev);
// Takes the routing lock itself. Unregistering also removes every device of the kind.
int rtnl_link_register(rtnl_link_ops* ops);
void rtnl_link_unregister(rtnl_link_ops* ops);

void netif_tx_start_queue(netdev_queue* queue);
void netif_tx_stop_queue(netdev_queue* queue);
void netif_tx_wake_queue(netdev_queue* queue);
// jiffies of the latest transmit start over the device's queues.
unsigned long dev_trans_start(net_device* dev);
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
void dev_addr_mod(net_device* dev, unsigned int offset, const void* address, size_t len);
// Kernel operations that modules put into their operation records.
int eth_mac_addr(net_device* dev, void* address);
int eth_validate_addr(net_device* dev);
int ethtool_op_get_ts_info(net_device* dev, kernel_ethtool_ts_info* info);
// Sums the per-processor lightweight counters.
void dev_lstats_read(net_device* dev, u64* packets, u64* bytes);

}  // extern "C"

inline void* netdev_priv(const net_device* dev) {
    constexpr size_t offset = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1);
    return reinterpret_cast<char*>(const_cast<net_device*>(dev)) + offset;
}
inline netdev_queue* netdev_get_tx_queue(const net_device* dev, unsigned int index) { return &dev->_tx[index]; }
inline void netif_start_queue(net_device* dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
inline void netif_stop_queue(net_device* dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
inline void netif_wake_queue(net_device* dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
inline bool netif_tx_queue_stopped(const netdev_queue* queue) {
    return (__atomic_load_n(&queue->state, __ATOMIC_RELAXED) & QUEUE_STATE_DRV_XOFF) != 0;
}
inline bool netif_queue_stopped(const net_device* dev) { return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)); }
inline bool netif_running(const net_device* dev) {
    return (__atomic_load_n(&dev->state, __ATOMIC_RELAXED) & LINK_STATE_START) != 0;
}
inline bool netif_carrier_ok(const net_device* dev) {
    return (__atomic_load_n(&dev->state, __ATOMIC_RELAXED) & LINK_STATE_NOCARRIER) == 0;
}
// Stamps the last transmit start of queue 0 with the current tick.
inline void netif_trans_update(net_device* dev) {
    __atomic_store_n(&netdev_get_tx_queue(dev, 0)->trans_start, jiffies, __ATOMIC_RELAXED);
}
inline void SET_NETDEV_DEV(net_device* dev, device* parent) { dev->dev.parent = parent; }
inline int netdev_mc_count(const net_device* dev) { return dev->mc.count; }
#define netdev_for_each_mc_addr(ha, dev) for (ha = (dev)->mc.head; ha; ha = ha->next)

inline net_device* alloc_netdev(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                void (*setup)(net_device*)) {
    return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}

// Adds one transmitted packet of len bytes to this processor's counters.
inline void dev_lstats_add(net_device* dev, unsigned int len) {
    pcpu_lstats* lstats = this_cpu_ptr(dev->lstats);
    u64_stats_update_begin(&lstats->syncp);
    u64_stats_add(&lstats->bytes, len);
    u64_stats_inc(&lstats->packets);
    u64_stats_update_end(&lstats->syncp);
}

inline int nla_len(const nlattr* attribute) { return attribute->nla_len - NLA_HDRLEN; }
inline void* nla_data(const nlattr* attribute) {
    return reinterpret_cast<char*>(const_cast<nlattr*>(attribute)) + NLA_HDRLEN;
}
inline void NL_SET_ERR_MSG(netlink_ext_ack* extack, const char* message) {
    if (extack) extack->message = message;
}
