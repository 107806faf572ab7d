// Chip-independent core of the drivers for National Semiconductor
// ring-buffer Ethernet controllers: device set-up, chip initialisation,
// receive filter and statistics, the two-buffer transmit path, the receive
// ring walk and the interrupt service loop.
//
// Locking: chip_lock guards every register sequence and ends it with page 0
// selected. Process-context paths take it with interrupts saved and off. The
// transmit path and the watchdog mask the chip (IMR = 0), disable the
// device's interrupt line without waiting and then hold the lock plainly for
// the longer card-memory work; EI_FLAG_IRQ_MASKED marks that window.
#include "drivers/net/ethernet/ringeth/ringeth.h"

#include "drivers/net/ethernet/ringeth/ringeth_registers.h"
#include "platform/module_api/crc32.h"
#include "platform/module_api/delay.h"
#include "platform/module_api/etherdevice.h"
#include "platform/module_api/io.h"
#include "platform/module_api/module.h"
#include "platform/module_api/printk.h"

using namespace ringeth;

// Debug line that also needs its message bit in the device's msg_level.
#define ei_dbg(ei, bit, dev, format, ...)                          \
    do {                                                           \
        if ((ei)->msg_level & (bit)) netdev_dbg(dev, format, ##__VA_ARGS__); \
    } while (0)

namespace {

const char version[] = "ringeth: National Semiconductor ring-buffer Ethernet core v1.0\n";

int msg_enable;
int version_printed;

constexpr int TX_TIMEOUT_TICKS = 50;
constexpr int ETH_MIN_FRAME = 60;
constexpr int MAX_RX_FRAMES_PER_CALL = 9;
constexpr int MAX_SERVICE_PASSES = 11;
constexpr unsigned MIN_RING_COUNT = 64;      // 60-byte frame + header
constexpr unsigned MAX_RING_COUNT = 1522;    // 1518-byte frame + header
constexpr unsigned TX_BUFFER_BYTES = EI_TX_BUFFER_PAGES * PAGE_BYTES;
constexpr u32 DEFAULT_MSG_LEVEL = EI_MSG_DRV | EI_MSG_PROBE | EI_MSG_RX_ERR | EI_MSG_TX_ERR;

inline u8 reg_read(const net_device* dev, unsigned reg) { return inb(dev->base_addr + reg); }
inline void reg_write(const net_device* dev, unsigned reg, u8 value) { outb(value, dev->base_addr + reg); }

// Computed unsigned: 1 << 31 does not fit a signed int.
u32 message_level_for(int value) {
    if (value < 0 || value > 31) return DEFAULT_MSG_LEVEL;
    return (1u << value) - 1u;
}

// The boundary stays one page behind the next page to read; behind the
// ring's first page is its last page, never the page before the ring.
u8 boundary_before(const ei_chip_state* ei, int page) {
    return page == ei->ring_first_page ? u8(ei->ring_end_page - 1) : u8(page - 1);
}

bool page_in_ring(const ei_chip_state* ei, int page) {
    return page >= ei->ring_first_page && page < ei->ring_end_page;
}

unsigned ring_bytes(const ei_chip_state* ei) {
    return unsigned(ei->ring_end_page - ei->ring_first_page) * PAGE_BYTES;
}

void ethdev_setup(net_device* dev) {
    ei_chip_state* ei = ei_status(dev);
    ether_setup(dev);
    spin_lock_init(&ei->chip_lock);
    ei->msg_level = message_level_for(msg_enable);
    if ((ei->msg_level & EI_MSG_DRV) && __atomic_fetch_add(&version_printed, 1, __ATOMIC_RELAXED) == 0)
        pr_info("%s", version);
}

// Sets the filter bit of one multicast address: the top six bits of the
// Ethernet CRC (bit-reversed little-endian CRC without final inversion)
// select one of the 64 bits of MAR0-7.
void add_multicast_bit(u8 hash[8], const unsigned char* address) {
    u32 crc = bitrev32(crc32_le(~0u, address, ETH_ALEN));
    hash[crc >> 29] |= u8(1u << ((crc >> 26) & 7));
}

// Caller holds chip_lock.
void do_set_multicast_list(net_device* dev) {
    ei_chip_state* ei = ei_status(dev);
    bool open_filter = (dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) != 0;
    for (u8& byte : ei->multicast_hash) byte = open_filter ? 0xff : 0x00;
    if (!open_filter) {
        netdev_hw_addr* ha;
        netdev_for_each_mc_addr(ha, dev) add_multicast_bit(ei->multicast_hash, ha->addr);
    }

    // Only broadcasts while the filter changes under a running receiver.
    if (netif_running(dev)) reg_write(dev, RCR, RCR_BROADCAST);
    reg_write(dev, CR, CMD_PAGE1);
    for (unsigned i = 0; i < 8; ++i) reg_write(dev, MAR0 + i, ei->multicast_hash[i]);
    reg_write(dev, CR, CMD_PAGE0);

    if (dev->flags & IFF_PROMISC)
        reg_write(dev, RCR, RCR_BROADCAST | RCR_MULTICAST | RCR_PROMISCUOUS);
    else if ((dev->flags & IFF_ALLMULTI) || netdev_mc_count(dev) > 0)
        reg_write(dev, RCR, RCR_BROADCAST | RCR_MULTICAST);
    else
        reg_write(dev, RCR, RCR_BROADCAST);
}

// Caller holds chip_lock or owns the device exclusively.
void __NSringeth_init(net_device* dev, int start) {
    ei_chip_state* ei = ei_status(dev);
    u8 dcr = DCR_BYTE_WIDE;
    if (ei->flags & EI_FLAG_WORD_WIDE)
        dcr = u8(DCR_WORD_WIDE | ((ei->flags & EI_FLAG_BIG_ENDIAN_BUS) ? DCR_BIG_ENDIAN : 0));

    reg_write(dev, CR, CMD_PAGE0_STOP);
    reg_write(dev, DCR, dcr);
    reg_write(dev, RBCR0, 0);
    reg_write(dev, RBCR1, 0);
    reg_write(dev, RCR, RCR_MONITOR);
    reg_write(dev, TCR, TCR_LOOPBACK);
    reg_write(dev, TPSR, ei->tx_first_page);
    ei->tx1 = ei->tx2 = 0;
    reg_write(dev, PSTART, ei->ring_first_page);
    reg_write(dev, BNRY, u8(ei->ring_end_page - 1));
    ei->ring_read_page = ei->ring_first_page;
    reg_write(dev, PSTOP, ei->ring_end_page);
    reg_write(dev, ISR, ISR_ALL);
    reg_write(dev, IMR, 0);

    reg_write(dev, CR, CMD_PAGE1_STOP);
    for (unsigned i = 0; i < ETH_ALEN; ++i) {
        reg_write(dev, PAR0 + i, dev->dev_addr[i]);
        if ((ei->msg_level & EI_MSG_PROBE) && reg_read(dev, PAR0 + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", int(i));
    }
    reg_write(dev, CURR, ei->ring_first_page);
    reg_write(dev, CR, CMD_PAGE0_STOP);

    ei->flags &= u8(~EI_FLAG_TXING);
    ei->tx1 = ei->tx2 = 0;
    if (start) {
        reg_write(dev, ISR, ISR_ALL);
        reg_write(dev, IMR, IMR_ALL_BUT_RDC);
        reg_write(dev, CR, CMD_PAGE0_START);
        reg_write(dev, TCR, TCR_NORMAL);
        reg_write(dev, RCR, RCR_BROADCAST);
        do_set_multicast_list(dev);
    }
}

// Starts sending length bytes from start_page. Caller holds chip_lock.
void trigger_send(net_device* dev, unsigned length, int start_page) {
    reg_write(dev, CR, CMD_PAGE0);
    if (reg_read(dev, CR) & CMD_TRANSMITTING) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    reg_write(dev, TBCR0, u8(length & 0xff));
    reg_write(dev, TBCR1, u8(length >> 8));
    reg_write(dev, TPSR, u8(start_page));
    reg_write(dev, CR, CMD_PAGE0_TRANSMIT);
}

// Transmit done: frees the finished buffer, starts the other one if it is
// loaded, and counts the result. Caller holds chip_lock.
void ei_tx_intr(net_device* dev) {
    ei_chip_state* ei = ei_status(dev);
    u8 status = reg_read(dev, TSR);
    reg_write(dev, ISR, ISR_TX);
    ei->tx_queue_len--;

    if (ei->tx1 < 0) {
        if (ei->lasttx != 1 && ei->lasttx != -1)
            pr_err("%s: bogus last_tx_buffer %d, tx1=%d\n", ei->board_name, ei->lasttx, ei->tx1);
        ei->tx1 = 0;
        if (ei->tx2 > 0) {
            ei->flags |= EI_FLAG_TXING;
            trigger_send(dev, unsigned(ei->tx2), ei->tx_first_page + EI_TX_BUFFER_PAGES);
            netif_trans_update(dev);
            ei->tx2 = -1;
            ei->lasttx = 2;
        } else {
            ei->lasttx = 20;
            ei->flags &= u8(~EI_FLAG_TXING);
        }
    } else if (ei->tx2 < 0) {
        if (ei->lasttx != 2 && ei->lasttx != -2)
            pr_err("%s: bogus last_tx_buffer %d, tx2=%d\n", ei->board_name, ei->lasttx, ei->tx2);
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->flags |= EI_FLAG_TXING;
            trigger_send(dev, unsigned(ei->tx1), ei->tx_first_page);
            netif_trans_update(dev);
            ei->tx1 = -1;
            ei->lasttx = 1;
        } else {
            ei->lasttx = 10;
            ei->flags &= u8(~EI_FLAG_TXING);
        }
    }

    net_device_stats& stats = dev->stats;
    if (status & TSR_COLLIDED) stats.collisions++;
    if (status & TSR_SENT) {
        stats.tx_packets++;
    } else {
        stats.tx_errors++;
        if (status & TSR_ABORTED) {
            stats.tx_aborted_errors++;
            stats.collisions += 16;
        }
        if (status & TSR_CARRIER_LOST) stats.tx_carrier_errors++;
        if (status & TSR_FIFO_UNDERRUN) stats.tx_fifo_errors++;
        if (status & TSR_HEARTBEAT) stats.tx_heartbeat_errors++;
        if (status & TSR_OUT_OF_WINDOW) stats.tx_window_errors++;
    }
    netif_wake_queue(dev);
}

// Transmit error without a transmit-done bit. Caller holds chip_lock.
void ei_tx_err(net_device* dev) {
    u8 status = reg_read(dev, TSR);
    reg_write(dev, ISR, ISR_TX_ERR);
    // An abort or an underrun ends the frame; let the completion free its buffer.
    if (status & (TSR_ABORTED | TSR_FIFO_UNDERRUN)) {
        ei_tx_intr(dev);
        return;
    }
    net_device_stats& stats = dev->stats;
    stats.tx_errors++;
    if (status & TSR_CARRIER_LOST) stats.tx_carrier_errors++;
    if (status & TSR_HEARTBEAT) stats.tx_heartbeat_errors++;
    if (status & TSR_OUT_OF_WINDOW) stats.tx_window_errors++;
}

// Accepted next-page values of a header at this_page with this count: the
// controller moves on one page past the frame's last byte, sometimes one
// more, and wraps at the ring's end.
bool next_page_consistent(const ei_chip_state* ei, int this_page, const ei_ring_header& header) {
    int nf = (this_page + 1 + (header.count >> 8)) & 0xff;
    int ring_size = ei->ring_end_page - ei->ring_first_page;
    int next = header.next;
    return next == nf || next == nf + 1 || next == nf - ring_size || next == nf + 1 - ring_size;
}

// Hands the good frame at this_page to the kernel. False when no packet
// buffer was available.
bool deliver_frame(net_device* dev, int this_page, const ei_ring_header& header) {
    ei_chip_state* ei = ei_status(dev);
    int length = header.count - 4;
    sk_buff* skb = netdev_alloc_skb(dev, unsigned(header.count - 2));
    if (!skb) {
        if (ei->msg_level & EI_MSG_RX_ERR) netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", length);
        dev->stats.rx_dropped++;
        return false;
    }
    skb_reserve(skb, 2);    // aligns the IP header
    ei->read_rx_block(dev, length, skb, this_page * int(PAGE_BYTES) + int(sizeof(ei_ring_header)));
    skb->protocol = eth_type_trans(skb, dev);
    netif_rx(skb);
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += unsigned(length);
    if (header.status & RSR_MULTICAST) dev->stats.multicast++;
    return true;
}

// Walks the receive ring, at most MAX_RX_FRAMES_PER_CALL frames. Returns
// true when it stopped at that cap, so the caller runs another pass for
// frames still waiting. Caller holds chip_lock, page 0 selected.
bool ei_receive(net_device* dev) {
    ei_chip_state* ei = ei_status(dev);
    // Acknowledge first: a frame stored from now on raises the receive
    // status again and gets its own pass of the service loop.
    reg_write(dev, ISR, ISR_RX | ISR_RX_ERR);

    for (int frames = 0; frames < MAX_RX_FRAMES_PER_CALL; ++frames) {
        reg_write(dev, CR, CMD_PAGE1);
        int rxing_page = reg_read(dev, CURR);
        reg_write(dev, CR, CMD_PAGE0);

        int this_page = reg_read(dev, BNRY) + 1;
        if (this_page >= ei->ring_end_page) this_page = ei->ring_first_page;

        if ((ei->msg_level & EI_MSG_RX_STATUS) && this_page != ei->ring_read_page &&
            !(this_page == 0 && rxing_page == 0xff))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_page, ei->ring_read_page);

        // A write pointer off the ring would send the walk round stale pages.
        if (!page_in_ring(ei, rxing_page)) {
            dev->stats.rx_errors++;
            return false;
        }
        if (this_page == rxing_page) return false;   // the ring is empty

        // A boundary below the ring, or a header whose next page does not
        // follow from its count or lies below the ring, means the ring is
        // inconsistent: skip to where the controller writes next. Nothing
        // outside the ring is ever read.
        ei_ring_header header{};
        bool consistent = page_in_ring(ei, this_page);
        if (consistent) {
            ei->read_ring_header(dev, &header, this_page);
            consistent = next_page_consistent(ei, this_page, header) && header.next >= ei->ring_first_page;
        }
        if (!consistent) {
            ei->ring_read_page = u8(rxing_page);
            reg_write(dev, BNRY, boundary_before(ei, rxing_page));
            dev->stats.rx_errors++;
            continue;
        }

        // A frame longer than the whole ring cannot be in it, and its copy
        // would run past the ring's end a second time.
        if (header.count < MIN_RING_COUNT || header.count > MAX_RING_COUNT || header.count > ring_bytes(ei)) {
            ei_dbg(ei, EI_MSG_RX_STATUS, dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", header.count,
                   header.status, header.next);
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
        } else if ((header.status & RSR_STATUS_MASK) == RSR_RECEIVED_OK) {
            // No buffer: stop with the boundary where it is, so the frame is
            // read again on the next receive interrupt.
            if (!deliver_frame(dev, this_page, header)) return false;
        } else {
            if (ei->msg_level & EI_MSG_RX_ERR)
                netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", header.status, header.next,
                           header.count);
            dev->stats.rx_errors++;
            if (header.status & RSR_FIFO_OVERRUN) dev->stats.rx_fifo_errors++;
        }

        int next = header.next;
        if (next >= ei->ring_end_page) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", next);
            next = ei->ring_first_page;
        }
        ei->ring_read_page = u8(next);
        reg_write(dev, BNRY, boundary_before(ei, next));
    }
    return true;
}

