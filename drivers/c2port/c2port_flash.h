// Flash programming through the target's flash programming interface
// (FPCTL to unlock, FPDAT for commands, parameters, data and status).
// Callers hold the port's mutex; every routine returns 0 (or the bytes
// moved) or a negative error.
#pragma once

#include "drivers/c2port/c2port.h"

// Shared between the module's own files only: reached directly, not
// through the address table of position-independent code.
#pragma GCC visibility push(hidden)

// At most this many bytes move in one block read or write.
constexpr size_t C2PORT_BLOCK_MAX = 128;

int c2port_flash_unlock(c2port_instance* port);
int c2port_flash_erase(c2port_instance* port);
// address + count must lie inside the 16-bit flash address space;
// 1 <= count <= C2PORT_BLOCK_MAX.
int c2port_flash_read_block(c2port_instance* port, u16 address, u8* buffer, size_t count);
int c2port_flash_write_block(c2port_instance* port, u16 address, const u8* buffer, size_t count);

#pragma GCC visibility pop
