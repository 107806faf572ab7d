// Building or adopting the unaccepted-memory table on the UEFI path, against
// the fake firmware's memory map, pool and configuration tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/uefi/memory_services.h"
#include "boot/uefi/stub_log.h"
#include "boot/uefi/unaccepted_memory.h"
#include "platform/fake_firmware/fake_firmware.h"

namespace {

using fake_firmware::region;
constexpr u64 MiB = 1ull << 20, GiB = 1ull << 30;

// Fixture that gives each test its own fake firmware. The table pointer and the log level are
// globals that outlive it, so the constructor sets both and the destructor clears the pointer
// before fw goes.
class UnacceptedTableBuild : public ::testing::Test {
protected:
    UnacceptedTableBuild() {
        fw.make_current_for_stub();
        stub_loglevel = 5;
        unaccepted_memory_table_ptr = 0;
    }
    ~UnacceptedTableBuild() override { unaccepted_memory_table_ptr = 0; }

    // The window's usable memory plus the given type-15 regions, and the
    // stub's snapshot of that map.
    memmap_record* map_with(std::vector<region> unaccepted) {
        // Usable memory comes first and the unaccepted regions follow in the order given, so a
        // descriptor count reduced by one drops the last region passed in.
        std::vector<region> regions = {{fake_firmware::WINDOW_BASE, 0x8000, EfiConventionalMemory}};
        regions.insert(regions.end(), unaccepted.begin(), unaccepted.end());
        fw.set_memory_map(regions);
        memmap_record* record = nullptr;
        // ASSERT_EQ needs a function returning void, so a failed snapshot is only recorded here
        // and the test runs on.
        EXPECT_EQ(get_memory_map_record(&record, false), EFI_SUCCESS);
        return record;
    }
    u32 count_of(memmap_record* record) { return u32(record->descriptor_count()); }
    unaccepted_memory_table* table() { return reinterpret_cast<unaccepted_memory_table*>(unaccepted_memory_table_ptr); }

