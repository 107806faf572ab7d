// The attribute files of every "c2port" class device.
#pragma once

#include "drivers/c2port/c2port.h"

extern const attribute_group* c2port_groups[];
