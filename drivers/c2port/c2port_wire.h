// The four C2 frames, the clock strobe and the reset pulse, bit-banged
// through the board's line callbacks. Callers hold the port's mutex.
#pragma once

#include "drivers/c2port/c2port.h"

// Shared between the module's own files only: reached directly, not
// through the address table of position-independent code.
#pragma GCC visibility push(hidden)

// C2 registers.
constexpr u8 C2PORT_DEVICEID = 0x00;
constexpr u8 C2PORT_REVID = 0x01;
constexpr u8 C2PORT_FPCTL = 0x02;
constexpr u8 C2PORT_FPDAT = 0xb4;

// Status byte of an address read.
constexpr u8 C2PORT_STATUS_IN_BUSY = 0x02;
constexpr u8 C2PORT_STATUS_OUT_READY = 0x01;

void c2port_strobe_ck(c2port_instance* port);
void c2port_reset_pulse(c2port_instance* port);
void c2port_write_ar(c2port_instance* port, u8 address);
int c2port_read_ar(c2port_instance* port, u8* status);
int c2port_write_dr(c2port_instance* port, u8 data);
int c2port_read_dr(c2port_instance* port, u8* data);

#pragma GCC visibility pop
