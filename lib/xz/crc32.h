// CRC-32 of the XZ format: reflected, polynomial 0xEDB88320.
#pragma once

#include "boot/core/types.h"
#include "lib/xz/xz.h"

// Entry i is the CRC of the byte i; filled at run time by crc32_build_table,
// so it lives in zero-fill data and costs no image bytes.
extern u32 crc32_lookup[256];

// Tables for eight bytes at a time: crc32_slice_lookup[k - 1][i] is the CRC
// of the byte i followed by k zero bytes (k = 0 is crc32_lookup). The output of
// a whole kernel passes through the CRC, and eight independent lookups per
// round run several times faster than one dependent lookup per byte.
constexpr u32 CRC32_SLICES = 8;
extern u32 crc32_slice_lookup[CRC32_SLICES - 1][256];
