/*
 * Turns LZMA symbols picked one at a time by the caller into range-coded bytes, and keeps the
 * plain text they stand for. Each symbol method codes its decisions through the bit, tree and
 * length helpers, which update the shared range and probabilities and pass finished bytes to
 * shift_low. It then updates the state and the recent distances and appends to the plain bytes.
 * Those bytes supply the contexts of the next symbol, so coding must come before appending.
 * finish_lzma2 comes last: it flushes the coder and wraps the output as one LZMA2 chunk with an
 * end marker.
 */
#include "tests/xz/lzma_test_encoder.h"

namespace {

// Two choice bits, eight low and eight mid entries for each of 16 position states, and 256 high
// entries: 514 in all.
constexpr u32 LEN_CODER_SIZE = 2 + 16 * 8 + 16 * 8 + 256;

// States below 7 mean the last symbol was a literal. From 7, right after a match, one literal
// leads to 4, the next to 1 and a third to 0.
u32 next_state_literal(u32 s) { return s < 4 ? 0 : (s < 10 ? s - 3 : s - 6); }

}  // namespace

lzma_test_encoder::lzma_test_encoder(u32 lc, u32 lp, u32 pb)
    : lc_(lc), lp_(lp), pb_(pb), is_match_(12 * 16, 1024), is_rep_(12, 1024), is_rep0_(12, 1024),
      is_rep1_(12, 1024), is_rep2_(12, 1024), is_rep0_long_(12 * 16, 1024), slot_(4 * 64, 1024),
      special_(114, 1024), align_(16, 1024), match_len_(LEN_CODER_SIZE, 1024),
      rep_len_(LEN_CODER_SIZE, 1024), literal_(0x300u << (lc + lp), 1024) {}

void lzma_test_encoder::shift_low() {
    // A top byte of 0xFF without a carry is held back, because a later carry could still ripple
    // through it. With 0x12 cached and two 0xFF waiting, a carry writes 0x13, 0x00, 0x00.
    if (static_cast<u32>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        u8 carry = static_cast<u8>(low_ >> 32);
        u8 temp = cache_;
        do {
            out_.push_back(static_cast<u8>(temp + carry));
            temp = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<u8>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFF) << 8;
}

void lzma_test_encoder::bit(u16& prob, u32 value) {
    // Probabilities are the chance of a 0 in 2048ths and move by 1/32 of the remaining gap: 1024
    // becomes 1056 after a 0 and 992 after a 1.
    u32 bound = (range_ >> 11) * prob;
    if (value == 0) {
        range_ = bound;
        prob = static_cast<u16>(prob + ((2048 - prob) >> 5));
    } else {
        low_ += bound;
        range_ -= bound;
        prob = static_cast<u16>(prob - (prob >> 5));
    }
    // Keeps the range at 2^24 or more, so the next bound still has enough precision.
    while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
    }
}

