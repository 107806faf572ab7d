// The attribute files of every "c2port" class device.
#pragma once

#include "drivers/c2port/c2port.h"

// Shared between the module's own files only: reached directly, not
// through the address table of position-independent code.
#pragma GCC visibility push(hidden)

extern const attribute_group* c2port_groups[];

#pragma GCC visibility pop
