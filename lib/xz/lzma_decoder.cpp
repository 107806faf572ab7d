#include "lib/xz/lzma_decoder.h"

#include "lib/xz/lzma2_decoder.h"

namespace {

// Unaligned 8-byte access for the word-wise match copy. A plain load and
// store: never a call into the stub's memcpy/memmove, which do not copy the
// way an LZ match means when source and destination overlap.
typedef u64 unaligned_u64 __attribute__((aligned(1), may_alias));

[[gnu::always_inline]] inline u64 load_word(const u8* p) {
    return *reinterpret_cast<const unaligned_u64*>(p);
}
[[gnu::always_inline]] inline void store_word(u8* p, u64 v) {
    *reinterpret_cast<unaligned_u64*>(p) = v;
}

// For a match distance below 8 the copy continues, after its first 8 bytes,
// from the smallest multiple of the distance that is at least 8: the pattern
// repeats with that period too, and whole words can then be copied.
constexpr u8 short_period_step[8] = {0, 0, 8, 9, 8, 10, 12, 14};

constexpr u32 state_after_literal(u32 state) {
    return state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
}

[[gnu::always_inline]] inline u32 lzma_decode_length(range_cursor& rc, length_coder* coder,
                                                     u32 pos_state) {
    if (!rc.bit(&coder->choice))
        return LZMA_MATCH_LEN_MIN + rc.tree(coder->low[pos_state], 3);
    if (!rc.bit(&coder->choice2))
        return LZMA_MATCH_LEN_MIN + 8 + rc.tree(coder->mid[pos_state], 3);
    return LZMA_MATCH_LEN_MIN + 16 + rc.tree(coder->high, 8);
}

// Distance (minus one) of a new match whose length is `length`.
[[gnu::always_inline]] inline u32 lzma_decode_distance(range_cursor& rc, lzma_state& lz,
                                                       u32 length) {
    u32 dist_state = (length < 5 ? length : 5) - LZMA_MATCH_LEN_MIN;
    u32 slot = rc.tree(lz.distance_slot[dist_state], 6);
    if (slot < LZMA_DIST_MODEL_START)
        return slot;
    u32 bits = (slot >> 1) - 1;
    u32 distance = 2 + (slot & 1);
    if (slot < LZMA_DIST_MODEL_END) {
        distance <<= bits;
        // Node m of this slot's reverse tree is special_distance[base + m].
        u32 base = distance - slot - 1;
        u32 m = 1;
        for (u32 i = 0; i < bits; ++i) {
            u32 bit = rc.bit_branchless(&lz.special_distance[base + m]);
            distance += bit << i;
            m = (m << 1) + bit;
        }
        return distance;
    }
    distance = rc.direct(distance, bits - LZMA_ALIGN_BITS) << LZMA_ALIGN_BITS;
    return distance + rc.reverse_tree(lz.alignment, LZMA_ALIGN_BITS);
}

[[gnu::always_inline]] inline u8 decode_plain_literal(range_cursor& rc, u16* probs) {
    u32 m = 1;
    for (int i = 0; i < 8; ++i)
        m = (m << 1) + rc.literal_bit(probs + m);
    return static_cast<u8>(m);
}

// After a match the literal is coded against the byte at the match distance:
// while the bits agree with it, they use their own set of probabilities.
[[gnu::always_inline]] inline u8 decode_matched_literal(range_cursor& rc, u16* probs,
                                                        u32 match_byte) {
    u32 mb = match_byte << 1;
    u32 offset = 0x100;
    u32 m = 1;
    for (int i = 0; i < 8; ++i) {
        u32 mbit = mb & offset;
        mb <<= 1;
        u32 bit = rc.literal_bit(probs + offset + mbit + m);
        m = (m << 1) + bit;
        // bit 1 keeps offset only where the match bit was 1, bit 0 only
        // where it was 0.
        offset &= ~(mbit ^ (0u - bit));
    }
    return static_cast<u8>(m);
}

struct repeat_distances {
    u32 rep0, rep1, rep2, rep3;
};

// A repeated match (short rep, or a long rep of one of the four distances);
// returns its length and leaves the distance used in rep0.
[[gnu::always_inline]] inline u32 decode_repeat(range_cursor& rc, lzma_state& lz, u32& state,
                                                repeat_distances& reps, u32 pos_state) {
    if (!rc.bit(&lz.rep0_flag[state])) {
        if (!rc.bit(&lz.rep0_long_flag[state][pos_state])) {
            state = state < LZMA_LIT_STATES ? 9 : 11;
            return 1;
        }
    } else {
        u32 d;
        if (!rc.bit(&lz.rep1_flag[state])) {
            d = reps.rep1;
        } else {
            if (!rc.bit(&lz.rep2_flag[state])) {
                d = reps.rep2;
            } else {
                d = reps.rep3;
                reps.rep3 = reps.rep2;
            }
            reps.rep2 = reps.rep1;
        }
        reps.rep1 = reps.rep0;
        reps.rep0 = d;
    }
    state = state < LZMA_LIT_STATES ? 8 : 11;
    return lzma_decode_length(rc, &lz.repeat_length, pos_state);
}

// Copies a match that fits below the window's limit with at least 7 bytes to
// spare and has no history after it: whole words, the last one running past
// the match's end.
[[gnu::always_inline]] inline void copy_match_in_words(u8* dst, u64 distance, u32 length) {
    u8* const stop = dst + length;
    const u8* src = dst - distance;
    if (distance >= 8) {
        do {
            store_word(dst, load_word(src));
            dst += 8;
            src += 8;
        } while (dst < stop);
    } else if (distance == 1) {
        const u64 fill = 0x0101010101010101ull * *src;
        do {
            store_word(dst, fill);
            dst += 8;
        } while (dst < stop);
    } else {
        for (int i = 0; i < 8; ++i)
            dst[i] = src[i];
        dst += 8;
        src = dst - short_period_step[distance];
        while (dst < stop) {
            store_word(dst, load_word(src));
            dst += 8;
            src += 8;
        }
    }
}

}  // namespace

