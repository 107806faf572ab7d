// Fuzzes the kernel unpacker. With the first byte odd, the rest is taken as
// the unpacked kernel image (a fake ELF) and wrapped into a valid XZ stream
// of uncompressed LZMA2 chunks, so the ELF checks see arbitrary headers;
// otherwise the rest is the payload itself. Every run must end in an entry
// offset or a reported failure, never in a copy outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/core/arena.h"
#include "boot/core/unpack.h"
#include "lib/xz/xz.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

int reported;
void count_error(const char*) { ++reported; }

void put_le32(std::vector<u8>& s, u32 v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<u8>(v >> (8 * i)));
}

// One XZ stream (CRC32 check) holding `plain` in uncompressed LZMA2 chunks.
std::vector<u8> wrap_uncompressed(const u8* plain, size_t size) {
    std::vector<u8> s = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x01};
    put_le32(s, crc32_compute(s.data() + 6, 2, 0));
    const size_t block = s.size();
    std::vector<u8> header = {0x02, 0x00, 0x21, 0x01, 0x00, 0x00, 0x00, 0x00};
    s.insert(s.end(), header.begin(), header.end());
    put_le32(s, crc32_compute(s.data() + block, 8, 0));
    const size_t data = s.size();
    for (size_t done = 0; done < size;) {
        size_t n = size - done < 65536 ? size - done : 65536;
        s.push_back(done == 0 ? 0x01 : 0x02);
        s.push_back(static_cast<u8>((n - 1) >> 8));
        s.push_back(static_cast<u8>(n - 1));
        s.insert(s.end(), plain + done, plain + done + n);
        done += n;
    }
    s.push_back(0x00);
    const size_t compressed = s.size() - data;
    while ((s.size() - data) % 4)
        s.push_back(0);
    put_le32(s, crc32_compute(plain, size, 0));
    const size_t index = s.size();
    u64 unpadded = 12 + compressed + 4;
    s.push_back(0x00);
    s.push_back(0x01);
    for (u64 v : {unpadded, static_cast<u64>(size)}) {
        while (v >= 0x80) {
            s.push_back(static_cast<u8>(v | 0x80));
            v >>= 7;
        }
        s.push_back(static_cast<u8>(v));
    }
    while ((s.size() - index) % 4)
        s.push_back(0);
    const u32 index_size = static_cast<u32>(s.size() - index);
    put_le32(s, crc32_compute(s.data() + index, index_size, 0));
    const size_t footer = s.size();
    put_le32(s, 0);
    put_le32(s, index_size / 4);
    s.push_back(0x00);
    s.push_back(0x01);
    u32 crc = crc32_compute(s.data() + footer + 4, 6, 0);
    for (int i = 0; i < 4; ++i)
        s[footer + static_cast<size_t>(i)] = static_cast<u8>(crc >> (8 * i));
    s.push_back('Y');
    s.push_back('Z');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (arena.start == 0)
        arena_setup();
    crc32_build_table();
    if (size < 1 || size > (1 << 20))
        return 0;
    const bool fake_elf = data[0] & 1;
    ++data;
    --size;
    std::vector<u8> payload = fake_elf ? wrap_uncompressed(data, size)
                                       : std::vector<u8>(data, data + size);
    // One buffer for all runs: clearing 2 MiB per run would dominate the time.
    const u64 room = 0x200000;
    static std::vector<u8> out(room);
    kernel_unpack_request request{payload.data(), payload.size(), out.data(), fake_elf ? size : room,
                                  room};
    reported = 0;
    u64 entry = unpack_kernel(request, count_error);
    check(arena.live == 0);
    if (entry == UNPACK_FAILED)
        check(reported == 1);
    else
        check(reported == 0 && entry < room);
    return 0;
}
