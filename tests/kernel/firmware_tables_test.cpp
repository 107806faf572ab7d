// ACPI root pointer checks and search, EFI configuration-table lookup, on
// structures built here from the ACPI and UEFI specifications.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/acpi_root.h"
#include "platform/kernel/efi_system_table.h"
#include "tests/kernel/fake_physical_memory.h"

using namespace standin;

namespace {

// An RSDP as the ACPI specification lays it out: signature, checksum over
// the first 20 bytes, OEM id, revision, RSDT address; from revision 2 the
// length, XSDT address and an extended checksum over the whole length.
std::vector<uint8_t> make_rsdp(uint8_t revision, const char* oem = "TESTOE")
{
    // Revision 0 ends after the RSDT address at byte 20; the later fields exist only in the
    // 36-byte form.
    std::vector<uint8_t> r(revision >= 2 ? 36 : 20, 0);
    std::memcpy(r.data(), "RSD PTR ", 8);
    std::memcpy(r.data() + 9, oem, 6);
    r[15] = revision;
    const uint32_t rsdt = 0x7fe0000;
    std::memcpy(r.data() + 16, &rsdt, 4);
    uint8_t sum = 0;
    if (revision >= 2) {
        const uint32_t length = 36;
        const uint64_t xsdt = 0x7fe1000;
        std::memcpy(r.data() + 20, &length, 4);
        std::memcpy(r.data() + 24, &xsdt, 8);
    }
    for (int i = 0; i < 20; ++i) {
        sum = uint8_t(sum + r[i]);
    }
    // Byte 8 was still zero while summing, so storing the negated sum makes the first 20 bytes add
    // up to 0 modulo 256.
    r[8] = uint8_t(-sum);
    if (revision >= 2) {
        // The extended sum covers byte 8 too, so it has to be taken after the first checksum is
        // stored. Byte 32 is still zero at this point.
        sum = 0;
        for (uint8_t b : r) {
            sum = uint8_t(sum + b);
        }
        r[32] = uint8_t(-sum);
    }
    return r;
}

TEST(AcpiRoot, ChecksOneRootPointer)
{
    struct Case { const char* name; uint8_t revision; int corrupt_at; rsdp_state expected; };
    // The corrupted byte picks the check that fails. Byte 12 lies in the OEM id, under the first
    // checksum. Byte 30 lies in the XSDT address, past the first 20 bytes, so only the extended
    // checksum notices it. Byte 0 breaks the signature itself, and -1 leaves the structure intact.
    const Case cases[] = {
        {"revision 0", 0, -1, rsdp_state::valid},
        {"revision 2", 2, -1, rsdp_state::valid},
        {"first checksum", 0, 12, rsdp_state::bad_checksum},
        {"extended part", 2, 30, rsdp_state::bad_extended},
        {"signature", 2, 0, rsdp_state::no_signature},
    };
    for (const Case& c : cases) {
        fake_physical_memory memory;
        memory.add(0x7000, 0x100);
        std::vector<uint8_t> rsdp = make_rsdp(c.revision);
        if (c.corrupt_at >= 0) {
            rsdp[c.corrupt_at] ^= 0x40;
        }
        memory.put_bytes(0x7010, rsdp.data(), rsdp.size());
        const rsdp_check check = check_rsdp(memory.window(), 0x7010);
        EXPECT_EQ(check.state, c.expected) << c.name;
        if (c.expected == rsdp_state::valid) {
            EXPECT_EQ(check.revision, c.revision);
            EXPECT_EQ(std::memcmp(check.oem_id, "TESTOE", 6), 0);
        }
    }
    // With no region added, the window returns null for every read.
    fake_physical_memory empty;
    EXPECT_EQ(check_rsdp(empty.window(), 0x7010).state, rsdp_state::unreadable);
}

TEST(AcpiRoot, ExtendedLengthOutsideTheStructureIsRejected)
{
    fake_physical_memory memory;
    memory.add(0x7000, 0x100);
    std::vector<uint8_t> rsdp = make_rsdp(2);
    const uint32_t huge = 0x100000;
    // Bytes 20 to 23 lie outside the first checksum, which therefore still holds. The claimed
    // length of 0x100000 runs far past the 0x100-byte region, and the expected answer is a bad
    // extended part, not an unreadable pointer.
    std::memcpy(rsdp.data() + 20, &huge, 4);
    memory.put_bytes(0x7000, rsdp.data(), rsdp.size());
    EXPECT_EQ(check_rsdp(memory.window(), 0x7000).state, rsdp_state::bad_extended);
}

TEST(AcpiRoot, ScansEbdaThenBiosAreaOnSixteenByteBoundaries)
{
    const std::vector<uint8_t> good = make_rsdp(2);
    std::vector<uint8_t> bad = make_rsdp(0);
    // Flipping a bit of the checksum byte leaves the signature intact, so the scan meets a
    // candidate it has to reject by its sum.
    bad[8] ^= 1;
    struct Case { const char* name; uint64_t ebda_at; uint64_t bios_at; uint64_t bad_at; uint64_t expected; };
    // A zero address means that nothing is placed there, and an expected zero means that nothing
    // is found. The bad pointer at 0xeffe0 lies below the good one at 0xf0010, so an upward scan
    // must go on after rejecting it. 0xf5a58 is 8 bytes off a 16-byte boundary.
    const Case cases[] = {
        {"in the EBDA", 0x9fc20, 0, 0, 0x9fc20},
        {"in the BIOS area", 0, 0xf5a50, 0, 0xf5a50},
        {"EBDA first", 0x9fc00, 0xe0000, 0, 0x9fc00},
        {"misaligned is not found", 0, 0xf5a58, 0, 0},
        {"bad checksum skipped", 0, 0xf0010, 0xeffe0, 0xf0010},
        {"past the EBDA's first KiB", 0x9fc00 + 1024, 0, 0, 0},
        {"nothing", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        fake_physical_memory memory;
        memory.add(0x400, 0x100);
        // The word at 0x40e holds the EBDA's real-mode segment: 0x9fc0 times 16 gives 0x9fc00.
        memory.put<uint16_t>(0x40e, 0x9fc0);
        // The region is 2 KiB long, so a pointer 1024 bytes in is readable and is missed only
        // because the search stops after the first KiB.
        memory.add(0x9fc00, 0x800);
        memory.add(0xe0000, 0x20000);
        if (c.ebda_at != 0) {
            memory.put_bytes(c.ebda_at, good.data(), good.size());
        }
        if (c.bios_at != 0) {
            memory.put_bytes(c.bios_at, good.data(), good.size());
        }
        if (c.bad_at != 0) {
            memory.put_bytes(c.bad_at, bad.data(), bad.size());
        }
        EXPECT_EQ(scan_bios_areas_for_rsdp(memory.window()), c.expected) << c.name;
    }
}

// EFI_SYSTEM_TABLE with its configuration-table array, 64- or 32-bit form.
struct efi_fixture {
    fake_physical_memory memory;
    static constexpr uint64_t TABLE = 0x3f000000;
    static constexpr uint64_t ARRAY = 0x3f001000;

    efi_fixture(bool native64, uint64_t count)
    {
        memory.add(TABLE, 0x200);
        memory.add(ARRAY, 0x1000);
        memory.put<uint64_t>(TABLE, 0x5453595320494249ull);  // "IBI SYST"
        if (native64) {
            // The pointers ahead of these fields are 8 bytes wide here and 4 in the other form,
            // which moves the count and array address from 104 and 112 to 64 and 68.
            memory.put<uint64_t>(TABLE + 104, count);
            memory.put<uint64_t>(TABLE + 112, ARRAY);
        } else {
            memory.put<uint32_t>(TABLE + 64, uint32_t(count));
            memory.put<uint32_t>(TABLE + 68, uint32_t(ARRAY));
        }
    }

    void entry(bool native64, int index, const efi_guid& guid, uint64_t address)
    {
        // An entry is a 16-byte GUID followed by an address of 8 or 4 bytes. Entry 2 thus starts
        // 48 bytes into the array in the 64-bit form and 40 in the 32-bit form.
        const uint64_t at = ARRAY + index * (native64 ? 24 : 20);
        memory.put_bytes(at, guid.bytes, 16);
        if (native64) {
            memory.put<uint64_t>(at + 16, address);
        } else {
            memory.put<uint32_t>(at + 16, uint32_t(address));
        }
    }
};

// A GUID nobody looks for.
constexpr efi_guid other_guid = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

TEST(EfiSystemTable, FindsConfigurationTablesInBothForms)
{
    for (bool native64 : {true, false}) {
        efi_fixture f(native64, 3);
        f.entry(native64, 0, other_guid, 0x1111);
        f.entry(native64, 1, ACPI_TABLE_GUID, 0x2222);
        // The wanted GUID sits last, so finding it takes the right entry size for each form.
        f.entry(native64, 2, EFI_ACPI_20_TABLE_GUID, 0x7fbfa014);
        const efi_system_table_view view =
            read_efi_system_table(f.memory.window(), efi_fixture::TABLE, native64);
        EXPECT_TRUE(view.signature_ok);
        EXPECT_EQ(view.table_count, 3u);
        EXPECT_EQ(efi_config_table_lookup(f.memory.window(), view, native64, EFI_ACPI_20_TABLE_GUID),
                  0x7fbfa014u);
        EXPECT_EQ(efi_config_table_lookup(f.memory.window(), view, native64, ACPI_TABLE_GUID),
                  0x2222u);
    }
    // 8868e871-e4f1-11d3-bc22-0080c73c8881 in memory order.
    const uint8_t guid_text[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                   0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
    // The GUID's first three fields are stored little-endian, so 8868e871 becomes 71 e8 68 88,
    // while the last eight bytes keep their written order.
    EXPECT_EQ(std::memcmp(EFI_ACPI_20_TABLE_GUID.bytes, guid_text, 16), 0);
}

TEST(EfiSystemTable, RefusesBrokenTables)
{
    {
        efi_fixture f(true, 1);
        f.entry(true, 0, EFI_ACPI_20_TABLE_GUID, 0x1234);
        // Only the signature is cleared; the count and the matching entry stay in place, so the
        // lookup has to refuse because of the signature.
        f.memory.put<uint64_t>(efi_fixture::TABLE, 0);
        const auto view = read_efi_system_table(f.memory.window(), efi_fixture::TABLE, true);
        EXPECT_FALSE(view.signature_ok);
        EXPECT_EQ(efi_config_table_lookup(f.memory.window(), view, true, EFI_ACPI_20_TABLE_GUID), 0u);
    }
    {
        // The match is in entry 0, well within readable memory, so it is the count above the limit
        // that must make the lookup return 0.
        efi_fixture f(true, EFI_CONFIG_TABLE_LIMIT + 1);
        f.entry(true, 0, EFI_ACPI_20_TABLE_GUID, 0x1234);
        const auto view = read_efi_system_table(f.memory.window(), efi_fixture::TABLE, true);
        EXPECT_EQ(efi_config_table_lookup(f.memory.window(), view, true, EFI_ACPI_20_TABLE_GUID), 0u);
    }
    {
        // The array runs off readable memory before the GUID is found.
        efi_fixture f(true, 500);
        // The array's region has 4096 bytes. Entry 170 would start at byte 4080 and need 24, so it
        // cannot be read whole, and the entries before it are all zeros.
        const auto view = read_efi_system_table(f.memory.window(), efi_fixture::TABLE, true);
        EXPECT_EQ(efi_config_table_lookup(f.memory.window(), view, true, EFI_ACPI_20_TABLE_GUID), 0u);
    }
    fake_physical_memory empty;
    EXPECT_FALSE(read_efi_system_table(empty.window(), 0x1000, true).signature_ok);
}

}  // namespace
