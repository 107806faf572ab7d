/*
 * Computes CRC-32 sums eight bytes per round, then takes the remaining bytes singly.
 * crc32_build_table must run first, as the tables start out zeroed.
 */
#include "lib/xz/crc32.h"

u32 crc32_lookup[256];
u32 crc32_slice_lookup[CRC32_SLICES - 1][256];

void crc32_build_table() {
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0u);
        crc32_lookup[i] = c;
    }
    for (u32 i = 0; i < 256; ++i) {
        u32 c = crc32_lookup[i];
        for (u32 k = 0; k < CRC32_SLICES - 1; ++k) {
            c = crc32_lookup[c & 0xFF] ^ (c >> 8);
            crc32_slice_lookup[k][i] = c;
        }
    }
}

u32 crc32_compute(const u8* bytes, u64 length, u32 seed) {
    // Inverting on entry and exit lets one call's result seed the next; a seed of 0 starts a new
    // sum.
    u32 c = ~seed;
    const u32 (*t)[256] = crc32_slice_lookup;
    while (length >= CRC32_SLICES) {
        // The running CRC is four bytes wide, so it is mixed into the first four only. bytes[0]
        // has seven bytes after it, hence t[6].
        u32 low = c ^ (static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 |
                       static_cast<u32>(bytes[2]) << 16 | static_cast<u32>(bytes[3]) << 24);
        c = t[6][low & 0xFF] ^ t[5][(low >> 8) & 0xFF] ^ t[4][(low >> 16) & 0xFF] ^
            t[3][low >> 24] ^ t[2][bytes[4]] ^ t[1][bytes[5]] ^ t[0][bytes[6]] ^
            crc32_lookup[bytes[7]];
        bytes += CRC32_SLICES;
        length -= CRC32_SLICES;
    }
    while (length-- > 0)
        c = crc32_lookup[(c ^ *bytes++) & 0xFF] ^ (c >> 8);
    return ~c;
}
