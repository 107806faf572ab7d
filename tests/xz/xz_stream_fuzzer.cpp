// Fuzzes the stream decoder with arbitrary input: every run must end in a
// result code, never touch memory outside the buffers, and give back every
// arena block. The first byte picks the mode and the sizes handed over per call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/core/arena.h"
#include "lib/xz/xz.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool is_final_result(u32 r) {
    return r == XZ_RESULT_DONE || (r >= XZ_RESULT_NO_MEMORY && r <= XZ_RESULT_NO_PROGRESS);
}

void one_shot(const u8* data, size_t size, size_t room) {
    std::vector<u8> out(room);
    xz_decoder* d = xz_decoder_create(XZ_MODE_ONE_SHOT, 0);
    check(d != nullptr);
    xz_buffers b{data, 0, size, out.data(), 0, out.size()};
    u32 r = xz_stream_decode(d, &b);
    check(is_final_result(r) && r != XZ_RESULT_NO_MEMORY && r != XZ_RESULT_MEMORY_LIMIT);
    if (r != XZ_RESULT_DONE)
        check(b.in_pos == 0 && b.out_pos == 0);
    else
        check(b.in_pos <= size && b.out_pos <= room);
    xz_decoder_destroy(d);
}

void incremental(const u8* data, size_t size, u32 mode, size_t in_per_call, size_t out_per_call) {
    xz_decoder* d = xz_decoder_create(mode, 1 << 14);
    check(d != nullptr);
    std::vector<u8> out(out_per_call);
    xz_buffers b{data, 0, 0, out.data(), 0, 0};
    for (int calls = 0;; ++calls) {
        check(calls < 10000000);
        b.in_size = b.in_pos + in_per_call < size ? b.in_pos + in_per_call : size;
        b.out_pos = 0;
        b.out_size = out_per_call;
        u32 r = xz_stream_decode(d, &b);
        if (r != XZ_RESULT_MORE) {
            check(is_final_result(r));
            break;
        }
    }
    xz_decoder_destroy(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (arena.start == 0)
        arena_setup();
    crc32_build_table();
    if (size < 1)
        return 0;
    const u8 knob = data[0];
    ++data;
    --size;
    one_shot(data, size, (knob & 0x0F) * 4096 + size);
    incremental(data, size, knob & 0x10 ? XZ_MODE_GROWING_DICT : XZ_MODE_FIXED_DICT,
              1 + (knob >> 5), 1 + (knob & 0x0F) * 3);
    check(arena.live == 0);
    return 0;
}
