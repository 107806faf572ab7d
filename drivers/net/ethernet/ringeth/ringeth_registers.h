// Register map of the National Semiconductor ring-buffer Ethernet
// controllers: byte ports at the board's I/O base + offset, in register
// pages selected by the command register.
#pragma once

#include "platform/module_api/types.h"

namespace ringeth {

// Offsets. Page 0 has different registers for writes and reads.
inline constexpr unsigned CR = 0x00;        // command, every page
inline constexpr unsigned PSTART = 0x01;    // page 0 write: first ring page
inline constexpr unsigned PSTOP = 0x02;     // page 0 write: page past the ring
inline constexpr unsigned BNRY = 0x03;      // page 0: boundary, one page behind the reader
inline constexpr unsigned TPSR = 0x04;      // page 0 write: transmit start page
inline constexpr unsigned TSR = 0x04;       // page 0 read: transmit status
inline constexpr unsigned TBCR0 = 0x05;     // page 0 write: transmit byte count
inline constexpr unsigned TBCR1 = 0x06;
inline constexpr unsigned ISR = 0x07;       // page 0: interrupt status
inline constexpr unsigned RBCR0 = 0x0a;     // page 0 write: remote byte count
inline constexpr unsigned RBCR1 = 0x0b;
inline constexpr unsigned RCR = 0x0c;       // page 0 write: receive configuration
inline constexpr unsigned TCR = 0x0d;       // page 0 write: transmit configuration
inline constexpr unsigned DCR = 0x0e;       // page 0 write: data configuration
inline constexpr unsigned IMR = 0x0f;       // page 0 write, page 2 read: interrupt mask
inline constexpr unsigned CNTR0 = 0x0d;     // page 0 read: frame-alignment errors (clears on read)
inline constexpr unsigned CNTR1 = 0x0e;     // page 0 read: CRC errors (clears on read)
inline constexpr unsigned CNTR2 = 0x0f;     // page 0 read: missed frames (clears on read)
inline constexpr unsigned PAR0 = 0x01;      // page 1: station address, six bytes
inline constexpr unsigned CURR = 0x07;      // page 1: page the controller writes next
inline constexpr unsigned MAR0 = 0x08;      // page 1: multicast filter, eight bytes

// Command register values: page, remote DMA off, run state.
inline constexpr u8 CMD_PAGE0_STOP = 0x21;
inline constexpr u8 CMD_PAGE0_START = 0x22;
inline constexpr u8 CMD_PAGE0_TRANSMIT = 0x26;
inline constexpr u8 CMD_PAGE0 = 0x20;
inline constexpr u8 CMD_PAGE1_STOP = 0x61;
inline constexpr u8 CMD_PAGE1 = 0x60;
inline constexpr u8 CMD_PAGE2 = 0xa0;
inline constexpr u8 CMD_TRANSMITTING = 0x04;

// Interrupt status and mask bits.
inline constexpr u8 ISR_RX = 0x01;
inline constexpr u8 ISR_TX = 0x02;
inline constexpr u8 ISR_RX_ERR = 0x04;
inline constexpr u8 ISR_TX_ERR = 0x08;
inline constexpr u8 ISR_OVERRUN = 0x10;
inline constexpr u8 ISR_COUNTERS = 0x20;
inline constexpr u8 ISR_RDC = 0x40;
inline constexpr u8 ISR_ALL = 0xff;
inline constexpr u8 IMR_ALL_BUT_RDC = 0x3f;

// Receive configuration.
inline constexpr u8 RCR_BROADCAST = 0x04;
inline constexpr u8 RCR_MULTICAST = 0x08;
inline constexpr u8 RCR_PROMISCUOUS = 0x10;
inline constexpr u8 RCR_MONITOR = 0x20;

// Transmit configuration.
inline constexpr u8 TCR_NORMAL = 0x00;
inline constexpr u8 TCR_LOOPBACK = 0x02;

// Data configuration: byte-wide bus, or word-wide with optional byte swap.
inline constexpr u8 DCR_BYTE_WIDE = 0x48;
inline constexpr u8 DCR_WORD_WIDE = 0x49;
inline constexpr u8 DCR_BIG_ENDIAN = 0x02;

// Transmit status.
inline constexpr u8 TSR_SENT = 0x01;
inline constexpr u8 TSR_COLLIDED = 0x04;
inline constexpr u8 TSR_ABORTED = 0x08;
inline constexpr u8 TSR_CARRIER_LOST = 0x10;
inline constexpr u8 TSR_FIFO_UNDERRUN = 0x20;
inline constexpr u8 TSR_HEARTBEAT = 0x40;
inline constexpr u8 TSR_OUT_OF_WINDOW = 0x80;

// Receive status (first byte of a ring header).
inline constexpr u8 RSR_STATUS_MASK = 0x0f;
inline constexpr u8 RSR_RECEIVED_OK = 0x01;
inline constexpr u8 RSR_FIFO_OVERRUN = 0x08;
inline constexpr u8 RSR_MULTICAST = 0x20;

inline constexpr unsigned PAGE_BYTES = 256;

}  // namespace ringeth
