/*
 * Assembles a .xz stream byte by byte, so that a test can break one rule and leave the rest
 * intact. write_container appends the Stream Header, the repeated Block, the Index and the Stream
 * Footer to one vector. The CRC32 of each header, of the Index and of the footer is taken over
 * bytes already written, so those must be final first. The deltas change what is declared, not the
 * data behind it.
 */
#include "tests/xz/xz_container_writer.h"

namespace {

void put_le32(bytes& out, u32 v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<u8>(v >> (8 * i)));
}

// Alignment counts from `from`, not from the start of the vector. Five bytes get three of fill,
// and an aligned length gets none.
void pad4(bytes& out, size_t from, u8 fill) {
    while ((out.size() - from) % 4)
        out.push_back(fill);
}

}  // namespace

u32 reference_crc32(const u8* data, size_t size) {
    u32 c = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        c ^= data[i];
        for (int b = 0; b < 8; ++b)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Seven bits per byte, lowest first, with the top bit set on each byte but the last: 300 becomes
// 0xAC 0x02. Zero still takes one byte.
bytes encode_multibyte(u64 value) {
    bytes out;
    while (value >= 0x80) {
        out.push_back(static_cast<u8>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<u8>(value));
    return out;
}

bytes write_container(const bytes& lzma2, const bytes& plain, const container_options& o) {
    bytes s = {0xFD, '7', 'z', 'X', 'Z', 0x00, o.stream_flags0, o.check_id};
    put_le32(s, reference_crc32(s.data() + 6, 2) ^ (o.header_crc_wrong ? 1 : 0));

    // Block Header
    bytes h = {0, static_cast<u8>((o.x86 ? 0x01 : 0x00) | o.block_flags_extra |
                                   (o.write_sizes ? 0xC0 : 0x00))};
    if (o.write_sizes) {
        bytes cs = o.compressed_size_field
                       ? *o.compressed_size_field
                       : encode_multibyte(static_cast<u64>(
                             static_cast<s64>(lzma2.size()) + o.compressed_size_delta));
        h.insert(h.end(), cs.begin(), cs.end());
        bytes us = encode_multibyte(
            static_cast<u64>(static_cast<s64>(plain.size()) + o.uncompressed_size_delta));
        h.insert(h.end(), us.begin(), us.end());
    }
    if (o.x86) {
        h.push_back(o.first_filter_id);
        h.push_back(o.first_filter_props_size);
    }
    h.push_back(o.lzma2_filter_id);
    h.push_back(o.lzma2_props_size);
    h.push_back(o.dict_byte);
    // Four bytes are counted for the CRC32 before rounding up. The five bytes of the default
    // fields give 12, stored as 12 / 4 - 1 = 2.
    size_t header_size = o.header_size_byte ? (static_cast<size_t>(*o.header_size_byte) + 1) * 4
                                            : (h.size() + 4 + 3) / 4 * 4;
    while (h.size() < header_size - 4)
        h.push_back(o.header_padding_byte);
    h.resize(header_size - 4);
    h[0] = static_cast<u8>(header_size / 4 - 1);
    put_le32(h, reference_crc32(h.data(), h.size()) ^ (o.block_header_crc_wrong ? 1 : 0));

    const size_t check_size = o.check_id == 1 ? 4 : 0;
    // h includes its CRC32 by now, while Block Padding is left out: 12 + 10 + 4 is 26 although the
    // Block takes 28 bytes.
    const u64 unpadded = h.size() + lzma2.size() + check_size;
    for (int block = 0; block < o.blocks; ++block) {
        s.insert(s.end(), h.begin(), h.end());
        size_t data_start = s.size();
        s.insert(s.end(), lzma2.begin(), lzma2.end());
        pad4(s, data_start, o.block_padding_byte);
        if (o.check_id == 1)
            put_le32(s, reference_crc32(plain.data(), plain.size()) ^ (o.check_wrong ? 1 : 0));
    }

    // Index
    size_t index_start = s.size();
    s.push_back(0x00);
    bytes count = encode_multibyte(static_cast<u64>(o.blocks + o.record_count_delta));
    s.insert(s.end(), count.begin(), count.end());
    for (int block = 0; block < o.blocks; ++block) {
        bytes u = encode_multibyte(static_cast<u64>(static_cast<s64>(unpadded) + o.unpadded_delta));
        bytes p = encode_multibyte(
            static_cast<u64>(static_cast<s64>(plain.size()) + o.uncompressed_delta));
        s.insert(s.end(), u.begin(), u.end());
        s.insert(s.end(), p.begin(), p.end());
    }
    pad4(s, index_start, o.index_padding_byte);
    // Measured before the CRC32 is appended, so index_size / 4 is already the stored form: 8
    // bytes, 12 with the CRC32, give 2.
    size_t index_size = s.size() - index_start;
    put_le32(s, reference_crc32(s.data() + index_start, index_size) ^ (o.index_crc_wrong ? 1 : 0));

    // Stream Footer
    size_t footer_start = s.size();
    // Holds the place of the CRC32, which covers the six bytes that follow and is filled in once
    // they exist.
    put_le32(s, 0);
    // Backward Size is the real Index size (with its CRC32) / 4 - 1.
    put_le32(s, static_cast<u32>(static_cast<s64>(index_size / 4) + o.backward_size_delta));
    s.push_back(o.footer_flags0);
    s.push_back(o.footer_check_id ? *o.footer_check_id : o.check_id);
    u32 crc = reference_crc32(s.data() + footer_start + 4, 6) ^ (o.footer_crc_wrong ? 1 : 0);
    for (int i = 0; i < 4; ++i)
        s[footer_start + static_cast<size_t>(i)] = static_cast<u8>(crc >> (8 * i));
    s.push_back(o.footer_magic_wrong ? 'Z' : 'Y');
    s.push_back('Z');
    return s;
}
