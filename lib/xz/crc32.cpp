#include "lib/xz/crc32.h"

u32 crc32_lookup[256];

void crc32_build_table() {
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0u);
        crc32_lookup[i] = c;
    }
}

u32 crc32_compute(const u8* bytes, u64 length, u32 seed) {
    u32 c = ~seed;
    for (u64 i = 0; i < length; ++i)
        c = crc32_lookup[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}
