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

    range_cursor rc{rd.range, rd.code, rd.input + rd.input_pos};
    const u8* const in_limit = rd.input + rd.input_limit;
    u8* const buf = w.buffer;
    u64 pos = w.pos;
    const u64 limit = w.limit;
    // History reaches back max(filled, pos) bytes; while pos is at or beyond
    // filled, nothing after pos is history and a copy may write ahead.
    u64 filled = w.filled;
    const u32 dict_size = w.size;
    const u32 pb_mask = lz.pb_mask;
    const u32 lp_mask = lz.lp_mask;
    const u32 lc = lz.lc;
    u32 state = lz.state;
    u32 rep0 = lz.rep0, rep1 = lz.rep1, rep2 = lz.rep2, rep3 = lz.rep3;
    u32 pending = lz.pending_length;
    bool ok = true;

    while (pos < limit && rc.in <= in_limit) {
        const u32 pos_state = static_cast<u32>(pos) & pb_mask;

        if (!rc.bit(&lz.match_flag[state][pos_state])) {
            u32 prev = 0;
            if (pos > 0)
                prev = buf[pos - 1];
            else if (filled > 0)
                prev = buf[w.end - 1];
            const u32 coder = (prev >> (8 - lc)) + ((static_cast<u32>(pos) & lp_mask) << lc);
            u16* probs = lz.literal[coder];
            u32 m = 1;
            if (state < LZMA_LIT_STATES) {
                for (int i = 0; i < 8; ++i)
                    m = (m << 1) + rc.literal_bit(probs + m);
            } else {
                u64 match_pos = pos - rep0 - 1;
                if (rep0 >= pos)
                    match_pos += w.end;
                u32 mb = (filled > 0 || pos > 0) ? static_cast<u32>(buf[match_pos]) << 1 : 0;
                u32 offset = 0x100;
                for (int i = 0; i < 8; ++i) {
                    u32 mbit = mb & offset;
                    mb <<= 1;
                    u32 next = (m << 1) + rc.literal_bit(probs + offset + mbit + m);
                    // bit 1 keeps offset only where the match bit was 1,
                    // bit 0 only where it was 0.
                    offset &= ~(mbit ^ (0u - (next & 1)));
                    m = next;
                }
            }
            buf[pos++] = static_cast<u8>(m);
            state = state_after_literal(state);
            continue;
        }

        u32 length;
        if (!rc.bit(&lz.repeat_flag[state])) {
            state = state < LZMA_LIT_STATES ? 7 : 10;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            length = lzma_decode_length(rc, &lz.match_length, pos_state);
            rep0 = lzma_decode_distance(rc, lz, length);
        } else if (!rc.bit(&lz.rep0_flag[state])) {
            if (!rc.bit(&lz.rep0_long_flag[state][pos_state])) {
                state = state < LZMA_LIT_STATES ? 9 : 11;
                length = 1;
            } else {
                state = state < LZMA_LIT_STATES ? 8 : 11;
                length = lzma_decode_length(rc, &lz.repeat_length, pos_state);
            }
        } else {
            u32 d;
            if (!rc.bit(&lz.rep1_flag[state])) {
                d = rep1;
            } else {
                if (!rc.bit(&lz.rep2_flag[state])) {
                    d = rep2;
                } else {
                    d = rep3;
                    rep3 = rep2;
                }
                rep2 = rep1;
            }
            rep1 = rep0;
            rep0 = d;
            state = state < LZMA_LIT_STATES ? 8 : 11;
            length = lzma_decode_length(rc, &lz.repeat_length, pos_state);
        }

        const u64 history = pos > filled ? pos : filled;
        if (rep0 >= history || rep0 >= dict_size) {
            ok = false;
            break;
        }
        const u64 distance = static_cast<u64>(rep0) + 1;
        if (distance <= pos && pos >= filled && limit - pos >= static_cast<u64>(length) + 7) {
            // The whole match fits and nothing after it is history: copy in
            // words and let the last word run past the match's end.
            u8* dst = buf + pos;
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
            pos += length;
        } else {
            w.pos = pos;
            w.filled = history;
            lz_copy_match(&w, &length, rep0);
            pos = w.pos;
            filled = w.filled;
            pending = length;
        }
    }
    rc.normalise();

    if (filled < pos)
        filled = pos;
    w.pos = pos;
    w.filled = filled;
    rd.range = rc.range;
    rd.code = rc.code;
    rd.input_pos = static_cast<u64>(rc.in - rd.input);
    lz.state = state;
    lz.rep0 = rep0;
    lz.rep1 = rep1;
    lz.rep2 = rep2;
    lz.rep3 = rep3;
    lz.pending_length = pending;
    return ok;
}
