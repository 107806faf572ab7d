// A National Semiconductor ring-buffer Ethernet controller on a ringeth
// board, modelled at its register interface for host tests.
//
// The board decodes 32 I/O ports from its base:
//   0x00-0x0f  the controller's registers, in four pages selected by CR
//   0x10       the data port of remote DMA (byte or 16-bit word)
//   0x1f       the reset port: any access resets the controller
//
// Registers by page (write / read where they differ):
//   page 0  CR; PSTART/CLDA0; PSTOP/CLDA1; BNRY; TPSR/TSR; TBCR0/NCR;
//           TBCR1/FIFO; ISR; RSAR0/CRDA0; RSAR1/CRDA1; RBCR0; RBCR1;
//           RCR/RSR; TCR/CNTR0; DCR/CNTR1; IMR/CNTR2
//   page 1  CR; PAR0-5; CURR; MAR0-7 (read and write)
//   page 2  read-back of PSTART, PSTOP, TPSR, RCR, TCR, DCR, IMR
//
// Behaviour the model keeps:
//   * CR: bits 7-6 select the page, bits 5-3 the remote DMA command (1 read,
//     2 write, 4 abort/complete), TXP (0x04) starts a transmission and reads
//     1 until it ends, STA (0x02) starts, STP (0x01) stops (STP wins).
//     Writing neither STA nor STP keeps the run state.
//   * ISR bits 0-6 are set by events and cleared by writing ones; bit 7 (RST)
//     reads 1 while the controller is stopped and after a ring overflow until
//     BNRY is next written. The interrupt output is asserted while
//     ISR & IMR (bits 0-6) is non-zero.
//   * Receive: with the controller started and not in loopback, a frame the
//     address filter accepts (own address, broadcast with RCR.AB, multicast
//     with RCR.AM and its hash bit in MAR0-7, anything with RCR.PRO) is
//     stored at CURR behind a 4-byte header: receive status, next page, byte
//     count (frame + header, little endian). It takes 1 + count / 256 pages
//     (the controller moves to a fresh page after the last byte), wrapping
//     from PSTOP to PSTART. A page equal to BNRY is never written: the frame
//     is dropped, the missed-frame tally counts it, ISR.OVW and RST are set
//     and the receiver takes no more frames until the controller is stopped.
//     Monitor mode (RCR.MON) counts accepted frames as missed.
//   * Transmit: TXP sends TBCR bytes from page TPSR. A transmission ends when
//     the test finishes it (or at once in auto-complete mode): ISR.PTX and the
//     frame on the wire, or ISR.TXE for an abort or FIFO underrun. In loopback
//     (TCR.LB) the frame does not reach the wire.
//   * Tally counters CNTR0-2 (alignment, CRC, missed) count to 192, set
//     ISR.CNT when their top bit sets, and clear when read.
//   * A removed card reads 0xff on every port and ignores writes.
//
// Every port access is traced with the register page in force. Thread safe:
// the interrupt output callback and the access hook run without the model's
// lock held, so they may call back into the model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ringeth_chip {

// Port offsets from the board's I/O base.
inline constexpr unsigned CR = 0x00;
inline constexpr unsigned PSTART = 0x01;
inline constexpr unsigned PSTOP = 0x02;
inline constexpr unsigned BNRY = 0x03;
inline constexpr unsigned TPSR = 0x04;
inline constexpr unsigned TSR = 0x04;
inline constexpr unsigned TBCR0 = 0x05;
inline constexpr unsigned TBCR1 = 0x06;
inline constexpr unsigned ISR = 0x07;
inline constexpr unsigned RSAR0 = 0x08;
inline constexpr unsigned RSAR1 = 0x09;
inline constexpr unsigned RBCR0 = 0x0a;
inline constexpr unsigned RBCR1 = 0x0b;
inline constexpr unsigned RCR = 0x0c;
inline constexpr unsigned RSR = 0x0c;
inline constexpr unsigned TCR = 0x0d;
inline constexpr unsigned CNTR0 = 0x0d;
inline constexpr unsigned DCR = 0x0e;
inline constexpr unsigned CNTR1 = 0x0e;
inline constexpr unsigned IMR = 0x0f;
inline constexpr unsigned CNTR2 = 0x0f;
inline constexpr unsigned PAR0 = 0x01;      // page 1
inline constexpr unsigned CURR = 0x07;      // page 1
inline constexpr unsigned MAR0 = 0x08;      // page 1
inline constexpr unsigned DATA_PORT = 0x10;
inline constexpr unsigned RESET_PORT = 0x1f;
inline constexpr unsigned PORT_COUNT = 0x20;

