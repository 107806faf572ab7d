// Firmware-table look-ups and the ACPI root pointer search over synthetic
// physical memory. Layouts from the UEFI specification (EFI system table,
// configuration-table entries) and the ACPI specification (root pointer).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/core/acpi.h"
#include "boot/core/console.h"
#include "boot/core/firmware_tables.h"
#include "tests/paging/fake_physical_memory.h"

namespace {

// Matches neither ACPI GUID, so entries carrying it serve as filler that a search has to step
// over.
constexpr efi_guid kOtherGuid = make_guid("dcfa911d-26eb-469f-a220-38b7dc461220");
constexpr u64 kEfi64SystemTable = 0x7f000000;  // 64-bit system table window
constexpr u64 kEfi32SystemTable = 0x7e000000;
constexpr u64 kConfigTable = 0x7d000000;
constexpr u64 kNodes = 0x7c000000;
// SetUp puts this number in text_console and serial_write keeps only bytes sent to it. The two
// must agree, or halt_message returns an empty string.
constexpr u16 kSerialPort = 0x3f8;

// Global because the port table takes plain functions, which cannot capture the fixture. SetUp
// clears it, so text does not leak from one test into the next.
std::string serial_output;

// Every read reports an empty transmitter, whatever the port, so a wait for that bit ends on its
// first look.
u8 serial_read(u16) { return UART_TRANSMITTER_EMPTY; }
void serial_write(u8 value, u16 port) {
    // Bytes for other ports are dropped, so the collected string is the message text alone.
    if (port == kSerialPort) serial_output.push_back(char(value));
}
void serial_write16(u16, u16) {}

// A 36-byte root pointer with either checksum correct or broken.
std::array<u8, 36> make_rsdp(u8 revision, bool good20, bool good36) {
    std::array<u8, 36> r{};
    std::memcpy(r.data(), "RSD PTR ", 8);
    std::memcpy(r.data() + 9, "FAKEID", 6);
    r[15] = revision;
    u32 rsdt = 0x7fe0000, length = 36;
    std::memcpy(r.data() + 16, &rsdt, 4);
    std::memcpy(r.data() + 20, &length, 4);
    u64 xsdt = 0x7fe1000;
    std::memcpy(r.data() + 24, &xsdt, 8);
    // Byte 8 is still 0 here, so storing the negated sum brings the 20 bytes to 0 modulo 256. With
    // a sum of 0x30, r[8] becomes 0xd0; for a broken checksum it becomes 0xd1 and the total is 1.
    u8 sum = 0;
    for (int i = 0; i < 20; ++i) sum = u8(sum + r[i]);
    r[8] = u8(-sum + (good20 ? 0 : 1));
    // The long sum covers byte 8 too, so it can only be taken once that byte is final. Byte 32
    // then makes up for whatever the first 20 bytes add up to, which lets the two checksums be
    // right or wrong independently of each other.
    sum = 0;
    for (int i = 0; i < 36; ++i) sum = u8(sum + r[i]);
    r[32] = u8(-sum + (good36 ? 0 : 1));
    return r;
}

class FirmwareTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reaches 256 bytes past 1 MiB because put_rsdp stores 36 bytes even at the last addresses
        // tried: a pointer at 0xffff8 ends at 0x10001c.
        memory.add_window(0, 0x100100);
        memory.add_window(kEfi64SystemTable, 0x1000);
        memory.add_window(kEfi32SystemTable, 0x1000);
        memory.add_window(kConfigTable, 0x1000);
        memory.add_window(kNodes, 0x1000);
        record = std::make_unique<boot_record>();
        // A zeroed record has no firmware signature and no root pointer address, so a test that
        // sets neither gets the BIOS search.
        std::memset(record.get(), 0, sizeof(boot_record));
        // locate_acpi_root_pointer takes no argument and finds the record through this global,
        // whereas the firmware_ functions are handed the record directly.
        boot_record_ptr = reinterpret_cast<u64>(record.get());
        serial_output.clear();
        text_console = {};
        text_console.serial_base_port = kSerialPort;
        port_access_table = {serial_read, serial_write, serial_write16};
    }
    // The globals are reset while the record still exists; it is freed only when the fixture is
    // destroyed after this call.
    void TearDown() override {
        port_access_table = {};
        text_console = {};
        boot_record_ptr = 0;
    }

    void set_firmware(const char* signature, u64 system_table) {
        // Copies four characters without a terminator, since the signature field is followed
        // directly by the low half of the table address. The address is split in two:
        // 0x123456789abcdef0 is stored as low 0x9abcdef0 and high 0x12345678.
        std::memcpy(record->firmware.loader_signature, signature, 4);
        record->firmware.fw_table_low = u32(system_table);
        record->firmware.fw_table_high = u32(system_table >> 32);
    }

    // A 64-bit system table with a u64 entry count and the table address.
    void efi64_system_table(u64 count, u64 config) {
        // With 8-byte pointers the entry count of the EFI system table is at 0x68 and the
        // configuration table address at 0x70.
        set_firmware("EL64", kEfi64SystemTable);
        memory.put<u64>(kEfi64SystemTable + 0x68, count);
        memory.put<u64>(kEfi64SystemTable + 0x70, config);
    }

    void efi32_system_table(u32 count, u32 config, u64 at = kEfi32SystemTable) {
        // With 4-byte pointers the same two fields move down to 0x40 and 0x44 and are 4 bytes
        // each, so a reader using the 64-bit offsets would miss them.
        set_firmware("EL32", at);
        memory.put<u32>(at + 0x40, count);
        memory.put<u32>(at + 0x44, config);
    }

    void config_entry64(u32 index, efi_guid guid, u64 address) {
        // A 64-bit entry takes 24 bytes, the GUID and then an 8-byte address. Entry 2 starts at
        // 0x7d000030 and its address is at 0x7d000040.
        memory.put_bytes(kConfigTable + 24 * index, guid.bytes, 16);
        memory.put<u64>(kConfigTable + 24 * index + 16, address);
    }

    void config_entry32(u32 index, efi_guid guid, u32 address) {
        // A 32-bit entry takes 20 bytes with no padding, so entry 1 starts at 0x7d000014 and its
        // address is at 0x7d000024.
        memory.put_bytes(kConfigTable + 20 * index, guid.bytes, 16);
        memory.put<u32>(kConfigTable + 20 * index + 16, address);
    }

    // Setup node at kNodes + offset; data (if any) starts 16 bytes later.
    void node(u64 offset, u64 next, u32 type, u32 length) {
        // The 16-byte header is the next address, the type and the length. The length counts the
        // data only, not the header.
        memory.put<u64>(kNodes + offset, next);
        memory.put<u32>(kNodes + offset + 8, type);
        memory.put<u32>(kNodes + offset + 12, length);
    }

    void put_rsdp(u64 address, const std::array<u8, 36>& rsdp) { memory.put_bytes(address, rsdp.data(), 36); }

    // Runs f, which must halt; returns what reached the serial port.
    template <typename F>
    std::string halt_message(F f) {
        // The text is not cleared here, so a test that halts twice has to clear serial_output in
        // between.
        EXPECT_THROW(f(), boot_halted);
        return serial_output;
    }

    fake_physical_memory memory;
    std::unique_ptr<boot_record> record;
};

