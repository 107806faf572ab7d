// CRC-32, the bit-reversal table and the random source.
#include <mutex>

#include "platform/module_services/internal.h"

namespace {

// Mirrors the bit order: bit n of the input lands on bit 7 - n, so 0x06 (bits 1 and 2) becomes
// 0x60 (bits 6 and 5).
constexpr u8 reverse_bits(u8 value) {
    u8 result = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (value & (1u << bit)) result |= static_cast<u8>(0x80u >> bit);
    return result;
}

struct byte_table {
    u8 entries[256];
};
constexpr byte_table make_reverse_table() {
    byte_table table{};
    for (int i = 0; i < 256; ++i) table.entries[i] = reverse_bits(static_cast<u8>(i));
    return table;
}

struct crc_table {
    u32 entries[256];
};
// Reflected CRC-32 polynomial of IEEE 802.3.
constexpr crc_table make_crc_table() {
    crc_table table{};
    for (u32 i = 0; i < 256; ++i) {
        u32 value = i;
        // Runs the eight shift steps of one byte value ahead of time. For i = 128 the first seven
        // steps only shift it down to 1; the eighth shifts that 1 out and leaves the polynomial
        // itself.
        for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xedb88320u : 0);
        table.entries[i] = value;
    }
    return table;
}
constexpr crc_table crc_le_table = make_crc_table();

// Guards random_state. next_random takes no lock, so its caller must hold this one.
std::mutex random_mutex;
constexpr u64 DEFAULT_SEED = 0x853c49e6748fea9bull;
u64 random_state = DEFAULT_SEED;

// splitmix64: a fixed seed keeps test runs reproducible.
u64 next_random() {
    u64 z = (random_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

namespace kernel {
void set_random_seed(u64 seed) {
    std::lock_guard guard(random_mutex);
    random_state = seed;
}
namespace detail {
void reset_random() { set_random_seed(DEFAULT_SEED); }
}  // namespace detail
}  // namespace kernel

extern "C" {

constexpr byte_table reverse_table = make_reverse_table();
const u8 byte_rev_table[256] = {
#define ROW(n) reverse_table.entries[n], reverse_table.entries[n + 1], reverse_table.entries[n + 2], \
               reverse_table.entries[n + 3], reverse_table.entries[n + 4], reverse_table.entries[n + 5], \
               reverse_table.entries[n + 6], reverse_table.entries[n + 7]
    ROW(0), ROW(8), ROW(16), ROW(24), ROW(32), ROW(40), ROW(48), ROW(56),
    ROW(64), ROW(72), ROW(80), ROW(88), ROW(96), ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

// Inverts nothing before or after the loop, so the starting value and any final XOR are up to the
// caller. A buffer can be fed in pieces by passing each result on as the next crc.
u32 crc32_le(u32 crc, const unsigned char* data, size_t len) {
    for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ crc_le_table.entries[(crc ^ data[i]) & 0xff];
    return crc;
}

void get_random_bytes(void* buffer, size_t count) {
    std::lock_guard guard(random_mutex);
    u8* out = static_cast<u8*>(buffer);
    while (count > 0) {
        // Each 64-bit value serves up to eight bytes, lowest byte first, and the rest of the last
        // one is dropped: 10 bytes take two values and discard six bytes.
        u64 value = next_random();
        for (int i = 0; i < 8 && count > 0; ++i, --count) *out++ = static_cast<u8>(value >> (8 * i));
    }
}

}  // extern "C"