// Receiver overrun: the controller has stopped taking frames. Stop it,
// empty the ring in loopback, restart, and send again a frame the stop cut
// off. Returns what ei_receive returned. Caller holds chip_lock.
bool ei_rx_overrun(net_device* dev) {
    ei_chip_state* ei = ei_status(dev);
    bool was_txing = (reg_read(dev, CR) & CMD_TRANSMITTING) != 0;
    reg_write(dev, CR, CMD_PAGE0_STOP);
    ei_dbg(ei, EI_MSG_RX_ERR, dev, "Receiver overrun\n");
    dev->stats.rx_over_errors++;

    // The controller finishes a frame in progress before it stops.
    for (int i = 0; i < 10; ++i) udelay(1000);
    reg_write(dev, RBCR0, 0);
    reg_write(dev, RBCR1, 0);

    // A transmission that neither finished nor failed was cut off by the stop.
    bool must_resend = was_txing && !(reg_read(dev, ISR) & (ISR_TX | ISR_TX_ERR));

    reg_write(dev, TCR, TCR_LOOPBACK);
    reg_write(dev, CR, CMD_PAGE0_START);
    bool more = ei_receive(dev);
    reg_write(dev, ISR, ISR_OVERRUN);
    reg_write(dev, TCR, TCR_NORMAL);
    if (must_resend) reg_write(dev, CR, CMD_PAGE0_TRANSMIT);
    return more;
}