TEST_F(FirmwareTablesTest, FirmwareKindFromFourSignatureBytes) {
    struct case_ { const char bytes[4]; int kind; };
    const case_ cases[] = {
        {{'E', 'L', '6', '4'}, FIRMWARE_EFI64}, {{'E', 'L', '3', '2'}, FIRMWARE_EFI32},
        {{'E', 'L', '6', '\0'}, FIRMWARE_NONE}, {{'e', 'l', '6', '4'}, FIRMWARE_NONE},
        {{'E', 'L', '6', '5'}, FIRMWARE_NONE},  {{0, 0, 0, 0}, FIRMWARE_NONE},
    };
    for (const case_& c : cases) {
        std::memcpy(record->firmware.loader_signature, c.bytes, 4);
        // Gives the signature a non-zero neighbour, so a comparison that expected a terminator
        // after the fourth character would fail on EL64 and EL32.
        record->firmware.fw_table_low = 'X';  // the byte after the signature
        EXPECT_EQ(firmware_kind(record.get()), c.kind) << std::string(c.bytes, 4);
    }
}

TEST_F(FirmwareTablesTest, SystemTableIsBothHalvesWhateverTheSignature) {
    // The third signature is no known firmware kind, yet the address still has to come back:
    // reading it does not depend on firmware_kind.
    for (const char* signature : {"EL64", "EL32", "NONE"}) {
        set_firmware(signature, 0x123456789abcdef0ull);
        EXPECT_EQ(firmware_system_table(record.get()), 0x123456789abcdef0ull);
    }
}