void lzma_test_encoder::direct(u32 value, u32 bits) {
    while (bits-- > 0) {
        range_ >>= 1;
        if ((value >> bits) & 1)
            low_ += range_;
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
}

void lzma_test_encoder::tree(u16* probs, u32 bits, u32 value) {
    // The leading 1 makes each prefix a distinct node: the value 5 in three bits uses nodes 1, 3
    // and 6.
    u32 m = 1;
    while (bits-- > 0) {
        u32 b = (value >> bits) & 1;
        bit(probs[m], b);
        m = (m << 1) | b;
    }
}

void lzma_test_encoder::reverse_tree(u16* probs, u32 bits, u32 value) {
    u32 m = 1;
    for (u32 i = 0; i < bits; ++i) {
        u32 b = (value >> i) & 1;
        bit(probs[m], b);
        m = (m << 1) | b;
    }
}

void lzma_test_encoder::length(u16* coder, u32 len, u32 ps) {
    // len must be 2 to 273. The longest gives 271 - 16 = 255, the last value the 8-bit high tree
    // can hold.
    u32 l = len - 2;
    u16* low = coder + 2;
    u16* mid = coder + 2 + 128;
    u16* high = coder + 2 + 256;
    if (l < 8) {
        bit(coder[0], 0);
        tree(low + ps * 8, 3, l);
    } else if (l < 16) {
        bit(coder[0], 1);
        bit(coder[1], 0);
        tree(mid + ps * 8, 3, l - 8);
    } else {
        bit(coder[0], 1);
        bit(coder[1], 1);
        tree(high, 8, l - 16);
    }
}

void lzma_test_encoder::copy_match(u64 distance, u32 length) {
    // Goes byte by byte so that a match longer than its distance repeats bytes it has just
    // appended.
    for (u32 i = 0; i < length; ++i) {
        // Distances beyond the history (for refusal tests) copy zeros.
        u8 b = distance <= plain_.size() ? plain_[plain_.size() - distance] : 0;
        plain_.push_back(b);
    }
}

void lzma_test_encoder::literal(u8 byte) {
    u32 ps = pos_state();
    bit(is_match_[state_ * 16 + ps], 0);
    u32 prev = plain_.empty() ? 0 : plain_.back();
    u32 lp_bits = static_cast<u32>(plain_.size()) & ((1u << lp_) - 1);
    u16* probs = &literal_[0x300u * ((prev >> (8 - lc_)) + (lp_bits << lc_))];
    if (state_ < 7) {
        tree(probs, 8, byte);
    } else {
        // A distance beyond the history (refusal tests) matches against 0.
        const u64 back = static_cast<u64>(reps_[0]) + 1;
        u32 match_byte = back <= plain_.size() ? plain_[plain_.size() - back] : 0;
        // While the coded bits equal those of the match byte, offset stays 0x100 and selects the
        // matched half of the table. At the first difference it becomes 0, and the remaining bits
        // use the plain tree.
        u32 offset = 0x100, m = 1;
        for (int i = 7; i >= 0; --i) {
            u32 b = (byte >> i) & 1;
            u32 mbit = ((match_byte >> i) & 1) ? offset : 0;
            bit(probs[offset + mbit + m], b);
            m = (m << 1) | b;
            offset = b ? (offset & mbit) : (offset & ~mbit);
        }
    }
    plain_.push_back(byte);
    state_ = next_state_literal(state_);
}

void lzma_test_encoder::match(u64 distance, u32 len) {
    u32 ps = pos_state();
    bit(is_match_[state_ * 16 + ps], 1);
    bit(is_rep_[state_], 0);
    length(match_len_.data(), len, ps);
    // Distances are stored minus one, so 0x100000000 becomes 0xFFFFFFFF and still fits 32 bits.
    u32 d = static_cast<u32>(distance - 1);
    u32 slot;
    if (d < 4) {
        slot = d;
    } else {
        u32 hb = 31 - static_cast<u32>(__builtin_clz(d));
        // The slot holds the top bit's position and the bit below it: 2998 has top bit 11 followed
        // by a 0, giving slot 22.
        slot = 2 * hb + ((d >> (hb - 1)) & 1);
    }
    u32 dist_state = (len < 6 ? len : 5) - 2;
    tree(&slot_[dist_state * 64], 6, slot);
    if (slot >= 4) {
        u32 footer = (slot >> 1) - 1;
        u32 base = (2 | (slot & 1)) << footer;
        u32 reduced = d - base;
        if (slot < 14) {
            // Node m of this slot's reverse tree is special_[base - slot - 1 + m].
            u32 m = 1;
            for (u32 i = 0; i < footer; ++i) {
                u32 b = (reduced >> i) & 1;
                bit(special_[base - slot - 1 + m], b);
                m = (m << 1) | b;
            }
        } else {
            direct(reduced >> 4, footer - 4);
            reverse_tree(align_.data(), 4, reduced & 15);
        }
    }
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = d;
    state_ = state_ < 7 ? 7 : 10;
    copy_match(distance, len);
}

void lzma_test_encoder::short_rep() {
    u32 ps = pos_state();
    bit(is_match_[state_ * 16 + ps], 1);
    bit(is_rep_[state_], 1);
    bit(is_rep0_[state_], 0);
    bit(is_rep0_long_[state_ * 16 + ps], 0);
    state_ = state_ < 7 ? 9 : 11;
    copy_match(reps_[0] + 1, 1);
}

void lzma_test_encoder::rep_match(int index, u32 len) {
    u32 ps = pos_state();
    bit(is_match_[state_ * 16 + ps], 1);
    bit(is_rep_[state_], 1);
    if (index == 0) {
        bit(is_rep0_[state_], 0);
        bit(is_rep0_long_[state_ * 16 + ps], 1);
    } else {
        bit(is_rep0_[state_], 1);
        // Read before the shifts below overwrite it. Using index 2 turns distances A, B, C, D into
        // C, A, B, D.
        u32 d = reps_[index];
        if (index == 1) {
            bit(is_rep1_[state_], 0);
        } else {
            bit(is_rep1_[state_], 1);
            bit(is_rep2_[state_], index == 3 ? 1 : 0);
            if (index == 3)
                reps_[3] = reps_[2];
            reps_[2] = reps_[1];
        }
        reps_[1] = reps_[0];
        reps_[0] = d;
    }
    length(rep_len_.data(), len, ps);
    state_ = state_ < 7 ? 8 : 11;
    copy_match(reps_[0] + 1, len);
}

bytes lzma_test_encoder::finish_lzma2(s64 uncompressed_delta) {
    // Five shifts push out the cached byte, any held-back ones and the four bytes left in low_.
    // This changes the coder, so call it once, after the last symbol.
    for (int i = 0; i < 5; ++i)
        shift_low();
    u64 u = static_cast<u64>(static_cast<s64>(plain_.size()) + uncompressed_delta) - 1;
    u64 c = out_.size() - 1;
    // Both sizes are stored minus one, so the compressed data must fit 65536 bytes and the plain
    // data 2 MiB. With lc 3, lp 0 and pb 2 the property byte is (2 * 5 + 0) * 9 + 3 = 0x5D.
    bytes chunk = {static_cast<u8>(0xE0 | (u >> 16)), static_cast<u8>(u >> 8), static_cast<u8>(u),
                   static_cast<u8>(c >> 8), static_cast<u8>(c),
                   static_cast<u8>((pb_ * 5 + lp_) * 9 + lc_)};
    for (u8 b : out_)
        chunk.push_back(b);
    chunk.push_back(0x00);
    return chunk;
}
