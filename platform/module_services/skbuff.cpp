// Packet buffers.
//
// Small buffers come from a free list of the allocating processor and go
// back to the list of the freeing one; counts are kept per processor. No
// lock is shared between processors on this path, so transmission scales
// with the number of processors.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "platform/module_services/internal.h"

namespace kernel::detail {
namespace {

// Allocates, fills, classifies and frees network packets, and records their transmit timestamps.
// Each packet is one memory block: a private header that begins with the sk_buff, then headroom
// and data. __netdev_alloc_skb takes a block from get_block and marks it live; the free functions
// end in release, which checks the mark, counts the packet as consumed or dropped and passes the
// block to put_block. Free lists and counters belong to the current processor, while the timestamp
// list is shared under a mutex.
constexpr u64 PACKET_LIVE = 0x736b622d6c697665ull;
constexpr u64 PACKET_FREED = 0x736b622d66726565ull;
// Compared with headroom plus packet length, not with the length alone.
constexpr size_t SMALL_CAPACITY = 2048;
constexpr u32 CACHE_LIMIT = 4096;

// skb must stay the first member, because header_of turns an sk_buff pointer back into its block
// with a plain cast.
struct packet_header {
    sk_buff skb;
    u64 magic;
    size_t capacity;
    packet_header* next_free;
};
// Rounded up to a multiple of 64, so the data area of a 64-aligned block is aligned too; 200 bytes
// would become 256.
constexpr size_t HEADER_BYTES = (sizeof(packet_header) + 63) & ~size_t(63);

// The alignment keeps processors from sharing a cache line when they update their own entries.
struct alignas(SMP_CACHE_BYTES) cpu_packets {
    packet_header* free_list;
    u32 free_count;
    u64 allocated;
    u64 consumed;
    u64 dropped;
};
cpu_packets per_cpu[NR_CPUS];

std::mutex timestamp_mutex;
std::vector<tx_timestamp> timestamps;

// A separate load and store, not an atomic increment: it relies on one writer at a time per
// counter. The atomic store serves packet_totals, which reads the counters of other processors.
void count(u64& counter) { __atomic_store_n(&counter, counter + 1, __ATOMIC_RELAXED); }
u64 read(const u64& counter) { return __atomic_load_n(&counter, __ATOMIC_RELAXED); }

packet_header* get_block(size_t capacity) {
    cpu_packets& cpu = per_cpu[cpu_id()];
    if (capacity <= SMALL_CAPACITY) {
        if (packet_header* block = cpu.free_list) {
            cpu.free_list = block->next_free;
            --cpu.free_count;
            return block;
        }
        // Small blocks all get the full size, so a cached one fits whichever small request comes
        // next, and put_block can recognise them by this exact value.
        capacity = SMALL_CAPACITY;
    }
    // The size is kept a multiple of the alignment, as aligned_alloc expects: a capacity of 2049
    // takes 2112 bytes after the header.
    void* memory = std::aligned_alloc(64, HEADER_BYTES + ((capacity + 63) & ~size_t(63)));
    if (!memory) fatal_violation("host out of memory for a packet of %zu bytes", capacity);
    auto* block = static_cast<packet_header*>(memory);
    block->capacity = capacity;
    return block;
}

void put_block(packet_header* block) {
    cpu_packets& cpu = per_cpu[cpu_id()];
    if (block->capacity == SMALL_CAPACITY && cpu.free_count < CACHE_LIMIT) {
        block->next_free = cpu.free_list;
        cpu.free_list = block;
        ++cpu.free_count;
        return;
    }
    std::free(block);
}

packet_header* header_of(sk_buff* skb) { return reinterpret_cast<packet_header*>(skb); }

void release(sk_buff* skb, bool consumed) {
    if (!skb) return;
    packet_header* block = header_of(skb);
    if (block->magic != PACKET_LIVE) {
        report_violation("free of packet %p, which is not a live packet (double free?)", static_cast<void*>(skb));
        return;
    }
    // Marked before the block goes back, so a second release that finds it on a free list is
    // reported and leaves list and counters alone.
    block->magic = PACKET_FREED;
    cpu_packets& cpu = per_cpu[cpu_id()];
    count(consumed ? cpu.consumed : cpu.dropped);
    put_block(block);
}

}  // namespace

// Zeroes the counters, so packet_leaks has to be read first. The lists are walked without a lock,
// so no other thread may allocate or free packets meanwhile.
void reset_packets() {
    for (cpu_packets& cpu : per_cpu) {
        while (packet_header* block = cpu.free_list) {
            cpu.free_list = block->next_free;
            std::free(block);
        }
        cpu = {};
    }
    std::lock_guard guard(timestamp_mutex);
    timestamps.clear();
}

std::string packet_leaks() {
    packet_counts totals = packet_totals();
    // Only the sums over all processors are meaningful, since a packet may be freed on another
    // processor than it was allocated on. With 5 allocated, 3 consumed and 1 dropped, 1 is live.
    u64 live = totals.allocated - totals.consumed - totals.dropped;
    return live ? std::to_string(live) + " packet(s) not freed\n" : "";
}

void free_packet(sk_buff* skb, bool consumed) { release(skb, consumed); }

}  // namespace kernel::detail

