// CRC-32 (the IEEE 802.3 / zlib polynomial, reflected, 0xEDB88320).
#pragma once

#include "boot/core/types.h"

namespace standin {

// Continues a CRC over more bytes; start with crc = 0.
u32 crc32_update(u32 crc, const u8* bytes, size_t length);
// Continues a CRC over `length` zero bytes.
u32 crc32_zeros(u32 crc, u64 length);

// CRC of bytes[0, length) with the bytes [hole, hole + hole_length) read as
// zero; a hole outside the range (or partly outside) is clipped to it.
u32 crc32_with_hole(const u8* bytes, u64 length, u64 hole, u64 hole_length);

}  // namespace standin
