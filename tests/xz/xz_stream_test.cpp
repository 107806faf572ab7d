// Streams made by the `xz` command, decoded by our decoder and compared with
// what `xz -dc` makes of them.
#include <gtest/gtest.h>

#include <string>

#include "boot/core/arena.h"
#include "lib/xz/xz.h"
#include "tests/xz/xz_test_support.h"

namespace {

// Base of every test here: the arena and the CRC table are ready before the body runs, and a
// decoder that was not destroyed, or kept a block, fails the test at its end.
class XzStream : public ::testing::Test {
protected:
    void SetUp() override { prepare_decoder_environment(); }
    void TearDown() override { EXPECT_EQ(arena.live, 0) << "decoder memory not released"; }
};

// 293000 bytes that switch between compressible and random stretches. The seeds are fixed, so each
// call returns the same bytes.
bytes mixed_data() {
    return concat({text_bytes(70000, 1), random_bytes(90000, 2), bytes(50000, 0),
                   code_bytes(60000, 3), random_bytes(3000, 4), text_bytes(20000, 5)});
}

// `data` is a plain function pointer, so the table can hold lambdas without captures and the input
// is built only when its test runs.
struct AcceptCase {
    const char* name;
    bytes (*data)();
    const char* args;
};

const AcceptCase accept_cases[] = {
    {"empty_crc32", [] { return bytes(); }, "--check=crc32"},
    {"empty_none", [] { return bytes(); }, "--check=none"},
    {"one_byte", [] { return bytes{0x42}; }, "--check=crc32"},
    {"text_crc32", [] { return text_bytes(100000, 7); }, "--check=crc32"},
    {"text_none", [] { return text_bytes(100000, 7); }, "--check=none"},
    {"random_uncompressed_chunks", [] { return random_bytes(200000, 8); }, "--check=crc32"},
    {"zeros_long_matches", [] { return bytes(300000, 0); }, "--check=crc32 -9e"},
    {"mixed_preset0", mixed_data, "--check=crc32 -0"},
    {"mixed_preset9e", mixed_data, "--check=crc32 -9e"},
    {"x86_code", [] { return code_bytes(300000, 9); }, "--check=crc32 --x86 --lzma2=preset=6"},
    {"x86_mixed", mixed_data, "--check=none --x86 --lzma2=preset=9e"},
    {"x86_four_bytes", [] { return bytes{0xe8, 0, 0, 0}; }, "--check=crc32 --x86 --lzma2"},
    {"x86_tiny", [] { return bytes{0xe8, 0, 0, 0, 0}; }, "--check=crc32 --x86 --lzma2"},
    {"blocks_in_header", mixed_data, "--check=crc32 -T2 --block-size=30000"},
    {"blocks_x86", mixed_data, "--check=crc32 -T2 --block-size=65536 --x86 --lzma2=preset=1"},
    {"dict_4k", mixed_data, "--check=crc32 --lzma2=dict=4KiB"},
    {"dict_6k", mixed_data, "--check=crc32 --lzma2=dict=6KiB"},
    {"dict_1536m", [] { return text_bytes(50000, 3); }, "--check=crc32 --lzma2=dict=1536MiB"},
    {"lc0", mixed_data, "--check=crc32 --lzma2=lc=0"},
    {"lc4", mixed_data, "--check=crc32 --lzma2=lc=4,lp=0"},
    {"lp2", mixed_data, "--check=crc32 --lzma2=lc=1,lp=2"},
    {"lp4_lc0", mixed_data, "--check=crc32 --lzma2=lc=0,lp=4"},
    {"pb0", mixed_data, "--check=crc32 --lzma2=pb=0"},
    {"pb4", mixed_data, "--check=crc32 --lzma2=pb=4"},
    {"nice273", [] { return concat({text_bytes(9000, 4), text_bytes(9000, 4), bytes(5000, 7)}); },
     "--check=crc32 --lzma2=preset=9e,nice=273,mf=bt4"},
};

// GoogleTest finds this by argument type and shows the case by name instead of dumping the bytes
// of the struct.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class XzAccepts : public XzStream, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(XzAccepts, DecodesLikeTheXzCommand) {
    const AcceptCase& c = GetParam();
    bytes data = c.data();
    bytes stream = xz_compress(data, c.args);
    // The command must first restore its own stream; otherwise the comparisons below would say
    // nothing about the decoder.
    ASSERT_EQ(xz_decompress(stream), data);

