// The shape of a port table: three port-I/O slots through which console and
// serial code reach the hardware. The boot stub's instance is
// port_access_table (console.h); the setup program keeps its own of the same
// shape. Code shared by both worlds takes the table it should use.
#pragma once

#include "boot/core/types.h"

struct port_access_slots {
    u8 (*read8)(u16 port);
    void (*write8)(u8 value, u16 port);
    void (*write16)(u16 value, u16 port);
};