// CR bits.
inline constexpr uint8_t CR_STP = 0x01;
inline constexpr uint8_t CR_STA = 0x02;
inline constexpr uint8_t CR_TXP = 0x04;
inline constexpr uint8_t CR_RD_READ = 0x08;
inline constexpr uint8_t CR_RD_WRITE = 0x10;
inline constexpr uint8_t CR_RD_ABORT = 0x20;

// ISR / IMR bits.
inline constexpr uint8_t ISR_PRX = 0x01;
inline constexpr uint8_t ISR_PTX = 0x02;
inline constexpr uint8_t ISR_RXE = 0x04;
inline constexpr uint8_t ISR_TXE = 0x08;
inline constexpr uint8_t ISR_OVW = 0x10;
inline constexpr uint8_t ISR_CNT = 0x20;
inline constexpr uint8_t ISR_RDC = 0x40;
inline constexpr uint8_t ISR_RST = 0x80;

// RCR bits.
inline constexpr uint8_t RCR_SEP = 0x01;
inline constexpr uint8_t RCR_AR = 0x02;
inline constexpr uint8_t RCR_AB = 0x04;
inline constexpr uint8_t RCR_AM = 0x08;
inline constexpr uint8_t RCR_PRO = 0x10;
inline constexpr uint8_t RCR_MON = 0x20;

// TCR loopback bits; DCR word-transfer bit.
inline constexpr uint8_t TCR_LOOPBACK = 0x06;
inline constexpr uint8_t DCR_WTS = 0x01;

// Receive status (RSR and the ring header's first byte).
inline constexpr uint8_t RSR_PRX = 0x01;
inline constexpr uint8_t RSR_CRC = 0x02;
inline constexpr uint8_t RSR_FAE = 0x04;
inline constexpr uint8_t RSR_PHY = 0x20;    // multicast or broadcast destination

// Transmit status.
inline constexpr uint8_t TSR_PTX = 0x01;
inline constexpr uint8_t TSR_COL = 0x04;
inline constexpr uint8_t TSR_ABT = 0x08;
inline constexpr uint8_t TSR_CRS = 0x10;
inline constexpr uint8_t TSR_FU = 0x20;
inline constexpr uint8_t TSR_CDH = 0x40;
inline constexpr uint8_t TSR_OWC = 0x80;

inline constexpr size_t PAGE_BYTES = 256;
inline constexpr size_t MEMORY_BYTES = 0x10000;

// Index 0..63 of the multicast filter bit for a destination address: the
// top six bits of the Ethernet CRC register after the 48 address bits,
// shifted in bit-serially, least significant bit of each byte first. Bits
// 5-3 select MAR0-7, bits 2-0 the bit in it.
unsigned multicast_filter_index(const uint8_t address[6]);

struct port_access {
    bool write;
    uint8_t page;       // register page selected when the access happened
    uint8_t offset;
    uint16_t value;
    uint8_t width;      // 1 or 2 bytes
    bool by_board;      // made by the board's own code (set_board_access)
};

// How a frame from the wire is received, as the test wants it damaged.
enum class wire_fault { none, crc_error, alignment_error };

enum class receive_result {
    stored,
    not_listening,      // stopped, in loopback, or the card is removed
    filtered,           // the address filter refused it
    missed,             // monitor mode or a receiver blocked by an overflow
    overflow,           // the ring had no room; the frame is lost
    errored,            // damaged on the wire and not saved
};

struct transmitted_frame {
    std::vector<uint8_t> bytes;
    bool loopback;
};

// Registers the test inspects without going through the ports.
struct register_snapshot {
    uint8_t cr, pstart, pstop, bnry, tpsr, tbcr0, tbcr1, isr, imr, rcr, tcr, dcr, curr, tsr;
    uint16_t rsar, rbcr;
    std::array<uint8_t, 6> par;
    std::array<uint8_t, 8> mar;
    std::array<uint8_t, 3> tally;       // CNTR0-2, without clearing them
};

class controller {
public:
    controller();
    controller(const controller&) = delete;
    controller& operator=(const controller&) = delete;