namespace kernel {

using namespace detail;

packet_counts packet_totals() {
    packet_counts totals{};
    for (const cpu_packets& cpu : per_cpu) {
        totals.allocated += read(cpu.allocated);
        totals.consumed += read(cpu.consumed);
        totals.dropped += read(cpu.dropped);
    }
    return totals;
}

std::vector<tx_timestamp> take_tx_timestamps() {
    std::lock_guard guard(timestamp_mutex);
    return std::exchange(timestamps, {});
}

sk_buff* alloc_packet(net_device* dev, const void* data, size_t len, bool want_tx_timestamp) {
    sk_buff* skb = __netdev_alloc_skb(dev, static_cast<unsigned int>(len), GFP_ATOMIC);
    if (!skb) return nullptr;
    std::memcpy(skb_put(skb, static_cast<unsigned int>(len)), data, len);
    if (want_tx_timestamp) skb->tx_flags |= SKBTX_SW_TSTAMP;
    return skb;
}

}  // namespace kernel

using namespace kernel;
using namespace kernel::detail;

extern "C" {

sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, gfp_t flags) {
    if (gfp_may_sleep(flags)) might_sleep("__netdev_alloc_skb");
    // Comes before get_block, so an injected failure takes no block and is not counted as an
    // allocation.
    if (failure_point(fault_point::skb)) return nullptr;
    size_t capacity = static_cast<size_t>(NET_SKB_PAD) + length;
    packet_header* block = get_block(capacity);
    count(per_cpu[cpu_id()].allocated);
    block->magic = PACKET_LIVE;
    sk_buff* skb = &block->skb;
    // A reused block still holds the previous packet's fields. Only the sk_buff is cleared; magic
    // and capacity lie outside it and survive.
    std::memset(skb, 0, sizeof *skb);
    skb->dev = dev;
    skb->head = reinterpret_cast<unsigned char*>(block) + HEADER_BYTES;
    skb->data = skb->head + NET_SKB_PAD;
    skb->tail = skb->data;
    // Exactly the room asked for, so a module writing past it is caught.
    skb->end = skb->data + length;
    return skb;
}

// Returns the old tail, where the caller writes the new bytes. On an empty packet, puts of 14 and
// then 100 bytes return data offsets 0 and 14 and leave len at 114.
void* skb_put(sk_buff* skb, unsigned int len) {
    if (len > static_cast<size_t>(skb->end - skb->tail))
        fatal_violation("skb_put of %u bytes past the end of a packet (tailroom %u)", len, skb_tailroom(skb));
    unsigned char* start = skb->tail;
    skb->tail += len;
    skb->len += len;
    return start;
}

be16 eth_type_trans(sk_buff* skb, net_device* dev) {
    skb->dev = dev;
    if (skb->len < ETH_HLEN) {
        report_violation("eth_type_trans of a %u-byte packet", skb->len);
        return 0;
    }
    const u8* header = skb->data;
    // The lowest bit of the first address byte marks a group address; broadcast is the group
    // address with all six bytes 0xff.
    if (header[0] & 0x01) {
        bool broadcast = true;
        for (size_t i = 0; i < ETH_ALEN; ++i) broadcast = broadcast && header[i] == 0xff;
        skb->pkt_type = broadcast ? PACKET_BROADCAST : PACKET_MULTICAST;
    } else {
        skb->pkt_type = std::memcmp(header, dev->dev_addr, ETH_ALEN) == 0 ? PACKET_HOST : PACKET_OTHERHOST;
    }
    // Strips the Ethernet header, so a 60-byte frame leaves len at 46. header still points at the
    // old start, which the type bytes below are read from.
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    u16 type = static_cast<u16>(header[12] << 8 | header[13]);
    // Below 1536 the field is a length (IEEE 802.3): raw 802.3 when the
    // payload starts with 0xffff, else 802.2 LLC.
    u16 host_order = type >= 1536 ? type : (skb->len >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff) ? 0x0001 : 0x0004;
    // Swaps to network order for a little-endian host: type bytes 08 00 give 0x0800, stored as
    // 0x0008.
    skb->protocol = static_cast<be16>((host_order >> 8) | (host_order << 8));
    return skb->protocol;
}

// The time is taken before the lock, so with several senders the list order may differ from the
// time order.
void skb_tstamp_tx(sk_buff* skb, skb_shared_hwtstamps*) {
    skb->tstamp = kernel::now_ns();
    std::lock_guard guard(timestamp_mutex);
    timestamps.push_back({skb->dev ? skb->dev->name : "", skb->len, skb->tstamp});
}

void consume_skb(sk_buff* skb) { release(skb, true); }

// Every reason other than SKB_CONSUMED counts as a drop.
void dev_kfree_skb_any_reason(sk_buff* skb, skb_drop_reason reason) { release(skb, reason == SKB_CONSUMED); }

}  // extern "C"
