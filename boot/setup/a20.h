// The A20 address line: tested by the wrap at 1 MiB, opened through the BIOS,
// the keyboard controller or the fast gate port.
#pragma once

#include "boot/core/types.h"

// How hard a20_gate_open tries: attempts of all methods, and tries of the
// wrap test after each method (a quick look after the BIOS, a long one after
// a port write that the hardware may apply late).
struct a20_effort {
    u32 attempts;
    u32 quick_tries;
    u32 slow_tries;
};
constexpr a20_effort A20_EFFORT = {255, 32, 0x200000};

// Keyboard controller (8042) ports and the fast A20 gate.
constexpr u16 KBC_DATA_PORT = 0x60;
constexpr u16 KBC_STATUS_PORT = 0x64;
constexpr u16 FAST_A20_PORT = 0x92;

// Non-zero when writes to 0000:0200 do not show at FFFF:0210 within tries
// tries (the line is on); 0 when every try read back the written value. The
// word at 0000:0200 is restored either way.
u32 a20_is_on(u32 tries);
// 0 once the controller accepts a byte; -1 when it is missing (32 reads of
// 0xff) or never empties its input buffer.
int kbc_wait_input_empty();
// 0 once A20 is on; -1 after every attempt failed.
int a20_gate_open(const a20_effort& effort = A20_EFFORT);
