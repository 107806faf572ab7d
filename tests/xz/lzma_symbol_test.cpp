// Symbol-level and chunk-level cases: LZMA data range-coded by the test-side
// encoder (its valid streams are checked against `xz -dc` too), LZMA2 chunk
// sequences built by hand or cut from `xz --format=raw`, and the x86
// filter's conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "boot/core/arena.h"
#include "lib/xz/branch_filter.h"
#include "lib/xz/lzma2_decoder.h"
#include "lib/xz/xz.h"
#include "tests/xz/lzma_test_encoder.h"
#include "tests/xz/xz_container_writer.h"
#include "tests/xz/xz_test_support.h"

namespace {

// LZMA2 packs the dictionary size into one byte b as (2 | (b & 1)) << (b / 2 + 11). So 0 gives 2
// << 11 = 4096, 2 gives 2 << 12 = 8192 and 8 gives 2 << 15 = 65536.
constexpr u8 DICT_4K = 0;
constexpr u8 DICT_8K = 2;
constexpr u8 DICT_64K = 8;

class Symbols : public ::testing::Test {
protected:
    void SetUp() override { prepare_decoder_environment(); }
    // The arena must hold nothing once a test ends, so each decoder a test creates has to be
    // destroyed before the test returns.
    void TearDown() override { EXPECT_EQ(arena.live, 0); }
};

struct SymbolCase {
    const char* name;
    // Runs once for each literal-coder setting, on a fresh encoder each time, so it must not keep
    // state between runs.
    std::function<void(lzma_test_encoder&)> symbols;
    u32 expected;
    u8 dict_byte = DICT_8K;
};

void PrintTo(const SymbolCase& c, std::ostream* os) { *os << c.name; }

// Stops at the terminating NUL, so the text itself cannot contain a zero byte.
void literals(lzma_test_encoder& e, const char* text) {
    while (*text)
        e.literal(static_cast<u8>(*text++));
}

// Distances here count from 1, the last byte written. After "abcdefgh" a distance of 8 is the
// first byte and valid, while 9 points before the history and must be refused.
const SymbolCase symbol_cases[] = {
    {"first_literal_after_reset", [](lzma_test_encoder& e) { e.literal(0xA5); }, XZ_RESULT_DONE},
    {"rep0_zero_repeats_last_byte", [](lzma_test_encoder& e) { e.literal('x'); e.match(1, 10); }, XZ_RESULT_DONE},
    {"distance_reaches_first_byte", [](lzma_test_encoder& e) { literals(e, "abcdefgh"); e.match(8, 4); }, XZ_RESULT_DONE},
    {"distance_one_before_history", [](lzma_test_encoder& e) { literals(e, "abcdefgh"); e.match(9, 4); }, XZ_RESULT_CORRUPT},
    {"match_before_any_byte", [](lzma_test_encoder& e) { e.match(1, 2); }, XZ_RESULT_CORRUPT},
    {"short_rep_before_any_byte", [](lzma_test_encoder& e) { e.short_rep(); }, XZ_RESULT_CORRUPT},
    {"length_273", [](lzma_test_encoder& e) { literals(e, "0123456789"); e.match(10, 273); e.literal('!'); }, XZ_RESULT_DONE},
    {"short_periods", [](lzma_test_encoder& e) {
         literals(e, "abcdefg");
         // Each match is longer than its distance, so it reads bytes it has just written itself:
         // distance 2 with length 42, up to distance 7 with length 47. The two matches after the
         // loop overlap in the same way.
         for (u32 d = 2; d <= 7; ++d) e.match(d, 40 + d);
         e.match(9, 30);
         e.match(16, 17);
     }, XZ_RESULT_DONE},
    {"repeats_and_matched_literals", [](lzma_test_encoder& e) {
         literals(e, "the kernel and the kernel stub");
         e.match(14, 6);
         // Comes right after a match, so it is coded against the byte at the latest distance
         // instead of with the plain literal tree.
         e.literal('x');
         e.short_rep();
         e.match(20, 3);
         e.rep_match(1, 5);
         e.rep_match(2, 4);
         e.rep_match(3, 2);
         e.rep_match(0, 7);
         // The repeats leave the state at 11, so 'q' is coded against a match byte. It lowers the
         // state to 5, which makes 'r' a plain literal.
         e.literal('q');
         e.literal('r');
     }, XZ_RESULT_DONE},
    {"direct_bits_distance", [](lzma_test_encoder& e) {
         // Distances of 128 and below have no direct bits, so a longer history is needed. Distance
         // 2999 is stored as 2998: slot 22, base 2048, remainder 950, sent as 59 in six direct
         // bits and 6 in the four align bits.
         for (int i = 0; i < 3000; ++i) e.literal(static_cast<u8>(i * 37 + i / 7));
         e.match(2999, 20);
         e.match(1500, 3);
     }, XZ_RESULT_DONE},
    {"distance_all_ones", [](lzma_test_encoder& e) { literals(e, "abc"); e.match(0x100000000ull, 5); }, XZ_RESULT_CORRUPT},
    {"distance_at_dictionary_size", [](lzma_test_encoder& e) {
         // With 5000 bytes written, the history is longer than the 4096-byte dictionary, so the
         // dictionary size is what limits the distance.
         for (int i = 0; i < 5000; ++i) e.literal(static_cast<u8>(i * 13));
         e.match(4096, 8);
     }, XZ_RESULT_DONE, DICT_4K},
    {"distance_beyond_dictionary_size", [](lzma_test_encoder& e) {
         // Byte 4097 back does exist in the output, but it lies outside the declared dictionary,
         // so the match must still fail.
         for (int i = 0; i < 5000; ++i) e.literal(static_cast<u8>(i * 13));
         e.match(4097, 8);
     }, XZ_RESULT_CORRUPT, DICT_4K},
};

class LzmaSymbols : public Symbols, public ::testing::WithParamInterface<SymbolCase> {};

TEST_P(LzmaSymbols, DecodeOrFail) {
    const SymbolCase& c = GetParam();
    for (u32 lc : {0u, 3u}) {
        // The arguments are lc, lp, pb. The two runs use 0, 2, 0 and 3, 0, 2, so literal contexts
        // are picked once by position and once by the previous byte, with both values of lc + lp
        // within the LZMA2 limit of 4.
        lzma_test_encoder e(lc, lc == 0 ? 2 : 0, lc == 0 ? 0 : 2);
        c.symbols(e);
        container_options o;
        o.dict_byte = c.dict_byte;
        bytes stream = write_container(e.finish_lzma2(), e.plain(), o);
        // Valid streams go through xz first, so a mistake in the encoder shows up under its own
        // message and not as a decoder failure. Corrupt ones are left out because their plain
        // bytes contain made-up zeros.
        if (c.expected == XZ_RESULT_DONE) {
            ASSERT_TRUE(xz_decompress(stream) == e.plain()) << "the test encoder disagrees with xz";
        }
        // The output room is exactly the plain size, so a write past the expected end has no slack
        // to land in.
        decode_result r = decode_one_shot(stream, e.plain().size());
        EXPECT_EQ(r.result, c.expected);
        if (c.expected == XZ_RESULT_DONE) {
            EXPECT_TRUE(r.out == e.plain());
            // Cut matches continue across calls with a few bytes of room each.
            decode_result p = decode_incrementally(stream, XZ_MODE_FIXED_DICT, 8192, 3, 5);
            EXPECT_EQ(p.result, XZ_RESULT_DONE);
            EXPECT_TRUE(p.out == e.plain());
        }
    }
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lzma, LzmaSymbols, ::testing::ValuesIn(symbol_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Matches of every length below 18, with short and long distances, that
// end 0 to 8 bytes before the end of the output, which is also the end of
// the output buffer: a copy that writes whole words must not run past it.
TEST_F(Symbols, MatchesNearTheEndOfTheOutputStayInsideIt) {
    container_options o;
    o.dict_byte = DICT_8K;
    // The values sit around the 8 and 16 byte copy widths. The largest, 23, equals the number of
    // literals written first, so that match starts at the very first byte.
    for (u64 distance : {1, 2, 3, 5, 7, 8, 9, 16, 23}) {
        for (u32 length = 2; length < 18; ++length) {
            for (int after = 0; after <= 8; ++after) {
                lzma_test_encoder e;
                literals(e, "abcdefghijklmnopqrstuvw");
                e.match(distance, length);
                for (int i = 0; i < after; ++i)
                    e.literal(static_cast<u8>('0' + i));
                bytes stream = write_container(e.finish_lzma2(), e.plain(), o);
                decode_result r = decode_one_shot(stream, e.plain().size());
                // An assertion that stops at the first bad combination, since the loops make 9 *
                // 16 * 9 = 1296 of them.
                ASSERT_EQ(r.result, XZ_RESULT_DONE) << distance << " " << length << " " << after;
                ASSERT_TRUE(r.out == e.plain()) << distance << " " << length << " " << after;
            }
        }
    }
}

TEST_F(Symbols, ChunkWithBytesLeftOverOrWrongSizeIsCorrupt) {
    lzma_test_encoder e;
    literals(e, "left over bytes");
    e.match(6, 9);
    bytes good = e.finish_lzma2();
    container_options o;
    o.dict_byte = DICT_8K;
    // Baseline: the untouched chunk decodes, so the failures below come from the single change
    // made to each copy. The room of 100 is well above the 24 bytes produced and cannot be the
    // cause.
    ASSERT_EQ(decode_one_shot(write_container(good, e.plain(), o), 100).result, XZ_RESULT_DONE);

    // One more compressed byte than the symbols use.
    bytes extra = good;
    // Bytes 3 and 4 of the chunk hold the compressed size minus one, high byte first. The chunk is
    // short enough that adding one to the low byte does not carry.
    extra[4] += 1;
    // Goes in front of the final 0x00, which is the end marker and not part of the compressed
    // data.
    extra.insert(extra.end() - 1, 0x00);
    EXPECT_EQ(decode_one_shot(write_container(extra, e.plain(), o), 100).result, XZ_RESULT_CORRUPT);

    // The last compressed byte changed: the range decoder does not end at 0.
    bytes flipped = good;
    // The last byte is the end marker, so the last compressed byte is the one before it.
    flipped[flipped.size() - 2] ^= 0x01;
    EXPECT_EQ(decode_one_shot(write_container(flipped, e.plain(), o), 100).result, XZ_RESULT_CORRUPT);

    // The chunk claims more bytes than its symbols make.
    lzma_test_encoder f;
    literals(f, "abc");
    // The header claims 4 bytes while the symbols make 3.
    bytes longer = f.finish_lzma2(1);
    EXPECT_EQ(decode_one_shot(write_container(longer, f.plain(), o), 100).result, XZ_RESULT_CORRUPT);
}

// Modes 1 and 2: once a call returns anything but 0, the Stream is over for
// the decoder. Further calls without a reset return the same result and
// neither read nor write, whatever state the failure left behind (a match
// distance beyond the history, a half-parsed Block Header, the bytes after
// the Stream Footer); after a reset the decoder takes a new Stream.
TEST_F(Symbols, AResultEndsTheStreamUntilReset) {
    container_options o;
    o.dict_byte = DICT_8K;
    lzma_test_encoder far;
    literals(far, "abc");
    far.match(0x100000000ull, 5);
    // These literals leave plenty of input behind the bad match, so a decoder that kept going
    // after the failure would have something to consume.
    for (int i = 0; i < 200; ++i)
        far.literal(static_cast<u8>('a' + i % 7));
    const bytes plain = text_bytes(6000, 12);
    const bytes raw = run_xz("-c -z --format=raw --lzma2=dict=8KiB", plain);
    container_options dict_40 = o;
    dict_40.dict_byte = 40;
    container_options dict_64k = o;
    // 64 KiB is above the 8192-byte limit given to the decoders below, so this stream must be
    // refused for memory although its data is valid.
    dict_64k.dict_byte = DICT_64K;
    const bytes good = write_container(raw, plain, o);
    // Three failures of different kinds and one success. The success has 64 extra bytes after the
    // stream, which later calls must leave unread.
    struct {
        const char* name;
        bytes stream;
        u32 expected;
    } cases[] = {
        {"distance_beyond_history", write_container(far.finish_lzma2(), far.plain(), o),
         XZ_RESULT_CORRUPT},
        {"dictionary_byte_40", write_container(raw, plain, dict_40), XZ_RESULT_UNSUPPORTED},
        {"dictionary_above_limit", write_container(raw, plain, dict_64k), XZ_RESULT_MEMORY_LIMIT},
        {"done_with_trailer", concat({good, bytes(64, 0x5A)}), XZ_RESULT_DONE},
    };
    for (u32 mode : {XZ_MODE_FIXED_DICT, XZ_MODE_GROWING_DICT}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mode == XZ_MODE_FIXED_DICT ? " fixed" : " growing"));
            xz_decoder* d = xz_decoder_create(mode, 8192);
            ASSERT_NE(d, nullptr);
            bytes out(7);
            // Also checked with tiny buffers: 3 new input bytes and 7 bytes of output room per
            // call, so the result is reached after many resumed calls.
            xz_buffers b{c.stream.data(), 0, 0, out.data(), 0, 0};
            u32 r;
            do {
                // in_size is an end position in the whole stream, not a count, so it moves to
                // three bytes past in_pos and is capped at the stream's end.
                b.in_size = std::min<u64>(c.stream.size(), b.in_pos + 3);
                // The output of this loop is thrown away, so the same seven bytes are offered
                // again on each call.
                b.out_pos = 0;
                b.out_size = out.size();
                r = xz_stream_decode(d, &b);
            } while (r == XZ_RESULT_MORE);
            EXPECT_EQ(r, c.expected);
            for (int again = 0; again < 3; ++again) {
                const u64 in_before = b.in_pos;
                // Offers all remaining input and an empty output buffer, so unchanged positions
                // show that the decoder stopped by itself and not for want of data or room.
                b.in_size = c.stream.size();
                b.out_pos = 0;
                EXPECT_EQ(xz_stream_decode(d, &b), c.expected);
                EXPECT_EQ(b.in_pos, in_before);
                EXPECT_EQ(b.out_pos, 0u);
            }
            // The same decoder object is reused after each kind of ending, and must decode a
            // complete good stream in a single call.
            xz_decoder_reset_state(d);
            bytes all(plain.size());
            xz_buffers g{good.data(), 0, good.size(), all.data(), 0, all.size()};
            EXPECT_EQ(xz_stream_decode(d, &g), XZ_RESULT_DONE);
            EXPECT_TRUE(all == plain);
            // Needed for the arena check in TearDown. The assertion above can only return early
            // when there is no decoder to free.
            xz_decoder_destroy(d);
        }
    }
}