    fake_firmware::firmware fw;
};

TEST_F(UnacceptedTableBuild, TableSpansTheUnacceptedMemoryInTwoMiBUnits) {
    struct Case {
        const char* name;
        std::vector<region> unaccepted;
        u64 base, bitmap_bytes;
    };
    // The span is rounded outwards to 2 MiB, then to whole bitmap bytes. For 19 to 87 MiB that
    // gives 18 to 88 MiB, 35 units, 5 bytes. Two single pages at the ends of 2 to 4 GiB still need
    // the gap covered: 1024 units, 128 bytes.
    const Case cases[] = {
        {"1 GiB from 4 GiB", {{4 * GiB, GiB / 4096, EfiUnacceptedMemoryType}}, 4 * GiB, 64},
        {"19 MiB to 87 MiB", {{0x41000000 + 19 * MiB, 68 * MiB / 4096, EfiUnacceptedMemoryType}},
         0x41000000 + 18 * MiB, 5},
        {"one page at 2 GiB", {{2 * GiB, 1, EfiUnacceptedMemoryType}}, 2 * GiB, 1},
        {"two regions", {{2 * GiB, 1, EfiUnacceptedMemoryType}, {4 * GiB - 4096, 1, EfiUnacceptedMemoryType}},
         2 * GiB, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the non-zero check below proves this case set the pointer, not the one
        // before.
        unaccepted_memory_table_ptr = 0;
        memmap_record* record = map_with(c.unaccepted);
        ASSERT_EQ(build_unaccepted_table(count_of(record), record), EFI_SUCCESS);
        ASSERT_NE(unaccepted_memory_table_ptr, 0u);
        EXPECT_EQ(fw.config_table(unaccepted_handoff_guid), unaccepted_memory_table_ptr);
        // Memory of this type is not treated as free once boot services end, so the table stays
        // intact for the kernel.
        EXPECT_EQ(fw.type_at(unaccepted_memory_table_ptr), int(EfiACPIReclaimMemory));
        EXPECT_EQ(table()->table_version, 1u);
        EXPECT_EQ(table()->unit_bytes, 2 * MiB);
        EXPECT_EQ(table()->base_address, c.base);
        EXPECT_EQ(table()->bitmap_bytes, c.bitmap_bytes);
        // Building only sizes the table. Bits appear later, when ranges are recorded into it.
        for (u64 i = 0; i < c.bitmap_bytes; i++) EXPECT_EQ(table()->pending_bits()[i], 0) << i;
        // A null table removes the entry. If it stayed, the next case would adopt this table
        // instead of building one for its own map.
        fw.install_configuration_table(unaccepted_handoff_guid, 0);
    }
}

TEST_F(UnacceptedTableBuild, NoUnacceptedMemoryNoTable) {
    memmap_record* record = map_with({});
    // Counted after the snapshot, so that pool the snapshot takes is not blamed on the build.
    size_t pools = fw.count_calls("AllocatePool");
    EXPECT_EQ(build_unaccepted_table(count_of(record), record), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_memory_table_ptr, 0u);
    EXPECT_EQ(fw.count_calls("AllocatePool"), pools);
    EXPECT_EQ(fw.config_table(unaccepted_handoff_guid), 0u);
}

TEST_F(UnacceptedTableBuild, OnlyTheFirstCountDescriptorsCount) {
    memmap_record* record = map_with({{2 * GiB, 1, EfiUnacceptedMemoryType}, {8 * GiB, 1, EfiUnacceptedMemoryType}});
    // Leaves out the region at 8 GiB, so one page at 2 GiB remains: one unit, one byte.
    ASSERT_EQ(build_unaccepted_table(count_of(record) - 1, record), EFI_SUCCESS);
    EXPECT_EQ(table()->bitmap_bytes, 1u);
    // A count beyond the snapshot reads no descriptor past it.
    fw.install_configuration_table(unaccepted_handoff_guid, 0);
    ASSERT_EQ(build_unaccepted_table(count_of(record) + 50, record), EFI_SUCCESS);
    // From 2 to 8 GiB there are 3072 units and the page at 8 GiB adds one; 3073 bits round up to
    // 385 bytes, the same as with the exact count.
    EXPECT_EQ(table()->bitmap_bytes, (6 * GiB / (2 * MiB) + 1 + 7) / 8);
}

TEST_F(UnacceptedTableBuild, AFirmwareTableOfVersionOneIsAdoptedAsItIs) {
    // A 24-byte header and two bitmap bytes, enough for 16 units of 64 KiB.
    auto* firmware_table = static_cast<unaccepted_memory_table*>(fw.firmware_alloc(24 + 2));
    *firmware_table = {1, 0x10000, 0x80000000, 2};
    fw.install_configuration_table(unaccepted_handoff_guid, reinterpret_cast<u64>(firmware_table));
    memmap_record* record = map_with({{2 * GiB, 4, EfiUnacceptedMemoryType}});
    size_t pools = fw.count_calls("AllocatePool");
    EXPECT_EQ(build_unaccepted_table(count_of(record), record), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_memory_table_ptr, reinterpret_cast<u64>(firmware_table));
    EXPECT_EQ(fw.count_calls("AllocatePool"), pools);
    // Placing the table through the fake directly is not counted as a service call, so zero means
    // the build did not install it again.
    EXPECT_EQ(fw.count_calls("InstallConfigurationTable"), 0u);
    // Its own unit and base: 64 KiB units from 2 GiB.
    record_unaccepted_range(2 * GiB + 0x10000, 2 * GiB + 0x40000);
    // Offsets 0x10000 to 0x40000 are units 1 to 3, hence 0x0e. Both ends lie on unit boundaries,
    // so no partial unit has to be accepted at once, which would need an SEV-SNP guest.
    EXPECT_EQ(firmware_table->pending_bits()[0], 0x0e);
}

TEST_F(UnacceptedTableBuild, FirmwareTablesThatCannotBeUsedFailTheBoot) {
    struct Case {
        u32 version, unit;
        const char* message;
    };
    // Each row breaks a single rule, so the message shows which check refused the table: the
    // version, a zero unit, or a unit that is no multiple of 4096.
    const Case cases[] = {
        {2, 2 * MiB, "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
        {1, 0, "EFI stub: ERROR: Invalid unit size in unaccepted memory table\r\n"},
        {1, 3000, "EFI stub: ERROR: Invalid unit size in unaccepted memory table\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fw.clear_console();
        auto* firmware_table = static_cast<unaccepted_memory_table*>(fw.firmware_alloc(24 + 8));
        *firmware_table = {c.version, c.unit, 0, 8};
        fw.install_configuration_table(unaccepted_handoff_guid, reinterpret_cast<u64>(firmware_table));
        memmap_record* record = map_with({{2 * GiB, 4, EfiUnacceptedMemoryType}});
        // On this path a refused table comes back as a status, whereas
        // find_unaccepted_memory_table halts the guest.
        EXPECT_EQ(build_unaccepted_table(count_of(record), record), EFI_UNSUPPORTED);
        EXPECT_EQ(fw.console_text(), c.message);
        EXPECT_EQ(unaccepted_memory_table_ptr, 0u);
    }
}

TEST_F(UnacceptedTableBuild, FirmwareFailuresAreLoggedAndLeaveNothingBehind) {
    struct Case {
        const char* service;
        efi_status status;
        const char* message;
    };
    const Case cases[] = {
        {"AllocatePool", EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n"},
        {"InstallConfigurationTable", EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        memmap_record* record = map_with({{2 * GiB, 4, EfiUnacceptedMemoryType}});
        // The baseline includes the snapshot's own pool, which is still live during the build.
        auto live = fw.live_pool().size();
        fw.clear_console();
        // Queued only after map_with, because the snapshot may call AllocatePool itself and would
        // use up the failure.
        fw.answer_next(c.service, c.status);
        EXPECT_EQ(build_unaccepted_table(count_of(record), record), c.status);
        EXPECT_EQ(fw.console_text(), c.message);
        // When the install fails the table is already allocated, so an equal count shows that the
        // build freed it.
        EXPECT_EQ(fw.live_pool().size(), live);
        EXPECT_EQ(fw.config_table(unaccepted_handoff_guid), 0u);
        EXPECT_EQ(unaccepted_memory_table_ptr, 0u);
    }
}

}  // namespace
