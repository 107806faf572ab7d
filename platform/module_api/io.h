// Port I/O: calls into the platform, which routes each port to the device
// model that claims it.
#pragma once

#include "platform/module_api/types.h"

#if MODULE_SIDE_ONLY
extern "C" {
u8 inb(unsigned long port);
void outb(u8 value, unsigned long port);
u16 inw(unsigned long port);
void outw(u16 value, unsigned long port);
}
#endif