void count_tally_registers(net_device* dev) {
    dev->stats.rx_frame_errors += reg_read(dev, CNTR0);
    dev->stats.rx_crc_errors += reg_read(dev, CNTR1);
    dev->stats.rx_missed_errors += reg_read(dev, CNTR2);
}

// A removed card floats the bus: every register reads all ones.
constexpr u8 CARD_GONE = 0xff;

int __ei_interrupt(net_device* dev) {
    ei_chip_state* ei = ei_status(dev);
    spin_lock(&ei->chip_lock);

    if (ei->flags & EI_FLAG_IRQ_MASKED) {
        // The mask is read back from page 2: in page 0 that offset is the
        // missed-frame tally, which a read would clear.
        u8 isr = reg_read(dev, ISR);
        reg_write(dev, CR, CMD_PAGE2);
        u8 imr = reg_read(dev, IMR);
        reg_write(dev, CR, CMD_PAGE0);
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", isr, imr);
        spin_unlock(&ei->chip_lock);
        return IRQ_NONE;
    }

    reg_write(dev, CR, CMD_PAGE0);
    ei_dbg(ei, EI_MSG_INTR, dev, "interrupt(isr=%#2.2x)\n", reg_read(dev, ISR));

    u8 isr = reg_read(dev, ISR);
    if (isr == 0 || isr == CARD_GONE) {
        spin_unlock(&ei->chip_lock);
        return IRQ_NONE;
    }

    bool rx_pending = false;    // frames left behind by the per-call cap
    for (int pass = 0; pass < MAX_SERVICE_PASSES && (isr != 0 || rx_pending); ++pass) {
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            reg_write(dev, ISR, isr);
            isr = 0;
            rx_pending = false;
            break;
        }
        if (isr & ISR_OVERRUN)
            rx_pending = ei_rx_overrun(dev);
        else if ((isr & (ISR_RX | ISR_RX_ERR)) || rx_pending)
            rx_pending = ei_receive(dev);

        if (isr & ISR_TX)
            ei_tx_intr(dev);
        else if (isr & ISR_TX_ERR)
            ei_tx_err(dev);

        if (isr & ISR_COUNTERS) {
            count_tally_registers(dev);
            reg_write(dev, ISR, ISR_COUNTERS);
        }
        if (isr & ISR_RDC) reg_write(dev, ISR, ISR_RDC);

        reg_write(dev, CR, CMD_PAGE0_START);
        isr = reg_read(dev, ISR);
        if (isr == CARD_GONE) {     // removed while being served
            isr = 0;
            rx_pending = false;
        }
    }

    // Frames still in the ring with no status left wait for the next receive
    // interrupt; only status the passes could not clear counts as too much.
    if (isr != 0) {
        reg_write(dev, CR, CMD_PAGE0_START);
        if (ei->msg_level & EI_MSG_INTR)
            netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", isr);
        // Acknowledge whatever is left: on an edge-triggered line the
        // controller raises no new interrupt while an enabled bit stays set.
        reg_write(dev, ISR, IMR_ALL_BUT_RDC);
    }
    spin_unlock(&ei->chip_lock);
    return IRQ_HANDLED;
}

