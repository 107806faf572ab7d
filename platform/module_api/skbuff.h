// Packet buffers.
//
// [head, data) is headroom, [data, tail) the packet (len bytes), [tail, end)
// tailroom. Buffers from __netdev_alloc_skb have NET_SKB_PAD bytes of
// headroom and at least the requested length of tailroom.
#pragma once

#include "platform/module_api/types.h"

constexpr unsigned int NET_SKB_PAD = 32;
constexpr unsigned int NET_IP_ALIGN = 2;

// tx_flags
constexpr u8 SKBTX_SW_TSTAMP = 1 << 1;      // the sender asked for a software transmit time stamp
constexpr u8 SKBTX_IN_PROGRESS = 1 << 2;

// pkt_type, set by eth_type_trans
constexpr u8 PACKET_HOST = 0;
constexpr u8 PACKET_BROADCAST = 1;
constexpr u8 PACKET_MULTICAST = 2;
constexpr u8 PACKET_OTHERHOST = 3;

enum skb_drop_reason : u32 {
    SKB_NOT_DROPPED_YET = 0,
    SKB_CONSUMED = 1,
    SKB_DROP_REASON_NOT_SPECIFIED = 2,
};

extern "C" {

struct net_device;

struct sk_buff {
    sk_buff* next;              // the kernel's queues
    net_device* dev;
    unsigned int len;
    be16 protocol;              // network byte order
    u8 pkt_type;
    u8 tx_flags;
    unsigned char* head;
    unsigned char* data;
    unsigned char* tail;
    unsigned char* end;
    u64 tstamp;                 // transmit or receive time stamp, nanoseconds
    void* kernel_state;
};

struct skb_shared_hwtstamps;

// A buffer of at least length bytes for a packet of dev; NULL on failure.
sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, gfp_t flags);
// Appends len bytes; returns where they go. Running past the end is fatal.
void* skb_put(sk_buff* skb, unsigned int len);
// Removes the Ethernet header, sets dev and pkt_type; returns the protocol.
be16 eth_type_trans(sk_buff* skb, net_device* dev);
// Hands a received packet to the kernel (any context). Returns 0.
int netif_rx(sk_buff* skb);
// Records the software transmit time stamp of skb (hwtstamps NULL).
void skb_tstamp_tx(sk_buff* skb, skb_shared_hwtstamps* hwtstamps);
// Frees a packet that was delivered (consumed) ...
void consume_skb(sk_buff* skb);
// ... or one freed for the given reason, from any context.
void dev_kfree_skb_any_reason(sk_buff* skb, skb_drop_reason reason);

}  // extern "C"

inline unsigned char* skb_tail_pointer(const sk_buff* skb) { return skb->tail; }
inline unsigned int skb_headroom(const sk_buff* skb) { return static_cast<unsigned int>(skb->data - skb->head); }
inline unsigned int skb_tailroom(const sk_buff* skb) { return static_cast<unsigned int>(skb->end - skb->tail); }
inline void skb_reserve(sk_buff* skb, int len) {
    skb->data += len;
    skb->tail += len;
}
inline sk_buff* netdev_alloc_skb(net_device* dev, unsigned int length) {
    return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
inline void dev_kfree_skb_any(sk_buff* skb) { dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED); }
inline void dev_consume_skb_any(sk_buff* skb) { dev_kfree_skb_any_reason(skb, SKB_CONSUMED); }
// Takes the software transmit time stamp when the packet asked for one.
inline void skb_tx_timestamp(sk_buff* skb) {
    if (skb->tx_flags & SKBTX_SW_TSTAMP) skb_tstamp_tx(skb, nullptr);
}
