#include "lib/xz/branch_filter.h"

#include "boot/core/arena.h"
#include "boot/core/string.h"

namespace {

// Indexed by the mask of E8/E9 bytes among the last three positions: may a
// conversion follow, and which operand byte decides whether the previous
// conversion was a false one.
constexpr bool x86_mask_allowed[8] = {true, true, true, false, true, false, false, false};
constexpr u32 x86_mask_bit_number[8] = {0, 1, 2, 2, 3, 3, 3, 3};

// The top byte of a converted operand is all zeros or all ones: near calls
// and jumps stay within +-16 MiB.
constexpr bool is_top_byte(u8 b) {
    return b == 0x00 || b == 0xFF;
}

// Filters [*from, to) of bytes and moves *from past what became final.
void apply_filter(branch_filter_state* f, u8* bytes, u64* from, u64 to) {
    u64 n = 0;
    if (f->filter_id == BRANCH_FILTER_X86)
        n = x86_branch_unfilter(f, bytes + *from, to - *from);
    *from += n;
    f->stream_pos += static_cast<u32>(n);
}

// Hands filtered bytes from held to the output.
void branch_filter_drain(branch_filter_state* f, xz_buffers* b) {
    u64 room = b->out_size - b->out_pos;
    u64 n = f->held_filtered < room ? f->held_filtered : room;
    boot::memcpy(b->out + b->out_pos, f->held, n);
    b->out_pos += n;
    f->held_filtered -= n;
    f->held_size -= n;
    boot::memmove(f->held, f->held + n, f->held_size);
}

}  // namespace

branch_filter_state* branch_filter_create(bool one_shot) {
    auto* f = static_cast<branch_filter_state*>(
        arena_alloc(static_cast<s32>(sizeof(branch_filter_state))));
    if (f)
        f->one_shot = one_shot;
    return f;
}

u32 branch_filter_select(branch_filter_state* f, u8 filter_id) {
    if (filter_id != BRANCH_FILTER_X86)
        return XZ_RESULT_UNSUPPORTED;
    f->filter_id = BRANCH_FILTER_X86;
    f->last_result = 0;
    f->stream_pos = 0;
    f->prev_mask = 0;
    f->held_filtered = 0;
    f->held_size = 0;
    return 0;
}

u64 x86_branch_unfilter(branch_filter_state* f, u8* bytes, u64 size) {
    if (size <= 4)
        return 0;
    u64 i = 0;
    u64 last = ~0ull;  // position of the last E8/E9 seen in this call, -1 = none
    u32 mask = f->prev_mask;
    const u64 stop = size - 4;
    while (i < stop) {
        if ((bytes[i] & 0xFE) != 0xE8) {
            ++i;
            continue;
        }
        u64 d = i - last;
        if (d > 3) {
            mask = 0;
        } else {
            mask = (mask << (d - 1)) & 7;
            if (mask != 0 &&
                (!x86_mask_allowed[mask] || is_top_byte(bytes[i + 4 - x86_mask_bit_number[mask]]))) {
                last = i;
                mask = (mask << 1) | 1;
                ++i;
                continue;
            }
        }
        last = i;
        if (is_top_byte(bytes[i + 4])) {
            u32 src = static_cast<u32>(bytes[i + 1]) | static_cast<u32>(bytes[i + 2]) << 8 |
                      static_cast<u32>(bytes[i + 3]) << 16 | static_cast<u32>(bytes[i + 4]) << 24;
            u32 dest;
            for (;;) {
                dest = src - (f->stream_pos + static_cast<u32>(i) + 5);
                if (mask == 0)
                    break;
                u32 j = x86_mask_bit_number[mask] * 8;
                if (!is_top_byte(static_cast<u8>(dest >> (24 - j))))
                    break;
                src = dest ^ ((1u << (32 - j)) - 1);
            }
            dest = (dest & 0x01FFFFFF) | (0u - (dest & 0x01000000));
            bytes[i + 1] = static_cast<u8>(dest);
            bytes[i + 2] = static_cast<u8>(dest >> 8);
            bytes[i + 3] = static_cast<u8>(dest >> 16);
            bytes[i + 4] = static_cast<u8>(dest >> 24);
            i += 5;
        } else {
            mask = (mask << 1) | 1;
            ++i;
        }
    }
    u64 d = i - last;
    f->prev_mask = d > 3 ? 0 : mask << (d - 1);
    return i;
}

u32 branch_filter_run(branch_filter_state* f, lzma2_state* lzma2, xz_buffers* b) {
    if (f->held_filtered > 0) {
        branch_filter_drain(f, b);
        if (f->held_filtered > 0)
            return XZ_RESULT_MORE;
        if (f->last_result == XZ_RESULT_DONE)
            return XZ_RESULT_DONE;
    }

    if (f->held_size < b->out_size - b->out_pos || f->held_size == 0) {
        u64 start = b->out_pos;
        boot::memcpy(b->out + b->out_pos, f->held, f->held_size);
        b->out_pos += f->held_size;

        f->last_result = lzma2_decode_chunks(lzma2, b);
        if (f->last_result == XZ_RESULT_DONE) {
            apply_filter(f, b->out, &start, b->out_pos);
            return XZ_RESULT_DONE;
        }
        if (f->last_result != XZ_RESULT_MORE)
            return f->last_result;
        if (f->one_shot)
            return XZ_RESULT_MORE;

        apply_filter(f, b->out, &start, b->out_pos);
        // The last few bytes may still change with what follows: keep them.
        f->held_size = b->out_pos - start;
        b->out_pos = start;
        boot::memcpy(f->held, b->out + b->out_pos, f->held_size);
        if (b->out_pos + f->held_size < b->out_size)
            return XZ_RESULT_MORE;  // output not full, so LZMA2 needs input first
    }

    if (b->out_pos < b->out_size) {
        f->saved_out = b->out;
        f->saved_out_pos = b->out_pos;
        f->saved_out_size = b->out_size;
        b->out = f->held;
        b->out_pos = f->held_size;
        b->out_size = BRANCH_FILTER_HELD_SIZE;

        f->last_result = lzma2_decode_chunks(lzma2, b);

        f->held_size = b->out_pos;
        b->out = f->saved_out;
        b->out_pos = f->saved_out_pos;
        b->out_size = f->saved_out_size;
        if (f->last_result != XZ_RESULT_MORE && f->last_result != XZ_RESULT_DONE)
            return f->last_result;

        apply_filter(f, f->held, &f->held_filtered, f->held_size);
        if (f->last_result == XZ_RESULT_DONE)
            f->held_filtered = f->held_size;  // the Block's last bytes pass unchanged
        branch_filter_drain(f, b);
        if (f->held_filtered > 0)
            return XZ_RESULT_MORE;
    }
    return f->last_result;
}