TEST_F(FirmwareTablesTest, ConfigTableFromSystemTableOfEitherWidth) {
    // Both values have bits set above the low 32, so a result cut to the wrong width shows: the
    // count has to shrink to 5 while the address keeps all 64 bits. No window backs that address,
    // as the look-up only has to hand it out.
    efi64_system_table(0xffffffff00000005ull, 0x12345678abcd0000ull);
    u64 table = 0;
    u32 count = 0;
    ASSERT_EQ(firmware_config_table(record.get(), &table, &count), 0);
    EXPECT_EQ(table, 0x12345678abcd0000ull);
    EXPECT_EQ(count, 5u) << "only the low half of the 64-bit count";

    efi32_system_table(7, 0x7d000000);
    ASSERT_EQ(firmware_config_table(record.get(), &table, &count), 0);
    EXPECT_EQ(table, 0x7d000000u);
    EXPECT_EQ(count, 7u);

    // A 32-bit system table above 4 GiB is used at its full address.
    auto high = std::make_unique<std::array<u8, 0x100>>();
    // This table is a block of host memory named by its own address, so its fields are copied in
    // directly and not through the fixture's windows.
    high->fill(0);
    u32 high_count = 3, high_config = 0x7d000100;
    std::memcpy(high->data() + 0x40, &high_count, 4);
    std::memcpy(high->data() + 0x44, &high_config, 4);
    set_firmware("EL32", reinterpret_cast<u64>(high->data()));
    // The case proves something only if the host allocation lies above 4 GiB; otherwise ignoring
    // the high half would still pass.
    ASSERT_NE(record->firmware.fw_table_high, 0u);
    ASSERT_EQ(firmware_config_table(record.get(), &table, &count), 0);
    EXPECT_EQ(table, 0x7d000100u);
    EXPECT_EQ(count, 3u);
}

TEST_F(FirmwareTablesTest, ConfigTableFailuresLeaveOutParametersAlone) {
    // Marker values that no table here contains, so any write to an out parameter before a failure
    // is noticed at the end.
    u64 table = 0xaaaa;
    u32 count = 0xbbbb;
    // The table itself is valid, so the next two calls can fail only because of the null out
    // parameter. After them come a zero table address and an unknown signature, each as the sole
    // fault.
    efi64_system_table(4, kConfigTable);
    EXPECT_EQ(firmware_config_table(record.get(), nullptr, &count), FIRMWARE_TABLE_INVALID);
    EXPECT_EQ(firmware_config_table(record.get(), &table, nullptr), FIRMWARE_TABLE_INVALID);
    set_firmware("EL64", 0);
    EXPECT_EQ(firmware_config_table(record.get(), &table, &count), FIRMWARE_TABLE_INVALID);
    set_firmware("BIOS", kEfi64SystemTable);
    EXPECT_EQ(firmware_config_table(record.get(), &table, &count), FIRMWARE_TABLE_INVALID);
    EXPECT_EQ(table, 0xaaaau);
    EXPECT_EQ(count, 0xbbbbu);
}

// One list of setup nodes and the configuration table address that should result. An EFI node has
// type 4 and holds the address in data bytes 16 to 23, so its length must be at least 24; a node
// of length 23 is passed over.
struct override_case {
    const char* name;
    std::vector<std::array<u64, 4>> nodes;  // offset, next offset (0 = end), type, length
    u64 value;                              // u64 at data offset 16 of the node at 0x800
    u64 expected;
};

