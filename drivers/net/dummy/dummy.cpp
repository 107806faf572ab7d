// dummy: Ethernet-like network devices that accept every packet handed to
// them for transmission, count it and throw it away. Devices are made at
// load (numdummies) and on request through the link-creation interface.
#include "platform/module_api/kernel.h"

namespace {

int numdummies = 1;

lock_class_key qdisc_tx_busylock_key;

// Every device's transmit queue uses the module's one busy-lock class.
int dummy_dev_init(net_device* dev) {
    dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
    dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
    return 0;
}

void set_multicast_list(net_device*) {}

// Runs on any number of processors at once: each adds to its own counters.
netdev_tx_t dummy_xmit(sk_buff* skb, net_device* dev) {
    dev_lstats_add(dev, skb->len);
    skb_tx_timestamp(skb);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

void dummy_get_stats64(net_device* dev, rtnl_link_stats64* stats) {
    u64 packets;
    u64 bytes;
    dev_lstats_read(dev, &packets, &bytes);
    stats->tx_packets = packets;
    stats->tx_bytes = bytes;
}

int dummy_change_carrier(net_device* dev, bool new_carrier) {
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

const net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

const ethtool_ops dummy_ethtool_ops = {
    .get_ts_info = ethtool_op_get_ts_info,
};

constexpr u64 DUMMY_PRIV_FLAGS = 0x88000;           // live address change, no queue
constexpr netdev_features_t DUMMY_FEATURES = 0xe4fdd0069ull;

void dummy_setup(net_device* dev) {
    ether_setup(dev);

    dev->priv_flags |= DUMMY_PRIV_FLAGS;
    dev->lltx = true;
    dev->netdev_ops = &dummy_netdev_ops;
    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    // The kernel frees the device itself when it is unregistered.
    dev->needs_free_netdev = 1;
    dev->features |= DUMMY_FEATURES;
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;
    dev->ethtool_ops = &dummy_ethtool_ops;
    dev->netns_immutable = 1;
    eth_hw_addr_random(dev);

    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

int dummy_validate(nlattr* tb[], nlattr*[], netlink_ext_ack*) {
    if (tb[IFLA_ADDRESS]) {
        if (nla_len(tb[IFLA_ADDRESS]) != static_cast<int>(ETH_ALEN)) return -EINVAL;
        if (!is_valid_ether_addr(static_cast<const u8*>(nla_data(tb[IFLA_ADDRESS])))) return -EADDRNOTAVAIL;
    }
    return 0;
}

rtnl_link_ops dummy_link_ops = {
    .kind = "dummy",
    .setup = dummy_setup,
    .validate = dummy_validate,
};

int dummy_init_one() {
    net_device* dev = alloc_netdev(0, "dummy%d", NET_NAME_ENUM, dummy_setup);
    if (!dev) return -ENOMEM;
    dev->rtnl_link_ops = &dummy_link_ops;
    int error = register_netdevice(dev);
    if (error < 0) {
        free_netdev(dev);
        return error;
    }
    return 0;
}

int dummy_init_module() {
    int error = rtnl_link_register(&dummy_link_ops);
    if (error < 0) return error;

    rtnl_lock();
    for (int i = 0; i < numdummies; ++i) {
        error = dummy_init_one();
        if (error < 0) break;
        cond_resched();
    }
    if (error < 0) {
        // Unregistering the kind removes the devices made so far.
        cond_resched();
        rtnl_unlock();
        rtnl_link_unregister(&dummy_link_ops);
        return error;
    }
    rtnl_unlock();
    return 0;
}

void dummy_cleanup_module() { rtnl_link_unregister(&dummy_link_ops); }

}  // namespace

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);

module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Dummy netdevice driver which discards all packets sent to it");
MODULE_ALIAS("rtnl-link-dummy");
