// Decoding speed of our decoder in single-call mode against the system's
// liblzma (buffer to buffer), on the same files in the same run.
//
//   xz_bench FILE.xz...
//
// One line per file:
//   file=NAME result=NAME [message="..."] in=USED/SIZE out=BYTES crc32=HEX
//   ours_MBps=X liblzma_MBps=Y ratio=X/Y [FAILED: why]
// with the unpacker's message for any result but XZ_RESULT_DONE, and speeds
// only for a completed decode; then the decoder's peak memory use. A file
// that does not decode, leaves input after its stream unread, or that
// liblzma refuses or decodes to other bytes, is marked FAILED, and the exit
// status is 1.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "boot/core/arena.h"
#include "boot/core/unpack.h"
#include "lib/xz/crc32.h"
#include "lib/xz/xz.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool read_file(const char* path, std::vector<u8>* bytes) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    bytes->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

const char* result_name(u32 result) {
    switch (result) {
    case XZ_RESULT_MORE: return "XZ_RESULT_MORE";
    case XZ_RESULT_DONE: return "XZ_RESULT_DONE";
    case XZ_RESULT_UNSUPPORTED_CHECK: return "XZ_RESULT_UNSUPPORTED_CHECK";
    case XZ_RESULT_NO_MEMORY: return "XZ_RESULT_NO_MEMORY";
    case XZ_RESULT_MEMORY_LIMIT: return "XZ_RESULT_MEMORY_LIMIT";
    case XZ_RESULT_NOT_XZ: return "XZ_RESULT_NOT_XZ";
    case XZ_RESULT_UNSUPPORTED: return "XZ_RESULT_UNSUPPORTED";
    case XZ_RESULT_CORRUPT: return "XZ_RESULT_CORRUPT";
    case XZ_RESULT_NO_PROGRESS: return "XZ_RESULT_NO_PROGRESS";
    default: return "unknown";
    }
}

// The decoded size as liblzma sees it; false when liblzma refuses the file.
bool liblzma_decoded_size(const std::vector<u8>& in, size_t* size) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK)
        return false;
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
    *size = total;
    return r == LZMA_STREAM_END;
}

struct ours_run {
    u32 result;
    u64 in;     // input consumed: up to the stream's end, 0 after a failure
    u64 out;
    u64 arena_bytes;
};

ours_run decode_ours(const std::vector<u8>& in, std::vector<u8>& out) {
    arena.cursor = 0;
    u64 base = arena.start;
    xz_decoder* d = xz_decoder_create(XZ_MODE_ONE_SHOT, 0);
    if (!d)
        return {XZ_RESULT_NO_MEMORY, 0, 0, 0};
    u64 used = arena.cursor - base;
    xz_buffers b{in.data(), 0, in.size(), out.data(), 0, out.size()};
    u32 r = xz_stream_decode(d, &b);
    xz_decoder_destroy(d);
    return {r, b.in_pos, b.out_pos, used};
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

// Decodes one file, prints its line; false when the file counts as failed.
bool bench_file(const char* path, u64* peak_arena) {
    std::vector<u8> in;
    if (!read_file(path, &in)) {
        std::printf("file=%s FAILED: cannot read the file\n", path);
        return false;
    }
    size_t size = 0;
    const bool liblzma_decodes = liblzma_decoded_size(in, &size);
    // A file that liblzma refuses gets a generous room for our attempt.
    std::vector<u8> out(liblzma_decodes ? size : in.size() * 8 + (1 << 20));
    ours_run first = decode_ours(in, out);
    *peak_arena = std::max(*peak_arena, first.arena_bytes);
    const bool done = first.result == XZ_RESULT_DONE;

    std::printf("file=%s result=%s", path, result_name(first.result));
    if (!done) std::printf(" message=\"%s\"", decoder_message(first.result));
    std::printf(" in=%llu/%zu out=%llu", static_cast<unsigned long long>(first.in), in.size(),
                static_cast<unsigned long long>(first.out));
    if (!done) {
        std::printf(" FAILED: the stream does not decode\n");
        return false;
    }
    std::printf(" crc32=%08x", crc32_compute(out.data(), first.out, 0));

    if (!liblzma_decodes) {
        std::printf(" FAILED: liblzma refuses the stream\n");
        return false;
    }
    bool matches = first.out == size;
    if (matches && size != 0) {
        std::vector<u8> ref(size);
        best_times t = race([&] { decode_ours(in, out); }, [&] { decode_liblzma(in, ref); });
        double ours_mbps = static_cast<double>(first.out) / t.ours / 1e6;
        double theirs_mbps = static_cast<double>(size) / t.theirs / 1e6;
        std::printf(" ours_MBps=%.1f liblzma_MBps=%.1f ratio=%.3f", ours_mbps, theirs_mbps,
                    ours_mbps / theirs_mbps);
        matches = std::equal(ref.begin(), ref.end(), out.begin());
    }
    if (first.in != in.size()) {
        std::printf(" FAILED: %llu bytes after the stream left unread\n",
                    static_cast<unsigned long long>(in.size() - first.in));
        return false;
    }
    if (!matches) {
        std::printf(" FAILED: the output differs from liblzma's\n");
        return false;
    }
    std::printf("\n");
    return true;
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
    int failed = 0;
    for (int i = 1; i < argc; ++i)
        if (!bench_file(argv[i], &peak_arena)) ++failed;
    std::printf("decoder_peak_memory=%llu bytes (one-shot state in the arena) crc_tables=%zu bytes (static)\n",
                static_cast<unsigned long long>(peak_arena),
                sizeof(crc32_lookup) + sizeof(crc32_slice_lookup));
    if (failed) std::printf("%d of %d files FAILED\n", failed, argc - 1);
    return failed ? 1 : 0;
}