// Runs raw LZMA2 data through the chunk decoder in one-shot mode.
decode_result decode_raw_lzma2(const bytes& raw, u8 dict_byte, u64 room) {
    decode_result r{};
    lzma2_state* s = lzma2_decoder_create(XZ_MODE_ONE_SHOT, 0);
    // Stays a non-fatal check because the fatal gtest assertions cannot be used in a function that
    // returns a value.
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(lzma2_set_dictionary(s, dict_byte), 0u);
    r.out.assign(room, 0);
    xz_buffers b{raw.data(), 0, raw.size(), r.out.data(), 0, room};
    r.result = lzma2_decode_chunks(s, &b);
    lzma2_decoder_destroy(s);
    r.in_pos = b.in_pos;
    // Trims the zero-filled room to what was actually written, so callers can compare the whole
    // vector.
    r.out.resize(b.out_pos);
    return r;
}

struct ChunkCase {
    const char* name;
    bytes raw;
    u32 expected;
    // Null means that only the result code is checked, as output is unspecified for the corrupt
    // cases.
    const char* output;
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

// Size fields are big-endian and hold the size minus one, so 0x00, 0x02 announces three bytes.
// Property bytes are (pb * 5 + lp) * 9 + lc: the largest valid one is (4 * 5 + 4) * 9 + 8 = 224,
// which makes 225 invalid, and 37 means lc 1 with lp 4, whose sum exceeds 4. A compressed size of
// 4 cannot even hold the five bytes that start the range decoder.
const ChunkCase chunk_cases[] = {
    {"end_marker_alone", {0x00}, XZ_RESULT_DONE, ""},
    {"uncompressed_with_reset", {0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00}, XZ_RESULT_DONE, "abc"},
    {"uncompressed_twice", {0x01, 0x00, 0x00, 'a', 0x02, 0x00, 0x01, 'b', 'c', 0x00}, XZ_RESULT_DONE, "abc"},
    {"first_chunk_without_reset", {0x02, 0x00, 0x00, 'a', 0x00}, XZ_RESULT_CORRUPT, nullptr},
    {"first_chunk_lzma_without_reset", {0x80, 0x00, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0x00}, XZ_RESULT_CORRUPT, nullptr},
    {"lzma_needs_properties", {0x01, 0x00, 0x00, 'a', 0x80, 0x00, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0x00}, XZ_RESULT_CORRUPT, nullptr},
    {"state_reset_needs_properties", {0x01, 0x00, 0x00, 'a', 0xA0, 0x00, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0x00}, XZ_RESULT_CORRUPT, nullptr},
    {"invalid_control_03", {0x01, 0x00, 0x00, 'a', 0x03}, XZ_RESULT_CORRUPT, nullptr},
    {"invalid_control_7f", {0x01, 0x00, 0x00, 'a', 0x7F}, XZ_RESULT_CORRUPT, nullptr},
    {"compressed_size_4", {0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D, 0, 0, 0, 0, 0x00}, XZ_RESULT_CORRUPT, nullptr},
    {"properties_225", {0xE0, 0x00, 0x00, 0x00, 0x05, 225, 0, 0, 0, 0, 0, 0x00}, XZ_RESULT_CORRUPT, nullptr},
    {"properties_lc1_lp4", {0xE0, 0x00, 0x00, 0x00, 0x05, 37, 0, 0, 0, 0, 0, 0x00}, XZ_RESULT_CORRUPT, nullptr},
};

class Lzma2Chunks : public Symbols, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(Lzma2Chunks, ParseLikeTheFormatSays) {
    const ChunkCase& c = GetParam();
    decode_result r = decode_raw_lzma2(c.raw, DICT_4K, 64);
    EXPECT_EQ(r.result, c.expected);
    if (c.output) {
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.output);
    }
}

