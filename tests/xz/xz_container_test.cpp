// Streams that break (or stretch) one rule of the container each, written by
// the test-side container writer around LZMA2 data from the `xz` command.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "boot/core/arena.h"
#include "lib/xz/xz.h"
#include "tests/xz/xz_container_writer.h"
#include "tests/xz/xz_test_support.h"

namespace {

// This gives 2 << 12 = 8192 bytes and must stay in step with the dict=8KiB options in data().
constexpr u8 DICT_8K = 2;  // (2 + 0) << (2 / 2 + 11)

// Both raw forms must come from the same plain bytes, because a case picks one of them and
// compares the output with plain.
struct fixture_data {
    bytes plain;
    bytes lzma2;      // raw LZMA2, dictionary 8 KiB
    bytes lzma2_x86;  // raw x86 + LZMA2 of the same data
};

// Index Indicator, Number of Records and one Record, before the padding.
size_t index_fields_size(const fixture_data& f) {
    // The 2 stands for the indicator and a one-byte record count. The record holds the unpadded
    // block size, here a 12-byte block header, the LZMA2 data and a 4-byte CRC32, then the
    // uncompressed size. This fits one block with default options.
    return 2 + encode_multibyte(12 + f.lzma2.size() + 4).size() +
           encode_multibyte(f.plain.size()).size();
}

// Built on first use and kept for the whole run, so the xz command is not started again for later
// cases.
const fixture_data& data() {
    static fixture_data d = [] {
        fixture_data f;
        // A length whose LZMA2 data needs Block Padding and whose Index
        // needs Index Padding, so that the padding rows break something.
        for (size_t n = 9001; n < 9100; ++n) {
            // The input is at least 12001 bytes, more than the 8192-byte dictionary, so decoding
            // goes past one dictionary length.
            f.plain = concat({code_bytes(n, 4), text_bytes(3000, 2)});
            f.lzma2 = run_xz("-c -z --format=raw --lzma2=dict=8KiB", f.plain);
            if (f.lzma2.size() % 4 != 0 && index_fields_size(f) % 4 != 0)
                break;
        }
        // Fails if no length in the range fitted. With a size divisible by 4 there would be no
        // padding byte to spoil, and the nonzero-padding rows would test a valid stream.
        EXPECT_NE(f.lzma2.size() % 4, 0u);
        EXPECT_NE(index_fields_size(f) % 4, 0u);
        // Made after the loop, when the plain data is final.
        f.lzma2_x86 = run_xz("-c -z --format=raw --x86 --lzma2=dict=8KiB", f.plain);
        return f;
    }();
    return d;
}

// mutate changes default options that already carry the 8 KiB dictionary byte. expected is the
// verdict of the one-shot decode and, where it is run, of the incremental one.
struct ContainerCase {
    const char* name;
    std::function<void(container_options&)> mutate;
    u32 expected;
    bool xz_accepts_too;  // the row is also checked against `xz -dc`
};

// Some rows need a second setting to reach their rule. A header size byte of 3 means (3 + 1) * 4 =
// 16 bytes, which makes room for padding to spoil; 255 means 1024 bytes. index_count_fewer uses
// two blocks so that the count drops from 2 to 1. header_crc_before_check_id has two faults: an
// unsupported check alone gives UNSUPPORTED, so CORRUPT shows that the CRC is tested first.
// Reserved bits are unsupported in the headers but corrupt in the footer, which has to agree with
// the stream header.
const ContainerCase container_cases[] = {
    {"plain", [](container_options&) {}, XZ_RESULT_DONE, true},
    {"check_none", [](container_options& o) { o.check_id = 0; }, XZ_RESULT_DONE, true},
    {"x86", [](container_options& o) { o.x86 = true; }, XZ_RESULT_DONE, true},
    {"sizes_in_header", [](container_options& o) { o.write_sizes = true; }, XZ_RESULT_DONE, true},
    {"header_size_255", [](container_options& o) { o.header_size_byte = 255; }, XZ_RESULT_DONE, true},
    {"three_blocks", [](container_options& o) { o.blocks = 3; }, XZ_RESULT_DONE, true},
    {"zero_blocks", [](container_options& o) { o.blocks = 0; }, XZ_RESULT_DONE, true},
    {"dictionary_byte_39", [](container_options& o) { o.dict_byte = 39; }, XZ_RESULT_DONE, false},
    {"dictionary_byte_40", [](container_options& o) { o.dict_byte = 40; }, XZ_RESULT_UNSUPPORTED, false},
    {"header_padding_nonzero", [](container_options& o) { o.header_padding_byte = 1; o.header_size_byte = 3; }, XZ_RESULT_UNSUPPORTED, false},
    {"stream_flags_reserved", [](container_options& o) { o.stream_flags0 = 1; }, XZ_RESULT_UNSUPPORTED, false},
    {"check_crc64_id", [](container_options& o) { o.check_id = 4; }, XZ_RESULT_UNSUPPORTED, false},
    {"check_id_16", [](container_options& o) { o.check_id = 16; }, XZ_RESULT_UNSUPPORTED, false},
    {"header_crc_before_check_id", [](container_options& o) { o.check_id = 4; o.header_crc_wrong = true; }, XZ_RESULT_CORRUPT, false},
    {"block_flags_reserved", [](container_options& o) { o.block_flags_extra = 0x02; }, XZ_RESULT_UNSUPPORTED, false},
    {"first_filter_03", [](container_options& o) { o.x86 = true; o.first_filter_id = 0x03; }, XZ_RESULT_UNSUPPORTED, false},
    {"first_filter_05", [](container_options& o) { o.x86 = true; o.first_filter_id = 0x05; }, XZ_RESULT_UNSUPPORTED, false},
    {"x86_with_properties", [](container_options& o) { o.x86 = true; o.first_filter_props_size = 4; }, XZ_RESULT_UNSUPPORTED, false},
    {"lzma2_id_wrong", [](container_options& o) { o.lzma2_filter_id = 0x22; }, XZ_RESULT_UNSUPPORTED, false},
    {"lzma2_props_size_2", [](container_options& o) { o.lzma2_props_size = 2; }, XZ_RESULT_UNSUPPORTED, false},
    {"size_not_minimal", [](container_options& o) { o.write_sizes = true; o.compressed_size_field = bytes{0x80, 0x00}; }, XZ_RESULT_CORRUPT, false},
    {"size_ten_bytes", [](container_options& o) { o.write_sizes = true; o.compressed_size_field = bytes{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}; o.header_size_byte = 6; }, XZ_RESULT_CORRUPT, false},
    {"compressed_size_small", [](container_options& o) { o.write_sizes = true; o.compressed_size_delta = -1; }, XZ_RESULT_CORRUPT, false},
    {"compressed_size_large", [](container_options& o) { o.write_sizes = true; o.compressed_size_delta = 1; }, XZ_RESULT_CORRUPT, false},
    {"uncompressed_size_small", [](container_options& o) { o.write_sizes = true; o.uncompressed_size_delta = -1; }, XZ_RESULT_CORRUPT, false},
    {"uncompressed_size_large", [](container_options& o) { o.write_sizes = true; o.uncompressed_size_delta = 1; }, XZ_RESULT_CORRUPT, false},
    {"block_header_crc", [](container_options& o) { o.block_header_crc_wrong = true; }, XZ_RESULT_CORRUPT, false},
    {"block_padding_nonzero", [](container_options& o) { o.block_padding_byte = 1; }, XZ_RESULT_CORRUPT, false},
    {"check_wrong", [](container_options& o) { o.check_wrong = true; }, XZ_RESULT_CORRUPT, false},
    {"index_count_more", [](container_options& o) { o.record_count_delta = 1; }, XZ_RESULT_CORRUPT, false},
    {"index_count_fewer", [](container_options& o) { o.blocks = 2; o.record_count_delta = -1; }, XZ_RESULT_CORRUPT, false},
    {"index_unpadded_wrong", [](container_options& o) { o.unpadded_delta = 1; }, XZ_RESULT_CORRUPT, false},
    {"index_uncompressed_wrong", [](container_options& o) { o.uncompressed_delta = -1; }, XZ_RESULT_CORRUPT, false},
    {"index_padding_nonzero", [](container_options& o) { o.index_padding_byte = 1; }, XZ_RESULT_CORRUPT, false},
    {"index_crc_wrong", [](container_options& o) { o.index_crc_wrong = true; }, XZ_RESULT_CORRUPT, false},
    {"backward_size_large", [](container_options& o) { o.backward_size_delta = 1; }, XZ_RESULT_CORRUPT, false},
    {"backward_size_small", [](container_options& o) { o.backward_size_delta = -1; }, XZ_RESULT_CORRUPT, false},
    {"footer_flags_reserved", [](container_options& o) { o.footer_flags0 = 1; }, XZ_RESULT_CORRUPT, false},
    {"footer_check_differs", [](container_options& o) { o.footer_check_id = 0; }, XZ_RESULT_CORRUPT, false},
    {"footer_crc_wrong", [](container_options& o) { o.footer_crc_wrong = true; }, XZ_RESULT_CORRUPT, false},
    {"footer_magic_wrong", [](container_options& o) { o.footer_magic_wrong = true; }, XZ_RESULT_CORRUPT, false},
};

// Makes a failing case print its name instead of the bytes of the struct.
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class XzContainer : public ::testing::TestWithParam<ContainerCase> {
protected:
    void SetUp() override { prepare_decoder_environment(); }
    // Holds for refused streams too: a decoder that stops early must still give its memory back.
    void TearDown() override { EXPECT_EQ(arena.live, 0); }
};

TEST_P(XzContainer, GivesTheResultOfTheBrokenRule) {
    const ContainerCase& c = GetParam();
    container_options o;
    o.dict_byte = DICT_8K;
    // Runs after the default dictionary byte is set, so that the dictionary rows can replace it.
    c.mutate(o);
    // Rows that alter the first filter also set x86, so they use the filtered data and only the
    // altered field is wrong.
    const bytes& raw = o.x86 ? data().lzma2_x86 : data().lzma2;
    bytes stream = write_container(raw, data().plain, o);
    // The blocks carry the same data, so the output is plain repeated: three copies for
    // three_blocks, nothing for zero_blocks.
    bytes expected_out;
    for (int i = 0; i < o.blocks; ++i)
        expected_out.insert(expected_out.end(), data().plain.begin(), data().plain.end());
    if (c.xz_accepts_too) {
        // Stops here if xz disagrees, since a verdict on a badly written stream would say nothing
        // about the decoder.
        ASSERT_TRUE(xz_decompress(stream) == expected_out) << "the writer made a bad stream";
    }

    // The 16 spare bytes let surplus output show up as a difference and keep the buffer from being
    // empty when there are no blocks.
    decode_result r = decode_one_shot(stream, expected_out.size() + 16);
    EXPECT_EQ(r.result, c.expected);
    if (c.expected == XZ_RESULT_DONE) {
        // The whole stream must be consumed, including the index and footer, not just the blocks.
        EXPECT_EQ(r.in_pos, stream.size());
        EXPECT_TRUE(r.out == expected_out);
    } else {
        // A failed one-shot decode puts both positions back to 0, even if blocks were decoded
        // before the fault, as with a bad footer.
        EXPECT_EQ(r.in_pos, 0u);
        EXPECT_EQ(r.out_pos, 0u);
    }

    // The same verdict when the stream arrives a byte at a time.
    if (o.dict_byte == DICT_8K || c.expected != XZ_RESULT_DONE) {
        // The limit of 1 << 14 = 16384 bytes holds the 8 KiB dictionary. The condition leaves out
        // dictionary_byte_39, whose 3 << 30 bytes exceed the limit although the one-shot decode
        // succeeds; byte 40 stays in, as it is refused either way.
        decode_result p = decode_incrementally(stream, XZ_MODE_GROWING_DICT, 1 << 14, 1, 7);
        EXPECT_EQ(p.result, c.expected);
        if (c.expected == XZ_RESULT_DONE) {
            // Output positions are not checked for failures here, because data handed out before
            // the fault cannot be taken back.
            EXPECT_TRUE(p.out == expected_out);
        }
    }
}

// Names the instances after their rows, so a failure or a test filter shows the rule and not an
// index.
INSTANTIATE_TEST_SUITE_P(Rules, XzContainer, ::testing::ValuesIn(container_cases),
                         [](const auto& info) { return std::string(info.param.name); });


}  // namespace