void lzma_reset_state(lzma2_state* s) {
    lzma_state& lz = s->lzma;
    lz.rep0 = lz.rep1 = lz.rep2 = lz.rep3 = 0;
    lz.state = 0;
    lz.pending_length = 0;
    u16* p = &lz.match_flag[0][0];
    for (u32 i = 0; i < LZMA_PROBABILITY_COUNT; ++i)
        p[i] = RC_PROB_INIT;
    range_decoder_reset(&s->range_dec);
}

bool lz_copy_match(dictionary_window* w, u32* length, u32 distance) {
    if (distance >= w->filled || distance >= w->size)
        return false;
    u64 room = w->limit - w->pos;
    u32 n = *length <= room ? *length : static_cast<u32>(room);
    *length -= n;
    u64 source = w->pos - distance - 1;
    if (distance >= w->pos)
        source += w->end;
    u8* buf = w->buffer;
    u64 pos = w->pos;
    // Byte by byte, so that a match overlapping its own output repeats its
    // pattern; the source wraps at the end of the window.
    while (n-- > 0) {
        buf[pos++] = buf[source++];
        if (source == w->end)
            source = 0;
    }
    w->pos = pos;
    if (w->filled < pos)
        w->filled = pos;
    return true;
}

bool lzma_decode_symbols(lzma2_state* s) {
    range_decoder& rd = s->range_dec;
    dictionary_window& w = s->window;
    lzma_state& lz = s->lzma;

    if (w.pos < w.limit && lz.pending_length > 0) {
        if (!lz_copy_match(&w, &lz.pending_length, lz.rep0))
            return false;
    }

    // The hot state lives in locals for the whole loop.
    range_cursor rc{rd.range, rd.code, rd.input + rd.input_pos};
    const u8* const in_limit = rd.input + rd.input_limit;
    u8* const buf = w.buffer;
    u64 pos = w.pos;
    const u64 limit = w.limit;
    // History reaches back max(filled, pos) bytes; while pos is at or beyond
    // filled, nothing after pos is history and a copy may write ahead.
    u64 filled = w.filled;
    u32 state = lz.state;
    repeat_distances reps{lz.rep0, lz.rep1, lz.rep2, lz.rep3};
    u32 pending = lz.pending_length;
    bool ok = true;

    while (pos < limit && rc.in <= in_limit) {
        const u32 pos_state = static_cast<u32>(pos) & lz.pb_mask;

        if (!rc.bit(&lz.match_flag[state][pos_state])) {
            u32 prev = 0;
            if (pos > 0)
                prev = buf[pos - 1];
            else if (filled > 0)
                prev = buf[w.end - 1];
            u16* probs = lz.literal[(prev >> (8 - lz.lc)) +
                                   ((static_cast<u32>(pos) & lz.lp_mask) << lz.lc)];
            if (state < LZMA_LIT_STATES) {
                buf[pos] = decode_plain_literal(rc, probs);
            } else {
                u64 match_pos = pos - reps.rep0 - 1;
                if (reps.rep0 >= pos)
                    match_pos += w.end;
                const u32 match_byte = (filled > 0 || pos > 0) ? buf[match_pos] : 0;
                buf[pos] = decode_matched_literal(rc, probs, match_byte);
            }
            ++pos;
            state = state_after_literal(state);
            continue;
        }

        u32 length;
        if (!rc.bit(&lz.repeat_flag[state])) {
            state = state < LZMA_LIT_STATES ? 7 : 10;
            reps.rep3 = reps.rep2;
            reps.rep2 = reps.rep1;
            reps.rep1 = reps.rep0;
            length = lzma_decode_length(rc, &lz.match_length, pos_state);
            reps.rep0 = lzma_decode_distance(rc, lz, length);
        } else {
            length = decode_repeat(rc, lz, state, reps, pos_state);
        }

        const u64 history = pos > filled ? pos : filled;
        if (reps.rep0 >= history || reps.rep0 >= w.size) {
            ok = false;
            break;
        }
        const u64 distance = static_cast<u64>(reps.rep0) + 1;
        if (distance <= pos && pos >= filled && limit - pos >= static_cast<u64>(length) + 7) {
            copy_match_in_words(buf + pos, distance, length);
            pos += length;
        } else {
            w.pos = pos;
            w.filled = history;
            lz_copy_match(&w, &length, reps.rep0);
            pos = w.pos;
            filled = w.filled;
            pending = length;
        }
    }
    rc.normalise();

    w.pos = pos;
    w.filled = filled > pos ? filled : pos;
    rd.range = rc.range;
    rd.code = rc.code;
    rd.input_pos = static_cast<u64>(rc.in - rd.input);
    lz.state = state;
    lz.rep0 = reps.rep0;
    lz.rep1 = reps.rep1;
    lz.rep2 = reps.rep2;
    lz.rep3 = reps.rep3;
    lz.pending_length = pending;
    return ok;
}