TEST_F(FirmwareTablesTest, EfiInfoNodeOverridesConfigTableAddress) {
    const u64 system = 0x7d000000, override = 0x7f000000;
    auto at = [](u64 offset) { return offset ? kNodes + offset : 0; };
    const override_case cases[] = {
        {"first_node", {{0x800, 0, 4, 24}}, override, override},
        {"after_other_nodes", {{0x000, 0x400, 1, 40}, {0x400, 0x800, 3, 8}, {0x800, 0, 4, 32}}, override, override},
        {"zero_value_keeps_system_table", {{0x800, 0, 4, 24}}, 0, system},
        {"too_short_to_hold_the_address", {{0x800, 0, 4, 23}}, override, system},
        {"first_efi_node_decides", {{0x800, 0xc00, 4, 24}, {0xc00, 0, 4, 24}}, 0, system},
        {"no_efi_node", {{0x000, 0x800, 1, 20}, {0x800, 0, 5, 24}}, override, system},
        {"looped_list", {{0x000, 0x400, 1, 20}, {0x400, 0x000, 3, 20}}, override, system},
        {"node_naming_itself", {{0x400, 0x400, 3, 20}}, override, system},
    };
    for (const override_case& c : cases) {
        // The cases share one page of nodes, so leftovers from the case before have to go first.
        std::memset(memory.at(kNodes, 0x1000), 0, 0x1000);
        efi64_system_table(9, system);
        for (const auto& n : c.nodes) node(n[0], at(n[1]), u32(n[2]), u32(n[3]));
        // Written even when the case puts no EFI node at 0x800, so a wrongly accepted node would
        // show as the override address. The two sixteens are the node header and the data offset,
        // giving 0x7c000820.
        memory.put<u64>(kNodes + 0x800 + 16 + 16, c.value);
        // Gives the second EFI node a usable address. The search still has to stop at the first
        // one, whose value of 0 leaves the system table's address in place.
        if (c.nodes.size() > 1 && c.nodes[1][0] == 0xc00) memory.put<u64>(kNodes + 0xc00 + 32, override);
        // at() turns offset 0 into the end-of-list address, so a first node at the very start of
        // the page has to be named by kNodes itself.
        record->header.setup_node_list = at(c.nodes.front()[0]) ? at(c.nodes.front()[0]) : kNodes;
        u64 table = 0;
        u32 count = 0;
        ASSERT_EQ(firmware_config_table(record.get(), &table, &count), 0) << c.name;
        EXPECT_EQ(table, c.expected) << c.name;
        EXPECT_EQ(count, 9u) << c.name;
    }

    // 32-bit firmware never looks at the node.
    efi32_system_table(2, system);
    // The same node that overrides the address in the first_node case, so only the firmware kind
    // can explain why it has no effect.
    node(0x800, 0, 4, 24);
    memory.put<u64>(kNodes + 0x800 + 32, override);
    record->header.setup_node_list = kNodes + 0x800;
    u64 table = 0;
    u32 count = 0;
    ASSERT_EQ(firmware_config_table(record.get(), &table, &count), 0);
    EXPECT_EQ(table, system);
}

