// The adaptive binary range decoder of LZMA. The primitives are inline so
// that the symbol loop keeps range, code and the input pointer in registers.
#pragma once

#include "boot/core/types.h"

struct range_decoder {
    u32 range;
    u32 code;
    u32 init_bytes_needed;  // start bytes still to read for this LZMA chunk
    const u8* input;        // the caller's input or the chunk decoder's tail
    u64 input_pos;
    u64 input_limit;  // a symbol is started only while input_pos <= input_limit
};

constexpr u32 RC_TOP = 1u << 24;
constexpr u32 RC_PROB_BITS = 11;
constexpr u32 RC_PROB_ONE = 1u << RC_PROB_BITS;  // probabilities are 11-bit
constexpr u32 RC_PROB_INIT = RC_PROB_ONE / 2;
constexpr u32 RC_MOVE_BITS = 5;

inline void range_decoder_reset(range_decoder* rc) {
    rc->range = 0xFFFFFFFF;
    rc->code = 0;
    rc->init_bytes_needed = 5;
}

// The working copy of the decoder that the symbol loop keeps in locals.
struct range_cursor {
    u32 range;
    u32 code;
    const u8* in;

    [[gnu::always_inline]] void normalise() {
        if (range < RC_TOP) {
            range <<= 8;
            code = (code << 8) | *in++;
        }
    }

    // The same without a branch: reads the byte at the input position
    // every time and uses it only when the range is small. A literal needs
    // at most 9 bytes, far inside the input margin, so the extra read stays
    // inside the input; the longer match symbols keep the branch.
    [[gnu::always_inline]] void normalise_branchless() {
        u32 small = range < RC_TOP ? 1u : 0u;
        u32 shift = small << 3;
        range <<= shift;
        code = (code << shift) | (static_cast<u32>(*in) & (0u - small));
        in += small;
    }

    // One bit with an adaptive probability; branches, for flags whose
    // outcome is usually predictable.
    [[gnu::always_inline]] u32 bit(u16* p) {
        normalise();
        u32 prob = *p;
        u32 bound = (range >> RC_PROB_BITS) * prob;
        if (code < bound) {
            range = bound;
            *p = static_cast<u16>(prob + ((RC_PROB_ONE - prob) >> RC_MOVE_BITS));
            return 0;
        }
        range -= bound;
        code -= bound;
        *p = static_cast<u16>(prob - (prob >> RC_MOVE_BITS));
        return 1;
    }

    // One bit without a data-dependent branch: tree bits are close to
    // random, so a mispredicted branch would cost more than the conditional
    // moves.
    [[gnu::always_inline]] u32 bit_branchless(u16* p) {
        normalise();
        return bit_after_normalise(p);
    }

    // A bit of a literal: no branch at all.
    [[gnu::always_inline]] u32 literal_bit(u16* p) {
        normalise_branchless();
        return bit_after_normalise(p);
    }

    [[gnu::always_inline]] u32 bit_after_normalise(u16* p) {
        u32 prob = *p;
        u32 bound = (range >> RC_PROB_BITS) * prob;
        u32 one = code >= bound ? 1u : 0u;
        u32 mask = 0u - one;
        range = (bound & ~mask) | ((range - bound) & mask);
        code -= bound & mask;
        // bit 0: prob += (2048 - prob) >> 5; bit 1: prob -= prob >> 5
        u32 target = (RC_PROB_ONE - 31u) & ~mask;
        *p = static_cast<u16>(
            prob - static_cast<u32>(static_cast<s32>(prob - target) >> RC_MOVE_BITS));
        return one;
    }

    // One level down a bit tree from node m: returns 2m + bit.
    [[gnu::always_inline]] u32 tree_descend(u16* probs, u32 m) {
        return (m << 1) + bit_branchless(probs + m);
    }

    // Bit tree of `bits` bits: the value is m - 2^bits.
    [[gnu::always_inline]] u32 tree(u16* probs, u32 bits) {
        u32 m = 1;
        for (u32 i = 0; i < bits; ++i)
            m = tree_descend(probs, m);
        return m - (1u << bits);
    }

    // Reverse bit tree: the first bit decoded is the least significant.
    [[gnu::always_inline]] u32 reverse_tree(u16* probs, u32 bits) {
        u32 m = 1;
        u32 value = 0;
        for (u32 i = 0; i < bits; ++i) {
            u32 next = tree_descend(probs, m);
            value |= (next & 1) << i;
            m = next;
        }
        return value;
    }

    // Bits with a fixed probability of one half, appended to value.
    [[gnu::always_inline]] u32 direct(u32 value, u32 bits) {
        for (u32 i = 0; i < bits; ++i) {
            normalise();
            range >>= 1;
            code -= range;
            u32 mask = 0u - (code >> 31);  // all ones when code went below zero
            code += range & mask;
            value = (value << 1) + mask + 1;
        }
        return value;
    }
};
