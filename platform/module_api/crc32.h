// CRC-32 and bit reversal.
#pragma once

#include "platform/module_api/types.h"

extern "C" {
// Reflected CRC-32 (polynomial 0xedb88320) of len bytes starting from crc,
// without initial or final inversion.
u32 crc32_le(u32 crc, const unsigned char* data, size_t len);
// byte_rev_table[b] = b with its eight bits in reverse order.
extern const u8 byte_rev_table[256];
}

inline u8 bitrev8(u8 value) { return byte_rev_table[value]; }
inline u16 bitrev16(u16 value) { return static_cast<u16>((bitrev8(value & 0xff) << 8) | bitrev8(value >> 8)); }
inline u32 bitrev32(u32 value) {
    return (static_cast<u32>(bitrev16(value & 0xffff)) << 16) | bitrev16(static_cast<u16>(value >> 16));
}