    // Port side (offset from the board's base, < PORT_COUNT).
    uint8_t read8(unsigned offset);
    void write8(unsigned offset, uint8_t value);
    uint16_t read16(unsigned offset);
    void write16(unsigned offset, uint16_t value);

    // Wire side.
    receive_result receive(const std::vector<uint8_t>& frame, wire_fault fault = wire_fault::none);
    std::vector<transmitted_frame> take_wire();
    bool transmitting() const;
    // Ends the transmission in progress with this TSR; false when none is.
    bool finish_transmit(uint8_t tsr = TSR_PTX);
    // Transmissions end with TSR_PTX as soon as they start.
    void set_auto_complete(bool on);
    // A stop (CR.STP) during a transmission cuts it off (no PTX, nothing on
    // the wire) when true; otherwise the frame completes first.
    void set_stop_cuts_transmit(bool on);
    // Adds to a tally counter (0 alignment, 1 CRC, 2 missed).
    void tally(unsigned counter, unsigned count);

    // Interrupt output: called with the new level each time it changes.
    void on_interrupt_output(std::function<void(bool)> callback);
    bool interrupt_output() const;
    // Called after every port access (outside the model's lock).
    void on_access(std::function<void(const port_access&)> hook);
    // Replaces the value a register read returns (page, offset, value).
    // Runs under the model's lock: it must not call the model.
    void on_register_read(std::function<uint8_t(uint8_t, uint8_t, uint8_t)> filter);
    // Marks the following accesses as the board's own (card-memory copies).
    void set_board_access(bool on);

    // Test controls and inspection.
    void set_removed(bool removed);
    register_snapshot registers() const;
    std::vector<uint8_t> memory(size_t address, size_t count) const;
    void poke(size_t address, const std::vector<uint8_t>& bytes);
    // Sets CURR as if the controller had stored frames up to this page.
    void set_current_page(uint8_t page);
    // Sets BNRY as if the driver had written it.
    void set_boundary_page(uint8_t page);
    void set_isr_bits(uint8_t bits);
    std::vector<port_access> trace() const;
    void clear_trace();
    unsigned resets() const;
    // Data-port accesses with no remote DMA set up, and similar misuse.
    std::vector<std::string> faults() const;

private:
    struct pending_events;

    void reset_locked();
    uint8_t read_register(unsigned offset);
    void write_register(unsigned offset, uint8_t value);
    void write_command(uint8_t value);
    uint8_t command_value() const;
    void start_transmit();
    void end_transmit(uint8_t tsr);
    uint8_t data_in();
    void data_out(uint8_t value);
    bool accepts(const std::vector<uint8_t>& frame) const;
    uint8_t next_page(uint8_t page) const;
    void count_tally(unsigned counter, unsigned count);
    void record(const port_access& access);
    void notify(std::unique_lock<std::mutex>& guard, const port_access* access);

    mutable std::mutex lock_;
    std::vector<uint8_t> memory_;
    std::vector<port_access> trace_;
    std::vector<transmitted_frame> wire_;
    std::vector<std::string> faults_;
    std::function<void(bool)> interrupt_callback_;
    std::function<void(const port_access&)> access_hook_;
    std::function<uint8_t(uint8_t, uint8_t, uint8_t)> read_filter_;
    bool board_access_ = false;
    bool output_reported_ = false;

    bool removed_ = false;
    bool auto_complete_ = false;
    bool stop_cuts_transmit_ = false;
    unsigned resets_ = 0;

    // Controller state.
    uint8_t page_ = 0;
    uint8_t dma_command_ = 4;   // 1 remote read, 2 remote write, 4 idle
    bool started_ = false;
    bool transmitting_ = false;
    bool overflowed_ = false;   // RST after an overflow, until BNRY is written
    bool rx_blocked_ = false;   // receiver refuses frames after an overflow
    uint8_t pstart_ = 0, pstop_ = 0, bnry_ = 0, tpsr_ = 0, tbcr0_ = 0, tbcr1_ = 0;
    uint8_t isr_ = 0, imr_ = 0, rcr_ = 0, tcr_ = 0, dcr_ = 0, curr_ = 0, tsr_ = 0, rsr_ = 0;
    uint16_t rsar_ = 0, rbcr_ = 0;
    uint16_t tx_page_ = 0, tx_count_ = 0;   // latched at TXP
    std::array<uint8_t, 6> par_{};
    std::array<uint8_t, 8> mar_{};
    std::array<uint8_t, 3> tally_{};
};

}  // namespace ringeth_chip
