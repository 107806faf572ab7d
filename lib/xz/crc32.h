// CRC-32 of the XZ format: reflected, polynomial 0xEDB88320.
#pragma once

#include "boot/core/types.h"
#include "lib/xz/xz.h"

// Entry i is the CRC of the byte i; filled at run time by crc32_build_table,
// so it lives in zero-fill data and costs no image bytes.
extern u32 crc32_lookup[256];