int nsringeth_module_init() { return 0; }
void nsringeth_module_exit() {}

}  // namespace

extern "C" {

net_device* __alloc_ei_netdev(int size) {
    net_device* dev = alloc_netdev_mqs(size + EI_CHIP_STATE_BYTES, "eth%d", NET_NAME_UNKNOWN, ethdev_setup, 1, 1);
    if (dev) dev->netdev_ops = &ei_netdev_ops;
    return dev;
}

void NSringeth_init(net_device* dev, int start) { __NSringeth_init(dev, start); }

int ei_open(net_device* dev) {
    ei_chip_state* ei = ei_status(dev);
    if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = TX_TIMEOUT_TICKS;

    unsigned long irq_flags;
    spin_lock_irqsave(&ei->chip_lock, irq_flags);
    __NSringeth_init(dev, 1);
    netif_start_queue(dev);
    // The flags byte is shared with the interrupt handler: change it under the lock.
    ei->flags &= u8(~EI_FLAG_IRQ_MASKED);
    spin_unlock_irqrestore(&ei->chip_lock, irq_flags);
    return 0;
}

int ei_close(net_device* dev) {
    ei_chip_state* ei = ei_status(dev);
    unsigned long irq_flags;
    spin_lock_irqsave(&ei->chip_lock, irq_flags);
    __NSringeth_init(dev, 0);
    spin_unlock_irqrestore(&ei->chip_lock, irq_flags);
    netif_stop_queue(dev);
    return 0;
}

void ei_set_multicast_list(net_device* dev) {
    ei_chip_state* ei = ei_status(dev);
    unsigned long irq_flags;
    spin_lock_irqsave(&ei->chip_lock, irq_flags);
    do_set_multicast_list(dev);
    spin_unlock_irqrestore(&ei->chip_lock, irq_flags);
}

net_device_stats* ei_get_stats(net_device* dev) {
    ei_chip_state* ei = ei_status(dev);
    // A stopped card's counters are not read.
    if (!netif_running(dev)) return &dev->stats;
    unsigned long irq_flags;
    spin_lock_irqsave(&ei->chip_lock, irq_flags);
    count_tally_registers(dev);
    spin_unlock_irqrestore(&ei->chip_lock, irq_flags);
    return &dev->stats;
}

netdev_tx_t ei_start_xmit(sk_buff* skb, net_device* dev) {
    // A frame longer than a transmit buffer would run into the other buffer
    // or the receive ring and put ring bytes on the wire. Not every path into
    // here checks the MTU, so it is dropped before the chip is touched.
    if (skb->len > TX_BUFFER_BYTES) {
        dev_kfree_skb_any(skb);
        dev->stats.tx_dropped++;
        return NETDEV_TX_OK;
    }

    ei_chip_state* ei = ei_status(dev);
    int send_length = int(skb->len);
    const unsigned char* data = skb->data;
    unsigned char padded[ETH_MIN_FRAME];
    if (skb->len < unsigned(ETH_MIN_FRAME)) {
        memset(padded, 0, sizeof padded);
        memcpy(padded, skb->data, skb->len);
        send_length = ETH_MIN_FRAME;
        data = padded;
    }

    // Mask the chip so no interrupt comes from it while the line goes off.
    unsigned long irq_flags;
    spin_lock_irqsave(&ei->chip_lock, irq_flags);
    reg_write(dev, IMR, 0);
    spin_unlock_irqrestore(&ei->chip_lock, irq_flags);

    // The copy into card memory is long: keep local interrupts on, the line off.
    disable_irq_nosync(unsigned(dev->irq));
    spin_lock(&ei->chip_lock);
    ei->flags |= EI_FLAG_IRQ_MASKED;

    int output_page;
    if (ei->tx1 == 0) {
        output_page = ei->tx_first_page;
        ei->tx1 = s16(send_length);
        if (ei->tx2 > 0)
            ei_dbg(ei, EI_MSG_TX_QUEUED, dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2, ei->lasttx,
                   (ei->flags & EI_FLAG_TXING) ? 1 : 0);
    } else if (ei->tx2 == 0) {
        output_page = ei->tx_first_page + EI_TX_BUFFER_PAGES;
        ei->tx2 = s16(send_length);
        if (ei->tx1 > 0)
            ei_dbg(ei, EI_MSG_TX_QUEUED, dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1, ei->lasttx,
                   (ei->flags & EI_FLAG_TXING) ? 1 : 0);
    } else {
        ei_dbg(ei, EI_MSG_TX_ERR, dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1, ei->tx2, ei->lasttx);
        ei->flags &= u8(~EI_FLAG_IRQ_MASKED);
        netif_stop_queue(dev);
        reg_write(dev, IMR, IMR_ALL_BUT_RDC);
        dev->stats.tx_errors++;
        spin_unlock(&ei->chip_lock);
        enable_irq(unsigned(dev->irq));
        return NETDEV_TX_BUSY;
    }

    ei->write_tx_block(dev, send_length, data, output_page);

    if (!(ei->flags & EI_FLAG_TXING)) {
        ei->flags |= EI_FLAG_TXING;
        trigger_send(dev, unsigned(send_length), output_page);
        if (output_page == ei->tx_first_page) {
            ei->tx1 = -1;
            ei->lasttx = -1;
        } else {
            ei->tx2 = -1;
            ei->lasttx = -2;
        }
    } else {
        ei->tx_queue_len++;
    }

    if (ei->tx1 && ei->tx2)
        netif_stop_queue(dev);
    else
        netif_start_queue(dev);

    ei->flags &= u8(~EI_FLAG_IRQ_MASKED);
    reg_write(dev, IMR, IMR_ALL_BUT_RDC);
    spin_unlock(&ei->chip_lock);
    enable_irq(unsigned(dev->irq));

    skb_tx_timestamp(skb);
    consume_skb(skb);
    dev->stats.tx_bytes += unsigned(send_length);
    return NETDEV_TX_OK;
}

void ei_tx_timeout(net_device* dev, unsigned int) {
    ei_chip_state* ei = ei_status(dev);
    unsigned long now = jiffies;

    unsigned long irq_flags;
    spin_lock_irqsave(&ei->chip_lock, irq_flags);
    dev->stats.tx_errors++;
    u8 txsr = reg_read(dev, TSR);
    u8 isr = reg_read(dev, ISR);
    spin_unlock_irqrestore(&ei->chip_lock, irq_flags);

    netdev_dbg(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
               (txsr & TSR_ABORTED) ? "excess collisions." : (isr ? "lost interrupt?" : "cable problem?"), txsr, isr,
               int(now - dev_trans_start(dev)));

    // Nothing pending and nothing ever sent: try the other transceiver.
    if (!isr && !dev->stats.tx_packets) ei->port_select ^= 1;

    disable_irq_nosync(unsigned(dev->irq));
    spin_lock(&ei->chip_lock);
    ei->reset_chip(dev);
    __NSringeth_init(dev, 1);
    spin_unlock(&ei->chip_lock);
    enable_irq(unsigned(dev->irq));
    netif_wake_queue(dev);
}

irqreturn_t ei_interrupt(int, void* dev_id) {
    return irqreturn_t(__ei_interrupt(static_cast<net_device*>(dev_id)));
}

void ei_poll(net_device* dev) {
    disable_irq(unsigned(dev->irq));
    __ei_interrupt(dev);
    enable_irq(unsigned(dev->irq));
}

const net_device_ops ei_netdev_ops = {
    .ndo_init = nullptr,
    .ndo_uninit = nullptr,
    .ndo_open = ei_open,
    .ndo_stop = ei_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = nullptr,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats64 = nullptr,
    .ndo_get_stats = ei_get_stats,
    .ndo_poll_controller = ei_poll,
    .ndo_change_carrier = nullptr,
};

}  // extern "C"

EXPORT_SYMBOL(ei_open);
EXPORT_SYMBOL(ei_close);
EXPORT_SYMBOL(ei_start_xmit);
EXPORT_SYMBOL(ei_get_stats);
EXPORT_SYMBOL(ei_set_multicast_list);
EXPORT_SYMBOL(ei_tx_timeout);
EXPORT_SYMBOL(ei_interrupt);
EXPORT_SYMBOL(ei_poll);
EXPORT_SYMBOL(ei_netdev_ops);
EXPORT_SYMBOL(__alloc_ei_netdev);
EXPORT_SYMBOL(NSringeth_init);

module_param(msg_enable, int, 0444);
MODULE_PARM_DESC(msg_enable, "Debug message level (see tesqa/netdevice.h for bitmap)");
MODULE_DESCRIPTION("National Semiconductor ringeth core driver");
MODULE_LICENSE("GPL");

module_init(nsringeth_module_init)
module_exit(nsringeth_module_exit)
