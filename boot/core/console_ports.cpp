// The plain port instructions behind port_access_table. In host builds the
// same calls reach the fake processor of the host tests.
#include "boot/core/console.h"
#include "boot/core/cpu.h"

u8 port_read8(u16 port) { return port_in8(port); }

void port_write8(u8 value, u16 port) { port_out8(port, value); }

void port_write16(u16 value, u16 port) { port_out16(port, value); }
