// Fuzzes the stream decoder with arbitrary input: every run must end in a
// result code, never touch memory outside the buffers, and give back every
// arena block. The first byte picks the output room of the single call and
// the input and output sizes handed over per call in the modes with their own
// dictionary.
//
// Bytes that a call must not touch are made unaddressable for
// AddressSanitizer: the input beyond in_size of each call, and in mode 1 the
// arena beyond the decoder's records and dictionary. Every buffer ends
// exactly where its room ends. A stream that decodes is checked across the
// modes: the same output from one call with exactly its size, result 8 with
// one byte less, and the same output when it arrives in pieces.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/core/arena.h"
#include "lib/xz/xz.h"

namespace {

using bytes = std::vector<u8>;

// The modes with their own dictionary get the largest one that fits the
// arena beside the decoder's records (dictionary bytes 0 to 6).
constexpr u32 DICTIONARY_LIMIT = 32 * 1024;

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool is_final_result(u32 r) {
    return r == XZ_RESULT_DONE || (r >= XZ_RESULT_NO_MEMORY && r <= XZ_RESULT_NO_PROGRESS);
}

struct outcome {
    u32 result;
    bytes out;
};

outcome one_shot(const bytes& in, u64 room) {
    bytes out(room);
    xz_decoder* d = xz_decoder_create(XZ_MODE_ONE_SHOT, 0);
    check(d != nullptr);
    xz_buffers b{in.data(), 0, in.size(), out.data(), 0, out.size()};
    u32 r = xz_stream_decode(d, &b);
    check(is_final_result(r) && r != XZ_RESULT_NO_MEMORY && r != XZ_RESULT_MEMORY_LIMIT);
    if (r != XZ_RESULT_DONE)
        check(b.in_pos == 0 && b.out_pos == 0);
    else
        check(b.in_pos <= in.size() && b.out_pos <= room);
    xz_decoder_destroy(d);
    out.resize(b.out_pos);
    return {r, out};
}

outcome in_pieces(bytes& in, u32 mode, size_t in_per_call, size_t out_per_call) {
    xz_decoder* d = xz_decoder_create(mode, DICTIONARY_LIMIT);
    check(d != nullptr);
    u8* const arena_free = reinterpret_cast<u8*>(arena.cursor);
    const u64 arena_free_size = arena.end - arena.cursor;
    if (mode == XZ_MODE_FIXED_DICT)
        ASAN_POISON_MEMORY_REGION(arena_free, arena_free_size);
    outcome o{};
    bytes out(out_per_call);
    xz_buffers b{in.data(), 0, 0, out.data(), 0, 0};
    for (int calls = 0;; ++calls) {
        check(calls < 10000000);
        b.in_size = b.in_pos + in_per_call < in.size() ? b.in_pos + in_per_call : in.size();
        b.out_pos = 0;
        b.out_size = out.size();
        ASAN_POISON_MEMORY_REGION(in.data() + b.in_size, in.size() - b.in_size);
        o.result = xz_stream_decode(d, &b);
        ASAN_UNPOISON_MEMORY_REGION(in.data(), in.size());
        check(b.in_pos <= b.in_size && b.out_pos <= b.out_size);
        o.out.insert(o.out.end(), out.begin(), out.begin() + static_cast<long>(b.out_pos));
        if (o.result != XZ_RESULT_MORE) {
            check(is_final_result(o.result));
            break;
        }
    }
    if (mode == XZ_MODE_FIXED_DICT)
        ASAN_UNPOISON_MEMORY_REGION(arena_free, arena_free_size);
    xz_decoder_destroy(d);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (arena.start == 0)
        arena_setup();
    crc32_build_table();
    if (size < 1)
        return 0;
    const u8 knob = data[0];
    bytes in(data + 1, data + size);
    const u64 n = in.size();

    // Output rooms from none to plenty; the tiny ones end the output
    // inside a match, a literal run or the x86 filter's last bytes.
    const u64 rooms[16] = {0,     1,     2,         5,         8,         16,        21,      64,
                           n / 2, n + 1, 4 * n + 7, 16 * n + 3, 64 * n + 1, 4096 + n, 1 << 16, 1 << 20};
    const outcome first = one_shot(in, rooms[knob & 0x0F]);
    if (first.result == XZ_RESULT_DONE) {
        const u64 exact = first.out.size();
        outcome tight = one_shot(in, exact);
        check(tight.result == XZ_RESULT_DONE && tight.out == first.out);
        if (exact > 0)
            check(one_shot(in, exact - 1).result == XZ_RESULT_NO_PROGRESS);
    }

    const u32 mode = knob & 0x10 ? XZ_MODE_GROWING_DICT : XZ_MODE_FIXED_DICT;
    const outcome pieces = in_pieces(in, mode, 1 + (knob >> 5), 1 + (knob & 0x0F) * 3);
    if (first.result == XZ_RESULT_DONE)
        check(pieces.result == XZ_RESULT_DONE || pieces.result == XZ_RESULT_MEMORY_LIMIT);
    if (pieces.result == XZ_RESULT_DONE) {
        const outcome whole =
            first.result == XZ_RESULT_DONE ? first : one_shot(in, pieces.out.size());
        check(whole.result == XZ_RESULT_DONE && whole.out == pieces.out);
    }
    check(arena.live == 0);
    return 0;
}
