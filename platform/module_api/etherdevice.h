// Ethernet address helpers.
#pragma once

#include "platform/module_api/netdevice.h"
#include "platform/module_api/random.h"

// Classifies six-byte Ethernet addresses with bitwise tests and gives devices fixed or random
// ones, both written through dev_addr_mod.
inline bool is_zero_ether_addr(const u8* address) {
    return (address[0] | address[1] | address[2] | address[3] | address[4] | address[5]) == 0;
}
// Bit 0 of the first byte marks group (multicast and broadcast) addresses.
inline bool is_multicast_ether_addr(const u8* address) { return (address[0] & 0x01) != 0; }
inline bool is_broadcast_ether_addr(const u8* address) {
    return (address[0] & address[1] & address[2] & address[3] & address[4] & address[5]) == 0xff;
}
inline bool is_valid_ether_addr(const u8* address) {
    // Broadcast needs no test of its own: its first byte 0xff has bit 0 set, so the multicast test
    // already rejects it.
    return !is_multicast_ether_addr(address) && !is_zero_ether_addr(address);
}
inline bool ether_addr_equal(const u8* a, const u8* b) {
    for (size_t i = 0; i < ETH_ALEN; ++i)
        if (a[i] != b[i]) return false;
    return true;
}
// A random unicast (bit 0 clear), locally administered (bit 1 set) address.
inline void eth_random_addr(u8* address) {
    get_random_bytes(address, ETH_ALEN);
    address[0] &= 0xfe;
    // Setting bit 1 also rules out the all-zero address: a random first byte 0x01 becomes 0x00,
    // then 0x02, so is_valid_ether_addr accepts the result.
    address[0] |= 0x02;
}
inline void eth_hw_addr_set(net_device* dev, const u8* address) { dev_addr_mod(dev, 0, address, ETH_ALEN); }
inline void eth_hw_addr_random(net_device* dev) {
    u8 address[ETH_ALEN];
    eth_random_addr(address);
    eth_hw_addr_set(dev, address);
    dev->addr_assign_type = NET_ADDR_RANDOM;
}
