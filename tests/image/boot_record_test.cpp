// The boot-record scrub against the published keep-list, checked byte by byte.
#include "boot/core/boot_record.h"
#include "boot/core/pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The ranges a scrubbed record keeps (record offsets, lengths), written out
// from the record format rather than read from the table under test.
struct KeptRange { u32 offset; u32 length; };
constexpr KeptRange kept_ranges[] = {
    {0x000, 64}, {0x040, 20}, {0x058, 8}, {0x060, 16}, {0x080, 64},
    {0x13c, 4}, {0x1c0, 32}, {0x1e0, 4}, {0x1e4, 4}, {0x1e8, 3}, {0x1ec, 1},
    {0x1f1, 123}, {0x290, 64}, {0x2d0, 2560}, {0xd00, 492},
};

bool kept(u32 offset)
{
    for (const KeptRange& r : kept_ranges) {
        if (offset >= r.offset && offset < r.offset + r.length) return true;
    }
    return false;
}

std::vector<u8> filled_record(u8 fill, u8 stale)
{
    std::vector<u8> bytes(sizeof(boot_record), fill);
    bytes[STALE_MARKER_OFFSET] = stale;
    return bytes;
}

boot_record* as_record(std::vector<u8>& bytes) { return reinterpret_cast<boot_record*>(bytes.data()); }

TEST(BootRecordScrub, KeepsExactlyThePreservedRanges)
{
    std::vector<u8> bytes = filled_record(0xaa, 0xff);
    scrub_boot_record(as_record(bytes));
    for (u32 i = 0; i < BOOT_RECORD_SIZE; ++i) {
        ASSERT_EQ(bytes[i], kept(i) ? 0xaa : 0x00) << "record offset 0x" << std::hex << i;
    }
    // The fields the scrub must clear by name.
    const boot_record* r = as_record(bytes);
    EXPECT_EQ(r->stale_marker, 0);
    EXPECT_EQ(r->rsdp_address, 0u);
    EXPECT_EQ(r->cmdline_high, 0u);
    EXPECT_EQ(r->initrd_base_high, 0u);
    EXPECT_EQ(r->initrd_size_high, 0u);
    EXPECT_EQ(r->keyboard_status, 0);
    EXPECT_EQ(r->edid_block[0], 0);
    EXPECT_EQ(r->header.payload_start, 0xaaaaaaaau);
}

TEST(BootRecordScrub, SecondScrubChangesNothing)
{
    std::vector<u8> bytes = filled_record(0xaa, 0x01);
    scrub_boot_record(as_record(bytes));
    std::vector<u8> once = bytes;
    scrub_boot_record(as_record(bytes));
    EXPECT_EQ(bytes, once);
}

TEST(BootRecordScrub, RecordNotMarkedStaleIsLeftUntouched)
{
    std::vector<u8> bytes = filled_record(0xaa, 0x00);
    const std::vector<u8> before = bytes;
    scrub_boot_record(as_record(bytes));
    EXPECT_EQ(bytes, before);
}

TEST(BootRecordScrub, KeepListMatchesTheRecordFormat)
{
    // Order and contents of the table matter to callers that walk it.
    constexpr boot_field_range expected[PRESERVED_BOOT_FIELD_COUNT] = {
        {0x000, 64}, {0x040, 20}, {0x058, 8}, {0x060, 16}, {0x080, 16},
        {0x090, 16}, {0x0a0, 16}, {0x0b0, 16}, {0x1c0, 32}, {0x1e0, 4},
        {0x1e4, 4}, {0x1e8, 1}, {0x1e9, 1}, {0x1ea, 1}, {0x290, 64},
        {0x1ec, 1}, {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
    };
    for (u32 i = 0; i < PRESERVED_BOOT_FIELD_COUNT; ++i) {
        EXPECT_EQ(preserved_boot_fields[i].offset, expected[i].offset) << i;
        EXPECT_EQ(preserved_boot_fields[i].length, expected[i].length) << i;
    }
}

TEST(BootRecordScrub, LoaderHeaderCopyIsOneKeptRange)
{
    // The header copy from 0x1f1 is kept whole, and the bytes either side of
    // it (0x1f0 and 0x26c) are not.
    std::vector<u8> bytes = filled_record(0x5c, 0xff);
    scrub_boot_record(as_record(bytes));
    EXPECT_EQ(bytes[LOADER_HEADER_OFFSET - 1], 0);
    EXPECT_EQ(bytes[LOADER_HEADER_OFFSET + LOADER_HEADER_SIZE], 0);
    for (u32 i = 0; i < LOADER_HEADER_SIZE; ++i) {
        EXPECT_EQ(bytes[LOADER_HEADER_OFFSET + i], 0x5c);
    }
}

TEST(BootRecordLayout, SetupNodeDataFollowsItsHeader)
{
    alignas(8) u8 storage[32] = {};
    setup_node* node = reinterpret_cast<setup_node*>(storage);
    EXPECT_EQ(node->data(), storage + 16);
}

}  // namespace
