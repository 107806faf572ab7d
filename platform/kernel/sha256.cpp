/*
 * Computes SHA-256 incrementally: update collects bytes into a 64-byte block and compresses each
 * block as it fills, and finish pads the message through the same path before writing out the
 * state. The two free functions wrap one complete hash each, the second folding a digest into a
 * running register value. An object serves one message, because finish leaves the padding mixed
 * into its state.
 */
#include "platform/kernel/sha256.h"

namespace standin {

namespace {

constexpr u32 ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr u32 INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31; with 0 the left shift would be by 32, which is undefined.
u32 rotate_right(u32 x, u32 n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

sha256::sha256()
{
    for (u32 i = 0; i < 8; ++i) {
        state_[i] = INITIAL_STATE[i];
    }
}

void sha256::compress(const u8 block[64])
{
    u32 w[64];
    for (u32 i = 0; i < 16; ++i) {
        // Words are big-endian whatever the host order: bytes 61 62 63 80 become 0x61626380.
        w[i] = u32(block[4 * i]) << 24 | u32(block[4 * i + 1]) << 16 | u32(block[4 * i + 2]) << 8 | block[4 * i + 3];
    }
    for (u32 i = 16; i < 64; ++i) {
        u32 s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
        u32 s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
        // Each later word depends on words 2, 7, 15 and 16 places back, so the schedule must be
        // filled in ascending order.
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    u32 e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (u32 i = 0; i < 64; ++i) {
        // The last bitwise term picks, bit by bit, f where e is 1 and g where e is 0; the one in
        // t2 takes the majority of a, b and c. Sums wrap modulo 2^32 as the algorithm requires.
        u32 t1 = h + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25)) + ((e & f) ^ (~e & g)) +
                 ROUND_CONSTANTS[i] + w[i];
        u32 t2 = (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the working variables to the old state, rather than replacing it, chains this block
    // to those before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void sha256::update(const u8* bytes, size_t length)
{
    total_ += length;
    for (size_t i = 0; i < length; ++i) {
        // filled_ stays between 0 and 63 across calls, so a message may be split between updates
        // at any point without changing the digest.
        block_[filled_++] = bytes[i];
        if (filled_ == 64) {
            compress(block_);
            filled_ = 0;
        }
    }
}

void sha256::finish(u8 digest[SHA256_DIGEST_BYTES])
{
    // Taken before padding, because the update calls below also add to total_.
    u64 bits = total_ * 8;
    const u8 one = 0x80;
    update(&one, 1);
    const u8 zero = 0;
    // Pads until 8 bytes remain in the block. A 3-byte message has 4 bytes after the 0x80 and gets
    // 52 zeros; a 60-byte one has 61, so 3 zeros complete that block and 56 more go into the next.
    while (filled_ != 56) {
        update(&zero, 1);
    }
    u8 length[8];
    for (u32 i = 0; i < 8; ++i) {
        length[i] = u8(bits >> (56 - 8 * i));
    }
    // These 8 bytes fill the block exactly and trigger the last compress, so state_ is final from
    // here on.
    update(length, 8);
    for (u32 i = 0; i < 8; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            digest[4 * i + j] = u8(state_[i] >> (24 - 8 * j));
        }
    }
}

void sha256_of(const u8* bytes, size_t length, u8 digest[SHA256_DIGEST_BYTES])
{
    sha256 hash;
    hash.update(bytes, length);
    hash.finish(digest);
}

void sha256_extend(u8 pcr[SHA256_DIGEST_BYTES], const u8 digest[SHA256_DIGEST_BYTES])
{
    sha256 hash;
    hash.update(pcr, SHA256_DIGEST_BYTES);
    hash.update(digest, SHA256_DIGEST_BYTES);
    // pcr can be both input and output because its old value was absorbed before finish writes to
    // it.
    hash.finish(pcr);
}

}  // namespace standin
