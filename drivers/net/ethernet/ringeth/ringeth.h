// Interface of the ring-buffer Ethernet core for board drivers.
//
// A board driver allocates its device with __alloc_ei_netdev, fills the
// board fields of ei_chip_state (name, callbacks, card-memory layout, bus
// flags) and the device's base_addr, irq and dev_addr, hooks ei_interrupt to
// its interrupt line and registers the device. Card memory is reached only
// through the board's callbacks; the library programs the controller's
// registers itself.
#pragma once

#include "platform/module_api/interrupt.h"
#include "platform/module_api/locks.h"
#include "platform/module_api/netdevice.h"
#include "platform/module_api/skbuff.h"
#include "platform/module_api/types.h"

extern "C" {

// The 4-byte header in front of every frame in the receive ring, as the
// board's read_ring_header delivers it (count in host order).
struct ei_ring_header {
    u8 status;      // receive status
    u8 next;        // page of the next frame
    u16 count;      // frame length including these 4 bytes
};
static_assert(sizeof(ei_ring_header) == 4);

struct ei_chip_state {
    const char* board_name;
    // Hard reset of the card (transmit watchdog).
    void (*reset_chip)(net_device* dev);
    // Copies the ring header at the start of ring page `page`.
    void (*read_ring_header)(net_device* dev, ei_ring_header* header, int page);
    // Copies count bytes of a frame into card memory at start_page.
    void (*write_tx_block)(net_device* dev, int count, const unsigned char* data, int start_page);
    // Appends count bytes from card memory at ring_offset (page * 256 + byte)
    // to the packet; a block that runs past the ring's end continues at its
    // first page.
    void (*read_rx_block)(net_device* dev, int count, sk_buff* skb, int ring_offset);
    u64 board_words[3];         // the board driver's; never touched here
    u8 multicast_hash[8];       // image of MAR0-7
    u8 flags;                   // EI_FLAG_*; bits 0 and 5-7 are the board's
    u8 tx_first_page;           // 12 transmit pages: buffer 1 here, buffer 2 six pages on
    u8 ring_first_page;         // receive ring [ring_first_page, ring_end_page)
    u8 ring_end_page;
    u8 ring_read_page;          // next ring page to read
    u8 port_select;             // board's transceiver selector; the watchdog flips bit 0
    u8 tx_queue_len;            // frames loaded while the transmitter was busy, minus completions
    s16 tx1;                    // transmit buffer 1: 0 free, > 0 loaded length, -1 sending
    s16 tx2;                    // transmit buffer 2, the same
    s16 lasttx;                 // -1/1 buffer 1 started, -2/2 buffer 2; 20/10 idle after 1/2
    spinlock_t chip_lock;       // guards every register access of the device
    u32 msg_level;              // message-enable bits (EI_MSG_*)
};
static_assert(offsetof(ei_chip_state, board_words) == 40);
static_assert(offsetof(ei_chip_state, multicast_hash) == 64);
static_assert(offsetof(ei_chip_state, flags) == 72);
static_assert(offsetof(ei_chip_state, tx_first_page) == 73);
static_assert(offsetof(ei_chip_state, tx_queue_len) == 78);
static_assert(offsetof(ei_chip_state, tx1) == 80);
static_assert(offsetof(ei_chip_state, lasttx) == 84);
static_assert(offsetof(ei_chip_state, chip_lock) == 88);
static_assert(offsetof(ei_chip_state, msg_level) == 96);

// The library's part of the private area; the board's own data follows it.
constexpr int EI_CHIP_STATE_BYTES = 128;
static_assert(sizeof(ei_chip_state) <= EI_CHIP_STATE_BYTES);

// ei_chip_state.flags
constexpr u8 EI_FLAG_WORD_WIDE = 0x02;          // 16-bit data path
constexpr u8 EI_FLAG_BIG_ENDIAN_BUS = 0x04;
constexpr u8 EI_FLAG_TXING = 0x08;              // transmitter busy
constexpr u8 EI_FLAG_IRQ_MASKED = 0x10;         // the transmit path has masked the chip

// msg_level bits (the kernel's network-message meanings).
constexpr u32 EI_MSG_DRV = 0x0001;
constexpr u32 EI_MSG_PROBE = 0x0002;
constexpr u32 EI_MSG_RX_ERR = 0x0040;
constexpr u32 EI_MSG_TX_ERR = 0x0080;
constexpr u32 EI_MSG_TX_QUEUED = 0x0100;
constexpr u32 EI_MSG_INTR = 0x0200;
constexpr u32 EI_MSG_RX_STATUS = 0x0800;

// Pages per transmit buffer; the transmit area holds two.
constexpr int EI_TX_BUFFER_PAGES = 6;

net_device* __alloc_ei_netdev(int size);
void NSringeth_init(net_device* dev, int start);
int ei_open(net_device* dev);
int ei_close(net_device* dev);
netdev_tx_t ei_start_xmit(sk_buff* skb, net_device* dev);
void ei_set_multicast_list(net_device* dev);
net_device_stats* ei_get_stats(net_device* dev);
void ei_tx_timeout(net_device* dev, unsigned int txqueue);
irqreturn_t ei_interrupt(int irq, void* dev_id);
void ei_poll(net_device* dev);
extern const net_device_ops ei_netdev_ops;

}  // extern "C"

inline ei_chip_state* ei_status(const net_device* dev) { return static_cast<ei_chip_state*>(netdev_priv(dev)); }
// The board's private bytes (the size passed to __alloc_ei_netdev).
inline void* ei_board_private(const net_device* dev) {
    return static_cast<char*>(netdev_priv(dev)) + EI_CHIP_STATE_BYTES;
}
