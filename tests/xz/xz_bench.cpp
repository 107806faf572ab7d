// Decoding speed of our decoder in single-call mode against the system's
// liblzma (buffer to buffer), on the same files in the same run.
//
//   xz_bench FILE.xz...
//
// One line per file:
//   file=NAME result=CODE out=BYTES crc32=HEX ours_MBps=X liblzma_MBps=Y ratio=X/Y
// (no speeds when our decoder refuses the file), then the decoder's peak
// memory use.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "boot/core/arena.h"
#include "lib/xz/crc32.h"
#include "lib/xz/xz.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::vector<u8> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The decoded size as liblzma sees it (0 when liblzma refuses the file).
size_t liblzma_decoded_size(const std::vector<u8>& in) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK)
        return 0;
    std::vector<u8> out(1 << 20);
    size_t total = 0;
    s.next_in = in.data();
    s.avail_in = in.size();
    lzma_ret r;
    do {
        s.next_out = out.data();
        s.avail_out = out.size();
        r = lzma_code(&s, LZMA_FINISH);
        total += out.size() - s.avail_out;
    } while (r == LZMA_OK);
    lzma_end(&s);
    return r == LZMA_STREAM_END ? total : 0;
}

struct ours_run {
    u32 result;
    u64 out;
    u64 arena_bytes;
};

ours_run decode_ours(const std::vector<u8>& in, std::vector<u8>& out) {
    arena.cursor = 0;
    u64 base = arena.start;
    xz_decoder* d = xz_decoder_create(XZ_MODE_ONE_SHOT, 0);
    if (!d)
        return {XZ_RESULT_NO_MEMORY, 0, 0};
    u64 used = arena.cursor - base;
    xz_buffers b{in.data(), 0, in.size(), out.data(), 0, out.size()};
    u32 r = xz_stream_decode(d, &b);
    xz_decoder_destroy(d);
    return {r, b.out_pos, used};
}

bool decode_liblzma(const std::vector<u8>& in, std::vector<u8>& out) {
    u64 memlimit = UINT64_MAX;
    size_t in_pos = 0;
    size_t out_pos = 0;
    return lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(),
                                     out.data(), &out_pos, out.size()) == LZMA_OK;
}

struct best_times {
    double ours = 1e30;
    double theirs = 1e30;
};

double seconds_of(const std::function<void()>& run) {
    auto t0 = clock_type::now();
    run();
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Runs the two decoders in turn, so that both see the same load on the
// machine, and keeps the best time of each: at least three rounds and at
// least about two seconds.
best_times race(const std::function<void()>& ours, const std::function<void()>& theirs) {
    best_times best;
    double total = 0;
    for (int i = 0; i < 3 || (total < 2.0 && i < 50); ++i) {
        double a = seconds_of(ours);
        double b = seconds_of(theirs);
        best.ours = std::min(best.ours, a);
        best.theirs = std::min(best.theirs, b);
        total += a + b;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.xz...\n", argv[0]);
        return 2;
    }
    arena_setup();
    crc32_build_table();
    u64 peak_arena = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<u8> in = read_file(argv[i]);
        size_t size = liblzma_decoded_size(in);
        // A file that liblzma refuses gets a generous room for our attempt.
        std::vector<u8> out(size ? size : in.size() * 8 + (1 << 20));
        ours_run first = decode_ours(in, out);
        peak_arena = std::max(peak_arena, first.arena_bytes);
        u32 crc = first.result == XZ_RESULT_DONE ? crc32_compute(out.data(), first.out, 0) : 0;
        std::printf("file=%s result=%u out=%llu crc32=%08x", argv[i], first.result,
                    static_cast<unsigned long long>(first.out), crc);
        if (first.result == XZ_RESULT_DONE && size != 0) {
            std::vector<u8> ref(size);
            best_times t = race([&] { decode_ours(in, out); }, [&] { decode_liblzma(in, ref); });
            double ours_mbps = static_cast<double>(first.out) / t.ours / 1e6;
            double theirs_mbps = static_cast<double>(size) / t.theirs / 1e6;
            std::printf(" ours_MBps=%.1f liblzma_MBps=%.1f ratio=%.3f", ours_mbps, theirs_mbps,
                        ours_mbps / theirs_mbps);
            if (ref != out)
                std::printf(" MISMATCH");
        }
        std::printf("\n");
    }
    std::printf("decoder_peak_memory=%llu bytes (one-shot state in the arena) crc_tables=%zu bytes (static)\n",
                static_cast<unsigned long long>(peak_arena),
                sizeof(crc32_lookup) + sizeof(crc32_slice_lookup));
    return 0;
}
