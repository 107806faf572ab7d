/*
 * Supplies the tests with input data, streams from the `xz` command and two ways to drive the
 * decoder. The generators depend only on size and seed, so a failure can be repeated. run_xz
 * passes data through temporary files, and both decode helpers create and destroy their own
 * decoder, returning the result code, positions and output together. prepare_decoder_environment
 * has to run before either of them.
 */
#include "tests/xz/xz_test_support.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "boot/core/arena.h"
#include "lib/xz/xz.h"

namespace {

// mkstemp fills in the X's in place and creates the file, so the name stays taken after the close.
// The caller removes it.
std::string temp_path() {
    char name[] = "/tmp/xz_test_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    return name;
}

bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

bytes run_xz(const std::string& args, const bytes& data) {
    std::string in = temp_path();
    std::string out = temp_path();
    {
        // The inner scope closes the file, which flushes it before the command reads it.
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // `args` goes unquoted so that the shell splits it into separate options.
    std::string cmd = "xz " + args + " < '" + in + "' > '" + out + "'";
    int rc = std::system(cmd.c_str());
    // A failing command marks the test as failed but does not stop here, so both files are still
    // removed.
    EXPECT_EQ(rc, 0) << cmd;
    bytes result = read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return result;
}

bytes xz_compress(const bytes& data, const std::string& args) {
    return run_xz("-c -z " + args, data);
}

bytes xz_decompress(const bytes& stream) {
    return run_xz("-dc", stream);
}

bytes random_bytes(size_t n, u32 seed) {
    std::mt19937 gen(seed);
    bytes b(n);
    for (auto& x : b)
        x = static_cast<u8>(gen());
    return b;
}

bytes text_bytes(size_t n, u32 seed) {
    static const char* words[] = {"the ", "kernel ", "boot ", "stub ", "decoder ", "window ",
                                  "match ", "literal ", "range ", "coder ", "\n", "page ",
                                  "table ", "memory ", "segment ", "loader "};
    std::mt19937 gen(seed);
    bytes b;
    while (b.size() < n) {
        // The modulus must match the number of words in the table. The last word is cut off when n
        // is reached.
        const char* w = words[gen() % 16];
        while (*w && b.size() < n)
            b.push_back(static_cast<u8>(*w++));
    }
    return b;
}

bytes code_bytes(size_t n, u32 seed) {
    std::mt19937 gen(seed);
    bytes b;
    b.reserve(n + 16);
    static const u8 prologue[] = {0x55, 0x48, 0x89, 0xe5, 0x48, 0x83, 0xec, 0x20};
    static const u8 epilogue[] = {0xc9, 0xc3};
    while (b.size() < n) {
        switch (gen() % 6) {
        case 0:
            b.insert(b.end(), std::begin(prologue), std::end(prologue));
            break;
        case 1:
            b.insert(b.end(), std::begin(epilogue), std::end(epilogue));
            break;
        case 2:
        case 3: {  // relative call or jump, near target
            b.push_back(gen() % 2 ? 0xe8 : 0xe9);
            // Offsets run from -131072 to 131071, so the top byte is 0x00 or 0xFF, the form the
            // x86 filter converts.
            s32 rel = static_cast<s32>(gen() % 0x40000) - 0x20000;
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<u8>(static_cast<u32>(rel) >> (8 * i)));
            break;
        }
        case 4: {  // mov with an immediate
            b.push_back(0xb8 + gen() % 8);
            // Three in four immediates stay below 256 and so end in three zero bytes.
            u32 v = gen() % 4 ? gen() % 256 : gen();
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<u8>(v >> (8 * i)));
            break;
        }
        default:
            for (int i = 0, k = 1 + gen() % 4; i < k; ++i)
                b.push_back(static_cast<u8>(gen()));
            break;
        }
    }
    // The last piece may overshoot n by up to seven bytes, so an instruction can be cut at the
    // end.
    b.resize(n);
    return b;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

decode_result decode_one_shot(const bytes& stream, u64 out_room) {
    decode_result r{};
    r.out.assign(out_room, 0);
    xz_decoder* d = xz_decoder_create(XZ_MODE_ONE_SHOT, 0);
    EXPECT_NE(d, nullptr);
    if (!d)
        return r;
    xz_buffers b{stream.data(), 0, stream.size(), r.out.data(), 0, out_room};
    r.result = xz_stream_decode(d, &b);
    xz_decoder_destroy(d);
    r.in_pos = b.in_pos;
    r.out_pos = b.out_pos;
    r.out.resize(b.out_pos);
    return r;
}

decode_result decode_incrementally(const bytes& stream, u32 mode, u32 dict_limit, size_t in_per_call,
                               size_t out_per_call) {
    decode_result r{};
    xz_decoder* d = xz_decoder_create(mode, dict_limit);
    EXPECT_NE(d, nullptr);
    if (!d)
        return r;
    bytes chunk(out_per_call);
    xz_buffers b{stream.data(), 0, 0, chunk.data(), 0, 0};
    for (;;) {
        // in_pos carries over between calls, so unread input is offered again. Near the end the
        // window shrinks: at 98 of 100 bytes with 7 per call, in_size is 100.
        b.in_size = std::min(stream.size(), b.in_pos + in_per_call);
        // The chunk is reused for each call, so its contents are appended to r.out before the next
        // round overwrites them.
        b.out_pos = 0;
        b.out_size = out_per_call;
        // Under AddressSanitizer a read of input not yet handed over fails.
        ASAN_POISON_MEMORY_REGION(stream.data() + b.in_size, stream.size() - b.in_size);
        r.result = xz_stream_decode(d, &b);
        ASAN_UNPOISON_MEMORY_REGION(stream.data(), stream.size());
        r.out.insert(r.out.end(), chunk.begin(), chunk.begin() + static_cast<long>(b.out_pos));
        if (r.result != XZ_RESULT_MORE)
            break;
    }
    xz_decoder_destroy(d);
    r.in_pos = b.in_pos;
    // b.out_pos counts the last call only, so the total comes from the collected output.
    r.out_pos = r.out.size();
    return r;
}

void prepare_decoder_environment() {
    if (arena.start == 0)
        arena_setup();
    crc32_build_table();
    // Catches memory still held from before this test. A fatal failure in SetUp makes GoogleTest
    // skip the test body.
    ASSERT_EQ(arena.live, 0);
}
