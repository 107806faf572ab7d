// A test-side writer of the .xz container (published XZ file format) around
// raw LZMA2 data, with one knob per rule the decoder must enforce, for the
// streams that the `xz` command never makes.
#pragma once

#include <optional>
#include <vector>

#include "tests/xz/xz_test_support.h"

struct container_options {
    u8 stream_flags0 = 0;
    u8 check_id = 1;  // 0 None, 1 CRC32
    bool header_crc_wrong = false;
    // Block Header
    std::optional<u8> header_size_byte;  // default: the smallest that fits
    u8 block_flags_extra = 0;            // ORed into Block Flags
    bool write_sizes = false;            // Compressed and Uncompressed Size fields
    s64 compressed_size_delta = 0;
    s64 uncompressed_size_delta = 0;
    std::optional<bytes> compressed_size_field;  // raw multibyte integer bytes
    bool x86 = false;
    u8 first_filter_id = 0x04;
    u8 first_filter_props_size = 0x00;
    u8 lzma2_filter_id = 0x21;
    u8 lzma2_props_size = 0x01;
    u8 dict_byte = 0;
    u8 header_padding_byte = 0;
    bool block_header_crc_wrong = false;
    // Block body
    u8 block_padding_byte = 0;
    bool check_wrong = false;
    // Index
    s64 record_count_delta = 0;
    s64 unpadded_delta = 0;
    s64 uncompressed_delta = 0;
    u8 index_padding_byte = 0;
    bool index_crc_wrong = false;
    // Stream Footer
    s64 backward_size_delta = 0;
    u8 footer_flags0 = 0;
    std::optional<u8> footer_check_id;
    bool footer_crc_wrong = false;
    bool footer_magic_wrong = false;
    int blocks = 1;  // the same Block repeated
};

// CRC-32 computed bit by bit, independent of the decoder's tables.
u32 reference_crc32(const u8* data, size_t size);
bytes encode_multibyte(u64 value);
// Wraps raw LZMA2 data whose decoded form is `plain` into a stream.
bytes write_container(const bytes& lzma2, const bytes& plain, const container_options& o);