TEST_F(FirmwareTablesTest, VendorTableByGuidInEntriesOfEitherSize) {
    // Only the signature matters here, because it selects the entry size. The table address and
    // the count are arguments of firmware_vendor_table, so the zeros in the system table are not
    // used.
    efi64_system_table(0, 0);
    config_entry64(0, kOtherGuid, 0x1111);
    config_entry64(1, ACPI_TABLE_GUID, 0x2222);
    // All set bits are in the high half, so an address read as 32 bits would come back as 0, the
    // same as not found.
    config_entry64(2, EFI_ACPI_20_TABLE_GUID, 0x3333000000000000ull);
    config_entry64(3, ACPI_TABLE_GUID, 0x4444);
    EXPECT_EQ(firmware_vendor_table(record.get(), kConfigTable, 4, EFI_ACPI_20_TABLE_GUID), 0x3333000000000000ull);
    EXPECT_EQ(firmware_vendor_table(record.get(), kConfigTable, 4, ACPI_TABLE_GUID), 0x2222u) << "first match";
    // The wanted GUID is in entry 2 and a count of 2 covers entries 0 and 1 only.
    EXPECT_EQ(firmware_vendor_table(record.get(), kConfigTable, 2, EFI_ACPI_20_TABLE_GUID), 0u) << "beyond count";
    EXPECT_EQ(firmware_vendor_table(record.get(), kConfigTable, 0, kOtherGuid), 0u);
    efi_guid text_order{};  // the same GUID with its groups in text order
    const u8 text_bytes[16] = {0x88, 0x68, 0xe8, 0x71, 0xe4, 0xf1, 0x11, 0xd3,
                               0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
    std::memcpy(text_order.bytes, text_bytes, 16);
    EXPECT_EQ(firmware_vendor_table(record.get(), kConfigTable, 4, text_order), 0u);

    // The 20-byte entries below overlap the old 24-byte ones, so the page is wiped to keep stale
    // GUID bytes out of the search.
    std::memset(memory.at(kConfigTable, 0x1000), 0, 0x1000);
    efi32_system_table(0, 0);
    config_entry32(0, kOtherGuid, 0x1111);
    config_entry32(1, EFI_ACPI_20_TABLE_GUID, 0xfedc0000);
    // Entry 1's address ends at 0x7d000028, where this word starts. Reading eight bytes there
    // would give 0xfffffffffedc0000 in place of 0xfedc0000.
    memory.put<u32>(kConfigTable + 20 * 2, 0xffffffff);  // next entry's GUID: not an address half
    EXPECT_EQ(firmware_vendor_table(record.get(), kConfigTable, 2, EFI_ACPI_20_TABLE_GUID), 0xfedc0000u);
    EXPECT_EQ(firmware_vendor_table(record.get(), kConfigTable, 2, kOtherGuid), 0x1111u);

    // An unknown signature gives no entry size, so the result is 0 even though the GUID is in
    // entry 0.
    set_firmware("BIOS", kEfi32SystemTable);
    EXPECT_EQ(firmware_vendor_table(record.get(), kConfigTable, 2, kOtherGuid), 0u);
}

TEST_F(FirmwareTablesTest, RootPointerAlreadyInRecordIsReturnedWithoutReadingMemory) {
    record->rsdp_address = 0xabcdef00;
    set_firmware("EL64", 0);  // would halt if looked at
    // Cleared last, so the log holds only what the search itself reads.
    memory.accesses.clear();
    EXPECT_EQ(locate_acpi_root_pointer(), 0xabcdef00u);
    EXPECT_TRUE(memory.accesses.empty());
}

TEST_F(FirmwareTablesTest, RootPointerFromEfiConfigTablePrefersAcpi20) {
    put_rsdp(0xe0000, make_rsdp(0, true, true));  // BIOS copy, used only as a last resort
    struct case_ { std::vector<std::pair<efi_guid, u64>> entries; u64 expected; };
    // In the first case the older GUID comes first in the table and still loses, so the search
    // must look through all entries for ACPI 2.0 before it tries the other. No root pointer is
    // stored at 0x7ffe1000 or 0x7ffe2000: an address from the table is returned without a checksum
    // test.
    const case_ cases[] = {
        {{{ACPI_TABLE_GUID, 0x7ffe1000}, {EFI_ACPI_20_TABLE_GUID, 0x7ffe2000}}, 0x7ffe2000},
        {{{kOtherGuid, 0x5000}, {ACPI_TABLE_GUID, 0x7ffe1000}}, 0x7ffe1000},
        {{{kOtherGuid, 0x5000}}, 0xe0000},
        {{{EFI_ACPI_20_TABLE_GUID, 0}}, 0xe0000},  // a listed address of 0 counts as missing
    };
    for (const case_& c : cases) {
        std::memset(memory.at(kConfigTable, 0x1000), 0, 0x1000);
        efi64_system_table(c.entries.size(), kConfigTable);
        for (u32 i = 0; i < c.entries.size(); ++i) config_entry64(i, c.entries[i].first, c.entries[i].second);
        EXPECT_EQ(locate_acpi_root_pointer(), c.expected);
    }
}

TEST_F(FirmwareTablesTest, EfiWithoutSystemOrConfigTableHalts) {
    set_firmware("EL64", 0);
    EXPECT_NE(halt_message([] { locate_acpi_root_pointer(); })
                  .find("EFI support advertised, but unable to locate system table."),
              std::string::npos);
    // Without this the first message would still be in the string when the second one is searched
    // for.
    serial_output.clear();
    // The system table is present but its configuration table address is 0, which has its own
    // message. A zero address halts here, while a table that merely lacks the ACPI GUIDs falls
    // back to the BIOS search.
    efi32_system_table(3, 0);
    EXPECT_NE(halt_message([] { locate_acpi_root_pointer(); }).find("EFI config table not found."),
              std::string::npos);
}

// One layout of low memory. The segment is a real-mode one, so 0x9fc0 means address 0x9fc00, and 0
// means there is no EBDA. An expected value of 0 means that no root pointer is found.
struct bios_case {
    const char* name;
    u16 ebda_segment;
    std::vector<std::pair<u64, std::array<u8, 36>>> pointers;
    u64 expected;
};

TEST_F(FirmwareTablesTest, BiosSearchOfEbdaThenReadOnlyArea) {
    const auto v1 = make_rsdp(0, true, false);  // extended bytes would not sum to 0
    const auto v2 = make_rsdp(2, true, true);
    const auto v2_bad_ext = make_rsdp(2, true, false);
    // Its 36-byte sum is right, so only a check of the first 20 bytes can reject it.
    const auto bad = make_rsdp(0, false, true);
    // Candidates lie on 16-byte boundaries, so a valid pointer at 0x9fc08 is missed. Only the
    // first KiB of the EBDA counts: segment 0x9f00 covers 0x9f000 to 0x9f3ff and leaves out
    // 0x9f400. The second area runs from 0xe0000 to its last candidate at 0xffff0.
    const bios_case cases[] = {
        {"revision0_needs_only_20_byte_sum", 0x9fc0, {{0x9fc30, v1}}, 0x9fc30},
        {"revision1_needs_only_20_byte_sum", 0x9fc0, {{0x9fc40, make_rsdp(1, true, false)}}, 0x9fc40},
        {"revision2_in_ebda", 0x9fc0, {{0x9fc00, v2}}, 0x9fc00},
        {"revision2_needs_36_byte_sum", 0x9fc0, {{0x9fc00, v2_bad_ext}, {0xf5a10, v2}}, 0xf5a10},
        {"bad_checksum_skipped", 0x9fc0, {{0x9fc00, bad}}, 0},
        {"ebda_before_bios_area", 0x9fc0, {{0xe0000, v2}, {0x9ffe0, v1}}, 0x9ffe0},
        {"ebda_first_kib_only", 0x9f00, {{0x9f400, v2}}, 0},
        // Clear of the segment word at 0x40e, which the pointer would overwrite.
        {"ebda_segment_0x40_not_searched", 0x40, {{0x500, v2}}, 0},
        {"no_ebda_bios_area_first", 0, {{0xe0000, v2}, {0xe0030, v2}}, 0xe0000},
        {"bios_area_last_candidate", 0, {{0xffff0, v1}}, 0xffff0},
        {"misaligned_never_found", 0x9fc0, {{0x9fc08, v2}, {0xe0008, v2}, {0xffff8, v1}}, 0},
        {"signature_must_match", 0, {{0xe0100, [] { auto r = make_rsdp(0, true, true); r[7] = '_'; return r; }()}}, 0},
    };
    for (const bios_case& c : cases) {
        // Clears the pointers of the case before, which would otherwise be found again.
        std::memset(memory.at(0, 0x100100), 0, 0x100100);
        memory.put<u16>(0x40e, c.ebda_segment);
        for (const auto& [address, bytes] : c.pointers) put_rsdp(address, bytes);
        EXPECT_EQ(locate_acpi_root_pointer(), c.expected) << c.name;
    }
}

}  // namespace
