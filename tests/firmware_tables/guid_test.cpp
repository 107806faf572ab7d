// GUID text to memory form. Expected bytes come from Python's
// uuid.UUID(text).bytes_le, the little-endian EFI_GUID layout.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "boot/core/acpi.h"
#include "boot/core/guid.h"

namespace {

struct guid_case {
    efi_guid guid;
    std::array<u8, 16> bytes;
};

// The first two entries must stay in this order, because AcpiTableGuidsAreTheUefiOnes compares the
// ACPI constants with entries 0 and 1.
const guid_case kCases[] = {
    {make_guid("8868e871-e4f1-11d3-bc22-0080c73c8881"),
     {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}},
    {make_guid("eb9d2d30-2d88-11d3-9a16-0090273fc14d"),
     {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}},
    {make_guid("00112233-4455-6677-8899-aabbccddeeff"),
     {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
    {make_guid("FFFFFFFF-0000-0001-8000-00000000000A"),
     {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a}},
};

// The first three groups are stored low byte first and the last two in text order: 8868e871
// becomes 71 e8 68 88, while bc22 stays bc 22.
TEST(Guid, TextBecomesMixedEndianMemoryForm) {
    for (const guid_case& c : kCases) {
        EXPECT_EQ(std::memcmp(c.guid.bytes, c.bytes.data(), 16), 0);
    }
}

TEST(Guid, AcpiTableGuidsAreTheUefiOnes) {
    // Ties the constants to the independently computed bytes, so a typing slip in either GUID text
    // fails here.
    EXPECT_EQ(std::memcmp(EFI_ACPI_20_TABLE_GUID.bytes, kCases[0].bytes.data(), 16), 0);
    EXPECT_EQ(std::memcmp(ACPI_TABLE_GUID.bytes, kCases[1].bytes.data(), 16), 0);
}

// Compile-time only: a malformed text does not compile, e.g.
//   make_guid("8868e871-e4f1-11d3-bc22-0080c73c888g")   bad digit
//   make_guid("8868e871-e4f1-11d3+bc22-0080c73c8881")   misplaced dash
static_assert(make_guid("0a0b0c0d-0e0f-1011-1213-141516171819").bytes[0] == 0x0d);
// The last byte keeps its text position, while byte 0 above comes from the end of the first group.
static_assert(make_guid("0a0b0c0d-0e0f-1011-1213-141516171819").bytes[15] == 0x19);

}  // namespace
