// CRC-32 against liblzma's lzma_crc32 (same polynomial, used as a black box)
// and the published check value.
#include <gtest/gtest.h>
#include <lzma.h>

#include <random>
#include <vector>

#include "platform/kernel/crc32.h"

using standin::crc32_update;
using standin::crc32_with_hole;

namespace {

// These tests compare a CRC-32 routine that can be fed in pieces, and a variant that reads one
// byte range as zeros, with liblzma's result over the same bytes. The input comes from a
// fixed-seed generator, so a failing case repeats exactly. The hole test blanks the range in a
// copy and gives that copy to liblzma, while the routine under test gets the untouched data.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = uint8_t(rng());
    }
    return v;
}

TEST(Crc32, MatchesPublishedCheckValue)
{
    // The array also holds a terminating NUL, so the length is given as 9 rather than taken with
    // sizeof.
    const uint8_t text[] = "123456789";
    EXPECT_EQ(crc32_update(0, text, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
}

TEST(Crc32, AgreesWithLiblzmaForEveryLengthAndAlignment)
{
    const std::vector<uint8_t> data = random_bytes(4096 + 16, 7);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length : {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 1000, 4096}) {
            EXPECT_EQ(crc32_update(0, data.data() + offset, length),
                      lzma_crc32(data.data() + offset, length, 0))
                << "offset " << offset << " length " << length;
        }
    }
}

TEST(Crc32, ContinuesAcrossPieces)
{
    const std::vector<uint8_t> data = random_bytes(100000, 11);
    uint32_t crc = 0;
    size_t at = 0;
    for (size_t piece : {1, 3, 8, 13, 4096, 30000}) {
        crc = crc32_update(crc, data.data() + at, piece);
        at += piece;
    }
    // The pieces above add up to 34121 bytes, so this call covers the remaining 65879.
    crc = crc32_update(crc, data.data() + at, data.size() - at);
    EXPECT_EQ(crc, lzma_crc32(data.data(), data.size(), 0));
}

TEST(Crc32, HoleReadsAsZeros)
{
    const std::vector<uint8_t> data = random_bytes(1000, 3);
    struct Case { uint64_t hole; uint64_t length; };
    const Case cases[] = {
        {0, 16}, {100, 208}, {992, 8}, {990, 208} /* runs past the end */,
        {1000, 16} /* just outside */, {5000, 16} /* far outside */, {500, 0},
        {0, 1000}, {~0ull - 4, 16} /* wrapped offset of a hole below the range */,
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> zeroed = data;
        // Subtracting the hole's start avoids the sum hole + length, which would wrap to 11 in the
        // last case and blank the wrong bytes. With {990, 208} only bytes 990 to 999 are cleared.
        for (uint64_t i = c.hole; i < data.size() && i - c.hole < c.length; ++i) {
            zeroed[i] = 0;
        }
        EXPECT_EQ(crc32_with_hole(data.data(), data.size(), c.hole, c.length),
                  lzma_crc32(zeroed.data(), zeroed.size(), 0))
            << "hole " << c.hole << "+" << c.length;
    }
}

}  // namespace
