// The kernel's random source.
#pragma once

#include "platform/module_api/types.h"

extern "C" {
void get_random_bytes(void* buffer, size_t count);
}