INSTANTIATE_TEST_SUITE_P(Raw, Lzma2Chunks, ::testing::ValuesIn(chunk_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Control bytes of raw LZMA2 data, walked by the published chunk layout.
std::set<u8> chunk_kinds(const bytes& raw) {
    // The walk reads header bytes without checking for a cut, so raw must consist of whole chunks,
    // as xz writes them.
    std::set<u8> kinds;
    for (size_t i = 0; i < raw.size();) {
        u8 c = raw[i];
        if (c == 0x00)
            break;
        if (c < 0x80) {
            kinds.insert(c);
            // Three header bytes plus the data: 0x01, 0x00, 0x02 advances by 3 + 3 = 6.
            i += 3 + ((static_cast<size_t>(raw[i + 1]) << 8 | raw[i + 2]) + 1);
        } else {
            // The low five bits of an LZMA control byte are the top bits of the uncompressed size,
            // so only the upper three tell the kind.
            kinds.insert(c & 0xE0);
            // The header has five bytes, and a sixth for the properties when the control byte is
            // 0xC0 or above. The compressed size in bytes 3 and 4 gives the distance to the next
            // chunk.
            i += 5 + (c >= 0xC0 ? 1 : 0) + ((static_cast<size_t>(raw[i + 3]) << 8 | raw[i + 4]) + 1);
        }
    }
    return kinds;
}

TEST_F(Symbols, RawLzma2FromXzCoversEveryChunkKind) {
    bytes text = text_bytes(150000, 3);
    bytes noise = random_bytes(150000, 4);
    bytes code = code_bytes(400000, 5);
    // The order of the parts decides the kinds. Noise first makes an uncompressed chunk reset the
    // dictionary, so the first LZMA chunk needs only new properties (0xC0); text first gives 0xE0.
    struct {
        bytes data;
        std::set<u8> kinds;
    } cases[] = {
        {concat({noise, text, noise, code}), {0x01, 0x02, 0xC0, 0xA0, 0x80}},
        {concat({text, noise, code, bytes(70000, 0)}), {0xE0, 0x02, 0xA0, 0x80}},
    };
    for (auto& c : cases) {
        bytes raw = run_xz("-c -z --format=raw --lzma2=dict=64KiB", c.data);
        std::set<u8> kinds = chunk_kinds(raw);
        // Only the listed kinds are required, so other kinds in xz's output do not fail the test.
        for (u8 k : c.kinds)
            EXPECT_TRUE(kinds.count(k)) << "no chunk of kind " << std::hex << int(k);
        decode_result r = decode_raw_lzma2(raw, DICT_64K, c.data.size());
        EXPECT_EQ(r.result, XZ_RESULT_DONE);
        // The end marker has to be consumed too, not just the last chunk's data.
        EXPECT_EQ(r.in_pos, raw.size());
        EXPECT_TRUE(r.out == c.data);
    }
}

TEST_F(Symbols, PropertiesWithoutDictionaryResetKeepTheHistory) {
    bytes data = text_bytes(3000, 9);
    bytes raw = run_xz("-c -z --format=raw --lzma2=dict=64KiB", data);
    // The rewrite below only makes sense if xz opened with a full reset.
    ASSERT_EQ(raw[0] & 0xE0, 0xE0);
    // Four bytes keep the position states aligned; the last one, below
    // 0x20, keeps the first literal's coder (lc 3) that of a fresh start.
    const bytes prefix = {'a', 'b', 'c', 0x01};
    // An uncompressed chunk of four bytes that performs the dictionary reset in place of the LZMA
    // chunk behind it.
    bytes joined = {0x01, 0x00, 0x03};
    joined.insert(joined.end(), prefix.begin(), prefix.end());
    const size_t control = joined.size();
    joined.insert(joined.end(), raw.begin(), raw.end());
    // Keeps the five size bits and changes only the kind, so the chunk still sets properties and
    // resets the state but no longer the dictionary.
    joined[control] = static_cast<u8>((joined[control] & 0x1F) | 0xC0);  // 0xE0 -> 0xC0
    decode_result r = decode_raw_lzma2(joined, DICT_64K, data.size() + prefix.size());
    EXPECT_EQ(r.result, XZ_RESULT_DONE);
    EXPECT_TRUE(r.out == concat({prefix, data}));
}

struct FilterCase {
    const char* name;
    bytes in;
    bytes out;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// The default fill 0x90 is neither E8 nor E9, so bytes around the part do not start a conversion.
// The part must fit: at plus its length may not exceed size.
bytes with_at(size_t size, size_t at, bytes part, u8 fill = 0x90) {
    bytes b(size, fill);
    std::copy(part.begin(), part.end(), b.begin() + static_cast<long>(at));
    return b;
}

// Decoding subtracts the address after the five-byte instruction from the operand. At offset 100
// this is 0x2710 - 105 = 0x26A7, and at offset 0 it is 0 - 5 = 0xFFFFFFFB. An operand whose top
// byte is neither 00 nor FF, such as 0x12, stays as it is, and so does an opcode with fewer than
// four bytes after it.
const FilterCase filter_cases[] = {
    {"call_zero_at_start", {0xE8, 0, 0, 0, 0}, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}},
    {"four_bytes_unchanged", {0xE8, 0, 0, 0}, {0xE8, 0, 0, 0}},
    {"call_at_100", with_at(110, 100, {0xE8, 0x10, 0x27, 0x00, 0x00}),
     with_at(110, 100, {0xE8, 0xA7, 0x26, 0x00, 0x00})},
    {"jump_at_100", with_at(110, 100, {0xE9, 0x10, 0x27, 0x00, 0x00}),
     with_at(110, 100, {0xE9, 0xA7, 0x26, 0x00, 0x00})},
    {"operand_not_near", with_at(20, 3, {0xE8, 0x10, 0x27, 0x00, 0x12}),
     with_at(20, 3, {0xE8, 0x10, 0x27, 0x00, 0x12})},
    {"in_last_four_bytes", with_at(20, 16, {0xE8, 0x10, 0x27, 0x00}),
     with_at(20, 16, {0xE8, 0x10, 0x27, 0x00})},
};

class X86Filter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(X86Filter, ConvertsOneBlock) {
    const FilterCase& c = GetParam();
    // Zeroed state, so the block is converted as if it began at stream offset 0, which the
    // expected operands rely on.
    branch_filter_state f{};
    ASSERT_EQ(branch_filter_select(&f, 0x04), 0u);
    bytes b = c.in;
    x86_branch_unfilter(&f, b.data(), b.size());
    EXPECT_TRUE(b == c.out);
}

INSTANTIATE_TEST_SUITE_P(Filter, X86Filter, ::testing::ValuesIn(filter_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(X86FilterSelect, OnlyX86IsKnown) {
    branch_filter_state f{};
    for (u8 id : {0x00, 0x03, 0x05, 0x06, 0x21})
        EXPECT_EQ(branch_filter_select(&f, id), XZ_RESULT_UNSUPPORTED) << int(id);
    // Uses the state that was just refused five times, so a refusal must not prevent a later valid
    // choice.
    EXPECT_EQ(branch_filter_select(&f, 0x04), 0u);
}

TEST_F(Symbols, DenseBranchOpcodesMatchTheXzCommand) {
    // Many E8/E9 bytes close together, operands often 00 or FF: every mask
    // path of the conversion, checked against xz's own filter.
    bytes data = random_bytes(60000, 21);
    for (size_t i = 0; i < data.size(); ++i) {
        // Takes bits 24 to 31 of the product as a repeatable scatter value. Of its 256 values, 70
        // place an opcode, 70 place 00 or FF, and the other 116 keep the random byte.
        u8 r = static_cast<u8>(i * 2654435761u >> 24);
        if (r < 70)
            data[i] = r & 1 ? 0xE8 : 0xE9;
        else if (r < 140)
            data[i] = r & 1 ? 0x00 : 0xFF;
    }
    bytes stream = xz_compress(data, "--check=crc32 --x86 --lzma2=dict=8KiB");
    decode_result one = decode_one_shot(stream, data.size());
    EXPECT_EQ(one.result, XZ_RESULT_DONE);
    EXPECT_TRUE(one.out == data);
    // A branch instruction takes five bytes, so with 1 or 3 bytes of room it is spread over
    // several calls. The sizes 15 to 17 move the call boundary across instructions in different
    // ways.
    for (size_t out_per_call : {size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{17}}) {
        decode_result p = decode_incrementally(stream, XZ_MODE_FIXED_DICT, 8192, 5, out_per_call);
        EXPECT_EQ(p.result, XZ_RESULT_DONE) << out_per_call;
        EXPECT_TRUE(p.out == data) << out_per_call;
    }
}

}  // namespace