    // Room for exactly the decoded size has to be enough: the decoder must still read the Index
    // and footer once the output is full, which in_pos at the stream's end confirms.
    decode_result exact = decode_one_shot(stream, data.size());
    EXPECT_EQ(exact.result, XZ_RESULT_DONE);
    EXPECT_EQ(exact.in_pos, stream.size());
    EXPECT_TRUE(exact.out == data) << "one-shot output differs";

    // With room to spare the end must come from the stream. The helper trims the output to
    // out_pos, so this comparison covers the length too.
    decode_result roomy = decode_one_shot(stream, data.size() + 1000);
    EXPECT_EQ(roomy.result, XZ_RESULT_DONE);
    EXPECT_TRUE(roomy.out == data);
}

// The case name becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, XzAccepts, ::testing::ValuesIn(accept_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefuseCase {
    const char* name;
    const char* args;
    u32 expected;
};

// Streams that the command itself writes without error, so a refusal is about an unsupported
// feature, not damage. The last one is not in the .xz container at all and gets its own code.
const RefuseCase refuse_cases[] = {
    {"check_crc64", "--check=crc64", XZ_RESULT_UNSUPPORTED},
    {"check_sha256", "--check=sha256", XZ_RESULT_UNSUPPORTED},
    {"filter_arm", "--check=crc32 --arm --lzma2", XZ_RESULT_UNSUPPORTED},
    {"filter_delta", "--check=crc32 --delta --lzma2", XZ_RESULT_UNSUPPORTED},
    {"filter_powerpc", "--check=crc32 --powerpc --lzma2", XZ_RESULT_UNSUPPORTED},
    {"x86_start_offset", "--check=crc32 --x86=start=16 --lzma2", XZ_RESULT_UNSUPPORTED},
    {"x86_twice", "--check=crc32 --x86 --x86 --lzma2", XZ_RESULT_UNSUPPORTED},
    {"lzma1_format", "--format=lzma", XZ_RESULT_NOT_XZ},
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

class XzRefuses : public XzStream, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(XzRefuses, WithTheResultCode) {
    const RefuseCase& c = GetParam();
    bytes data = code_bytes(20000, 11);
    bytes stream = xz_compress(data, c.args);
    decode_result r = decode_one_shot(stream, data.size());
    EXPECT_EQ(r.result, c.expected);
    // A failed one-shot call must leave both positions at zero, even if it had begun to decode.
    EXPECT_EQ(r.in_pos, 0u);
    EXPECT_EQ(r.out_pos, 0u);
    // Seven bytes of input per call split the header fields across calls, and the code must still
    // be the same. The positions are not compared here, since earlier calls may have moved them.
    decode_result p = decode_incrementally(stream, XZ_MODE_GROWING_DICT, 1 << 16, 7, 100);
    EXPECT_EQ(p.result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, XzRefuses, ::testing::ValuesIn(refuse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XzStream, ShortInputIsCorruptAndShortOutputIsNoProgress) {
    bytes data = mixed_data();
    bytes stream = xz_compress(data, "--check=crc32 --x86 --lzma2");

    // Only the last footer byte is missing, so all the data could be decoded, yet the call must
    // fail and report no output.
    bytes cut(stream.begin(), stream.end() - 1);
    decode_result r = decode_one_shot(cut, data.size());
    EXPECT_EQ(r.result, XZ_RESULT_CORRUPT);
    EXPECT_EQ(r.in_pos, 0u);
    EXPECT_EQ(r.out_pos, 0u);

    // The input is whole and one byte of room is lacking, which must be told apart from
    // corruption.
    r = decode_one_shot(stream, data.size() - 1);
    EXPECT_EQ(r.result, XZ_RESULT_NO_PROGRESS);
    EXPECT_EQ(r.in_pos, 0u);
    EXPECT_EQ(r.out_pos, 0u);

    // Cuts at nothing, inside the six magic bytes, right after the 12-byte Stream Header, one byte
    // into the first Block, and halfway.
    for (size_t keep : {size_t{0}, size_t{5}, size_t{12}, size_t{13}, stream.size() / 2}) {
        bytes part(stream.begin(), stream.begin() + static_cast<long>(keep));
        EXPECT_EQ(decode_one_shot(part, data.size()).result, XZ_RESULT_CORRUPT) << keep;
    }
}

TEST_F(XzStream, StopsAtTheStreamFooter) {
    bytes data = text_bytes(5000, 2);
    bytes stream = xz_compress(data, "--check=crc32 --x86 --lzma2");
    bytes with_trailer = concat({stream, bytes{0xa8, 0x0b, 0xc0, 0x02}});
    decode_result r = decode_one_shot(with_trailer, data.size());
    EXPECT_EQ(r.result, XZ_RESULT_DONE);
    // Exactly the four trailing bytes stay unread, so a caller can find what follows the stream.
    EXPECT_EQ(r.in_pos, with_trailer.size() - 4);
    EXPECT_TRUE(r.out == data);

    // A second stream after the first is not read either.
    bytes two = concat({stream, stream});
    // There is room for both copies, so stopping after the first is not due to a full output.
    r = decode_one_shot(two, 2 * data.size());
    EXPECT_EQ(r.result, XZ_RESULT_DONE);
    EXPECT_EQ(r.in_pos, stream.size());
}

TEST_F(XzStream, CorruptedBytesNeverPassAsGoodData) {
    bytes data = concat({code_bytes(30000, 5), text_bytes(20000, 6)});
    bytes stream = xz_compress(data, "--check=crc32 --x86 --lzma2");
    int done = 0;
    // Every seventh byte is damaged in turn, each time in a fresh copy, with two bits flipped by
    // the XOR. The 64 spare bytes of room let damaged data decode to slightly more than the
    // original.
    for (size_t at = 0; at < stream.size(); at += 7) {
        bytes bad = stream;
        bad[at] ^= 0x21;
        decode_result r = decode_one_shot(bad, data.size() + 64);
        // A one-shot call has the whole input, so it must end in a final result and not ask for
        // more.
        EXPECT_NE(r.result, XZ_RESULT_MORE);
        if (r.result == XZ_RESULT_DONE)
            ++done;
    }
    // With a CRC32 check over every part, a flipped byte is always caught.
    EXPECT_EQ(done, 0);
}

struct IncrementalCase {
    const char* name;
    u32 mode;
    u32 dict_limit;
    size_t in_per_call;
    size_t out_per_call;
};

// The limit of 8192 equals the largest dictionary among the streams of the test below, so those
// cases sit right at the edge of what is accepted.
const IncrementalCase incremental_cases[] = {
    {"fixed_byte_by_byte", XZ_MODE_FIXED_DICT, 8192, 1, 1},
    {"growing_byte_by_byte", XZ_MODE_GROWING_DICT, 8192, 1, 1},
    {"fixed_in_bytes_out_large", XZ_MODE_FIXED_DICT, 8192, 1, 100000},
    {"growing_in_large_out_bytes", XZ_MODE_GROWING_DICT, 8192, 100000, 1},
    {"fixed_odd_sizes", XZ_MODE_FIXED_DICT, 8192, 13, 15},
    {"growing_odd_sizes", XZ_MODE_GROWING_DICT, 8192, 37, 17},
    {"fixed_larger_limit", XZ_MODE_FIXED_DICT, 16384, 4096, 4095},
};

void PrintTo(const IncrementalCase& c, std::ostream* os) { *os << c.name; }

class XzIncremental : public XzStream, public ::testing::WithParamInterface<IncrementalCase> {};

TEST_P(XzIncremental, GiveTheSameOutputAsOneCall) {
    const IncrementalCase& c = GetParam();
    bytes data = concat({text_bytes(30000, 1), random_bytes(70000, 2), bytes(20000, 0),
                         code_bytes(40000, 3), text_bytes(8000, 5)});
    // The first stream has the x86 filter, the second has no check and other literal and position
    // settings, and the third splits the 168000 bytes into Blocks of 25000, so decoder state must
    // start afresh between Blocks.
    for (const char* args : {"--check=crc32 --x86 --lzma2=dict=8KiB",
                             "--check=none --lzma2=dict=4KiB,lc=0,lp=2,pb=0",
                             "--check=crc32 -T2 --block-size=25000 --x86 --lzma2=dict=8KiB"}) {
        bytes stream = xz_compress(data, args);
        decode_result r = decode_incrementally(stream, c.mode, c.dict_limit, c.in_per_call, c.out_per_call);
        EXPECT_EQ(r.result, XZ_RESULT_DONE) << args;
        EXPECT_EQ(r.in_pos, stream.size()) << args;
        EXPECT_TRUE(r.out == data) << args;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, XzIncremental, ::testing::ValuesIn(incremental_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The text is only 1000 bytes long, so the refusal rests on the 16 KiB the header declares, not on
// what the data would use.
TEST_F(XzStream, DictionaryAboveTheLimitIsRefused) {
    bytes stream = xz_compress(text_bytes(1000, 1), "--check=crc32 --lzma2=dict=16KiB");
    decode_result r = decode_incrementally(stream, XZ_MODE_FIXED_DICT, 8192, 100, 100);
    EXPECT_EQ(r.result, XZ_RESULT_MEMORY_LIMIT);
    r = decode_incrementally(stream, XZ_MODE_GROWING_DICT, 8192, 100, 100);
    EXPECT_EQ(r.result, XZ_RESULT_MEMORY_LIMIT);
}

TEST_F(XzStream, GrowingDictionaryThatDoesNotFitTheArenaIsNoMemory) {
    bytes stream = xz_compress(text_bytes(1000, 1), "--check=crc32 --lzma2=dict=64KiB");
    // The 1 MiB limit allows the 64 KiB dictionary, so the failure has to come from the allocation
    // and carry a different code from the test above.
    decode_result r = decode_incrementally(stream, XZ_MODE_GROWING_DICT, 1 << 20, 100, 100);
    EXPECT_EQ(r.result, XZ_RESULT_NO_MEMORY);
}

TEST_F(XzStream, CreationFailsCleanlyWhenTheArenaIsShort) {
    EXPECT_EQ(xz_decoder_create(XZ_MODE_FIXED_DICT, 1 << 20), nullptr);
    // A failed creation returns no decoder to destroy, so it must itself give back whatever it had
    // taken.
    EXPECT_EQ(arena.live, 0);
    EXPECT_EQ(xz_decoder_create(XZ_MODE_FIXED_DICT, 0x80000000u), nullptr);
    EXPECT_EQ(arena.live, 0);
}

TEST_F(XzStream, OneShotDecoderFitsIn32KiB) {
    // A zero cursor counts as an arena not yet used, so the measurement then begins at its start.
    u64 before = arena.cursor ? arena.cursor : arena.start;
    xz_decoder* d = xz_decoder_create(XZ_MODE_ONE_SHOT, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_LT(arena.cursor - before, 32u * 1024);
    xz_decoder_destroy(d);
}

TEST_F(XzStream, StallsOnlyOnTheSecondCallWithoutProgress) {
    bytes stream = xz_compress(text_bytes(3000, 1), "--check=crc32 --lzma2=dict=4KiB");
    xz_decoder* d = xz_decoder_create(XZ_MODE_GROWING_DICT, 1 << 14);
    ASSERT_NE(d, nullptr);
    u8 out[16];
    // Forty bytes of input but no output room: the first call can advance only through the input.
    xz_buffers b{stream.data(), 0, 40, out, 0, 0};
    EXPECT_EQ(xz_stream_decode(d, &b), XZ_RESULT_MORE);  // header read, no output room
    // From here on there is neither new input nor room. The first such call still returns MORE,
    // and the next one, with the same buffers, reports the stall.
    b.in_size = b.in_pos;
    EXPECT_EQ(xz_stream_decode(d, &b), XZ_RESULT_MORE);
    EXPECT_EQ(xz_stream_decode(d, &b), XZ_RESULT_NO_PROGRESS);
    xz_decoder_destroy(d);
}

}  // namespace
