/*
 * Computes CRC-32 eight bytes per step from tables, then finishes the last zero to seven bytes
 * singly. The CRC is inverted on entry and again on return, so one call's result can start the
 * next and split input gives the same value as one pass. The zero and hole variants rely on this
 * to chain their pieces.
 */
#include "platform/kernel/crc32.h"

namespace standin {
namespace {

constexpr u32 POLYNOMIAL = 0xEDB88320;

struct crc_tables {
    u32 entry[8][256];
};

// Slicing-by-8 tables: entry[k][b] is the CRC of byte b followed by k zero
// bytes. Built at compile time, so the kernel carries plain numbers.
constexpr crc_tables make_tables()
{
    crc_tables t{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c >> 1) ^ ((c & 1) ? POLYNOMIAL : 0);
        }
        t.entry[0][i] = c;
    }
    // Each table adds one zero byte to the one before it. Table 0 must be complete first, because
    // prev & 0xff can select any of its entries.
    for (u32 i = 0; i < 256; ++i) {
        for (int k = 1; k < 8; ++k) {
            u32 prev = t.entry[k - 1][i];
            t.entry[k][i] = (prev >> 8) ^ t.entry[0][prev & 0xff];
        }
    }
    return t;
}

constexpr crc_tables tables = make_tables();

u32 load_le32(const u8* p)
{
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

}  // namespace

u32 crc32_update(u32 crc, const u8* bytes, size_t length)
{
    crc = ~crc;
    while (length >= 8) {
        // The running CRC folds into the first four bytes. The first byte has seven more after it,
        // hence table 7.
        u32 low = load_le32(bytes) ^ crc;
        u32 high = load_le32(bytes + 4);
        crc = tables.entry[7][low & 0xff] ^ tables.entry[6][(low >> 8) & 0xff] ^
              tables.entry[5][(low >> 16) & 0xff] ^ tables.entry[4][low >> 24] ^
              tables.entry[3][high & 0xff] ^ tables.entry[2][(high >> 8) & 0xff] ^
              tables.entry[1][(high >> 16) & 0xff] ^ tables.entry[0][high >> 24];
        bytes += 8;
        length -= 8;
    }
    while (length-- > 0) {
        crc = (crc >> 8) ^ tables.entry[0][(crc ^ *bytes++) & 0xff];
    }
    return ~crc;
}

u32 crc32_zeros(u32 crc, u64 length)
{
    static constexpr u8 zeros[64] = {};
    while (length > 0) {
        size_t part = length < sizeof(zeros) ? size_t(length) : sizeof(zeros);
        crc = crc32_update(crc, zeros, part);
        length -= part;
    }
    return crc;
}

u32 crc32_with_hole(const u8* bytes, u64 length, u64 hole, u64 hole_length)
{
    if (hole >= length) {
        return crc32_update(0, bytes, length);
    }
    // Comparing by subtraction avoids overflow in hole + hole_length. Length 100, hole 90 and
    // hole_length 20 give an end of 100 and an empty tail.
    u64 hole_end = (length - hole < hole_length) ? length : hole + hole_length;
    u32 crc = crc32_update(0, bytes, hole);
    crc = crc32_zeros(crc, hole_end - hole);
    return crc32_update(crc, bytes + hole_end, length - hole_end);
}

}  // namespace standin
