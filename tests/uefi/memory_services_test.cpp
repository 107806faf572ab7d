// Memory-map snapshots, page allocation, slot choice, table look-up and the
// return to the firmware, against the fake firmware's memory map.
#include "boot/uefi/memory_services.h"
#include "platform/fake_cpu/fake_cpu.h"
#include "tests/uefi/firmware_fixture.h"

namespace {

using fake_firmware::region;
using memory_test = firmware_test;

// A part page is dropped, so sizes should be multiples of 4096: 0x2000000 gives 0x2000 pages.
u64 pages(u64 bytes) { return bytes / EFI_PAGE_SIZE; }

TEST_F(memory_test, SnapshotHoldsTheFirmwaresMapWithRoomToSpare)
{
    // 56 is 16 bytes more than the descriptor's 40-byte layout, so descriptor(i) has to step by
    // desc_size. Stepping by the layout would look for entry 1 at byte 40, still inside entry 0.
    fw.set_descriptor_size(56);
    memmap_record* record = nullptr;
    ASSERT_EQ(get_memory_map_record(&record, false), EFI_SUCCESS);
    EXPECT_EQ(record->desc_size, 56u);
    EXPECT_EQ(record->desc_version, 1u);
    // A key that still matches shows that nothing changed the map after the final read.
    // ExitBootServices accepts only the current key.
    EXPECT_EQ(record->map_key, fw.map_key());
    // The snapshot's own pool allocation is in the map it describes.
    ASSERT_EQ(record->descriptor_count(), fw.memory_map().size());
    // The buffer keeps room for 30 more descriptors, 1680 bytes at this size, because the map can
    // grow between one read and the next.
    EXPECT_GE(record->buffer_size, record->map_size + 30 * 56);
    for (u64 i = 0; i < record->descriptor_count(); ++i) {
        EXPECT_EQ(record->descriptor(i)->physical_start, fw.memory_map()[i].start);
        EXPECT_EQ(record->descriptor(i)->number_of_pages, fw.memory_map()[i].pages);
        EXPECT_EQ(record->descriptor(i)->type, fw.memory_map()[i].type);
    }
    EXPECT_EQ(fw.type_at(reinterpret_cast<uintptr_t>(record)), int(EfiLoaderData));
    EXPECT_EQ(fw.config_table(memmap_handoff_guid), 0u);
}

TEST_F(memory_test, InstalledSnapshotIsAcpiReclaimAndPublished)
{
    memmap_record* record = nullptr;
    ASSERT_EQ(get_memory_map_record(&record, true), EFI_SUCCESS);
    EXPECT_EQ(fw.config_table(memmap_handoff_guid), reinterpret_cast<uintptr_t>(record));
    // The type matters as much as the table entry: a later kernel may take loader data as free
    // memory, but ACPI reclaim memory is kept until it is done with the tables.
    EXPECT_EQ(fw.type_at(reinterpret_cast<uintptr_t>(record)), int(EfiACPIReclaimMemory));
}

TEST_F(memory_test, FailuresLeaveNothingAllocatedOrInstalled)
{
    using fake_firmware::PASS;
    // The script holds (service, answer) pairs. Answers for one service are used up in the order
    // queued, and PASS lets a call through to the fake, so that a later call can be the one that
    // fails.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, efi_status>> script;
        efi_status expected;
    };
    // A size query should be turned down with EFI_BUFFER_TOO_SMALL. Success or another error
    // leaves no usable size, and both become EFI_LOAD_ERROR, while errors of the later steps come
    // back unchanged.
    const Case cases[] = {
        {"size query answers success", {{"GetMemoryMap", EFI_SUCCESS}}, EFI_LOAD_ERROR},
        {"size query fails", {{"GetMemoryMap", EFI_DEVICE_ERROR}}, EFI_LOAD_ERROR},
        {"no pool", {{"AllocatePool", EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES},
        {"read fails", {{"GetMemoryMap", PASS}, {"GetMemoryMap", EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR},
    };
    for (bool install : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            for (const auto& [service, status] : c.script) fw.answer_next(service, status);
            memmap_record* record = nullptr;
            EXPECT_EQ(get_memory_map_record(&record, install), c.expected);
            EXPECT_EQ(record, nullptr);
            EXPECT_TRUE(fw.live_pool().empty());
            // With install set, the record is already listed when the second read fails, so the
            // entry has to be withdrawn before the pool is freed.
            EXPECT_EQ(fw.config_table(memmap_handoff_guid), 0u);
        }
    }
    fw.answer_next("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    memmap_record* record = nullptr;
    EXPECT_EQ(get_memory_map_record(&record, true), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(fw.live_pool().empty());
}

TEST_F(memory_test, AnInstalledRecordTheFirmwareKeepsListedIsNotFreed)
{
    using fake_firmware::PASS;
    // Played out in order: the size query passes, the record gets listed, the read of the map
    // fails, and then withdrawing the entry fails too.
    fw.answer_next("GetMemoryMap", PASS);
    fw.answer_next("GetMemoryMap", EFI_DEVICE_ERROR);
    fw.answer_next("InstallConfigurationTable", PASS);
    fw.answer_next("InstallConfigurationTable", EFI_DEVICE_ERROR);
    memmap_record* record = nullptr;
    EXPECT_EQ(get_memory_map_record(&record, true), EFI_DEVICE_ERROR);
    EXPECT_EQ(record, nullptr);
    const u64 listed = fw.config_table(memmap_handoff_guid);
    ASSERT_NE(listed, 0u);
    // Freeing the record now would leave the configuration table pointing at memory the firmware
    // can hand out again, so it stays allocated even though the caller gets null.
    EXPECT_EQ(fw.live_pool().count(listed), 1u);
}

TEST_F(memory_test, PagesBelowACeiling)
{
    u64 address = 0;
    // The ceiling is 0x8012345. The page holding that byte ends above it, so the usable range
    // stops at 0x8012000 - 1 = 0x8011fff.
    ASSERT_EQ(alloc_pages_max(0x2001, &address, 0x12345 + 0x8000000), EFI_SUCCESS);
    EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
    // ceil(0x2001 / 4096) = 3 pages, ending at or below the last whole page.
    EXPECT_LE(address + 3 * EFI_PAGE_SIZE - 1, 0x8011fffu);
    EXPECT_EQ(fw.type_at(address), int(EfiLoaderData));
    // This is the third page. Dividing 0x2001 by 4096 without rounding up would reserve two pages
    // and leave this one free.
    EXPECT_EQ(fw.type_at(address + 2 * EFI_PAGE_SIZE), int(EfiLoaderData));

    // 0xabc is not page-aligned, so it cannot be mistaken for an allocated address.
    u64 untouched = 0xabc;
    fw.answer_next("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(alloc_pages_max(0x1000, &untouched, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(untouched, 0xabcu);

    free_pages_span(0x2001, address);
    EXPECT_EQ(fw.type_at(address), int(EfiConventionalMemory));
    // An empty span and a zero pool reference must return without calling the firmware. Comparing
    // the whole call log catches a call to any service, not just the two free functions.
    size_t calls = fw.calls().size();
    free_pages_span(0, address);
    u64 none = 0;
    free_pool_ref(&none);
    EXPECT_EQ(fw.calls().size(), calls);
}

TEST_F(memory_test, SizesNoCeilingCanHoldAreRefusedBeforeTheFirmware)
{
    struct Case {
        const char* name;
        u64 size;
        u64 highest;
    };
    // There are 0x80000 pages below 2 GiB, and the first two sizes need 0x80001, the second only
    // through rounding up. For the small ceilings, 0x800 + 1 and 0xffe + 1 = 0xfff both round down
    // to 0, and the last usable byte, 0 - 1, would come out as ~0ull.
    const Case cases[] = {
        {"one page more than lies below 2 GiB", 0x80001000, 0x7fffffff},
        {"a byte more than lies below 2 GiB", 0x80000001, 0x7fffffff},
        // No whole page lies at or below these; the ceiling must not wrap
        // to "anywhere".
        {"a ceiling inside the first page", 0x1000, 0x800},
        {"a ceiling one byte short of the first page", 1, 0xffe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u64 untouched = 0xabc;
        size_t calls = fw.count_calls("AllocatePages");
        EXPECT_EQ(alloc_pages_max(c.size, &untouched, c.highest), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(untouched, 0xabcu);
        // The status alone cannot tell this refusal from one by the firmware; the unchanged count
        // can.
        EXPECT_EQ(fw.count_calls("AllocatePages"), calls);
    }
    // Exactly what lies below the ceiling is still asked for.
    u64 address = 0;
    // 0x80000000 bytes are exactly 0x80000 pages, so the request passes the size check and the
    // firmware turns it down. The cases above made no calls, hence a count of one.
    EXPECT_EQ(alloc_pages_max(0x80000000, &address, 0x7fffffff), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.count_calls("AllocatePages"), 1u);
    // ceil(size / 4096) must not wrap: a size near 2^64 asks for 2^52 pages,
    // which the firmware refuses, and never for none.
    EXPECT_EQ(alloc_pages_max(~0ull - 100, &address, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.count_calls("AllocatePages"), 2u);
}

// The last of the three sizes, 2^64 - 4095, is the smallest that wraps: adding 4095 gives exactly
// 0. The largest wraps to 4094, which is still less than a page.
TEST_F(memory_test, SlotSizesThatRoundToNoPagesAreRefused)
{
    // size + 4095 wraps for these: they would ask for no pages at all.
    for (u64 size : {~0ull, ~0ull - 100, ~0ull - 4094}) {
        SCOPED_TRACE(size);
        u64 address = 0xabc;
        EXPECT_EQ(alloc_at_random_slot(size, 0x200000, &address, 0, EfiLoaderCode, 0x1000000, ~0ull),
                  EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(address, 0xabcu);
        EXPECT_EQ(fw.count_calls("AllocatePages"), 0u);
        EXPECT_TRUE(fw.live_pool().empty());
    }
}

TEST_F(memory_test, DescriptorsSmallerThanTheirLayoutAreRefused)
{
    // 40 bytes is the descriptor's layout; a firmware that says less would
    // have every descriptor read across its neighbour.
    for (bool install : {false, true}) {
        SCOPED_TRACE(install);
        // In a 32-byte step the last 8 bytes of the layout, the attribute, would come from the
        // next entry.
        fw.set_descriptor_size(32);
        memmap_record* record = nullptr;
        EXPECT_EQ(get_memory_map_record(&record, install), EFI_LOAD_ERROR);
        EXPECT_EQ(record, nullptr);
        EXPECT_TRUE(fw.live_pool().empty());
        EXPECT_EQ(fw.config_table(memmap_handoff_guid), 0u);
    }
    // Exactly the layout's size is the smallest step accepted.
    fw.set_descriptor_size(40);
    memmap_record* record = nullptr;
    EXPECT_EQ(get_memory_map_record(&record, false), EFI_SUCCESS);
}

struct slot_case {
    const char* name;
    std::vector<region> map;
    // The low 32 bits of the seed act as a fraction of 2^32, scaled to the number of slots: index
    // = slots * seed >> 32. For 0x80000000 and eight slots that is 4, and 0x1000000 + 4 * 0x200000
    // = 0x1800000.
    u64 size, alignment, seed, lowest, highest;
    efi_status status;
    u64 address;
};

TEST_F(memory_test, RandomSlotChoice)
{
    const u64 WB = EFI_MEMORY_WB;
    const u64 RELIABLE = EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE;
    // Where regions share the count, each of the two holds two slots; 0xc0000000 picks index 3 of
    // 4, the second slot of the second region, 0x3200000. In the clamped case only 0x1000000 bytes
    // remain below the ceiling for a size of 0x2000000.
    const slot_case cases[] = {
        {"one exact slot", {{0x1000000, pages(0x2000000), EfiConventionalMemory}},
         0x2000000, 0x200000, 0, 0x1000000, ~0ull, EFI_SUCCESS, 0x1000000},
        {"clamped end below the size gives no slot",
         {{0x1000000, pages(0x4000000), EfiConventionalMemory}},
         0x2000000, 0x200000, 0, 0x1000000, 0x1ffffff, EFI_OUT_OF_RESOURCES, 0},
        {"lowest address 0 becomes the alignment; first fitting region in map order",
         {{0x1000000, pages(0x100000), EfiConventionalMemory}, {0x2000000, pages(0x1000000), EfiConventionalMemory}},
         0x400000, 0x200000, 0, 0, ~0ull, EFI_SUCCESS, 0x2000000},
        {"the reliable region is used alone even when higher",
         {{0x1000000, pages(0x4000000), EfiConventionalMemory, WB},
          {0x8000000, pages(0x2000000), EfiConventionalMemory, RELIABLE}},
         0x1000000, 0x200000, 0, 0x1000000, ~0ull, EFI_SUCCESS, 0x8000000},
        {"hot-pluggable and other types give no slots",
         {{0x1000000, pages(0x4000000), EfiConventionalMemory, WB | EFI_MEMORY_HOT_PLUGGABLE},
          {0x6000000, pages(0x4000000), EfiBootServicesData}},
         0x200000, 0x200000, 0, 0x1000000, ~0ull, EFI_OUT_OF_RESOURCES, 0},
        {"seed picks the slot: half way of eight slots is the fifth",
         {{0x1000000, pages(0x1000000), EfiConventionalMemory}},
         0x200000, 0x200000, 0x80000000, 0x1000000, ~0ull, EFI_SUCCESS, 0x1800000},
        {"seed counts across regions",
         {{0x1000000, pages(0x400000), EfiConventionalMemory}, {0x3000000, pages(0x400000), EfiConventionalMemory}},
         0x200000, 0x200000, 0xc0000000, 0x1000000, ~0ull, EFI_SUCCESS, 0x3200000},
        {"only the upper 32 bits of the seed are ignored",
         {{0x1000000, pages(0x1000000), EfiConventionalMemory}},
         0x200000, 0x200000, 0xffffffff00000000ull, 0x1000000, ~0ull, EFI_SUCCESS, 0x1000000},
        {"unaligned region start rounds up; sizes round to pages",
         {{0x1001000, pages(0x800000), EfiConventionalMemory}},
         0x1ff001, 0x200000, 0, 0x1000000, ~0ull, EFI_SUCCESS, 0x1200000},
    };
    for (const slot_case& c : cases) {
        SCOPED_TRACE(c.name);
        fw.set_memory_map(c.map);
        // The firmware's own pages stay described, as real ones are.
        std::vector<region> map = c.map;
        map.push_back(region{fake_firmware::FIRMWARE_AREA_BASE, pages(fake_firmware::FIRMWARE_AREA_SIZE), EfiBootServicesData});
        // Pool for the private snapshot comes from free memory high up.
        map.push_back(region{0x30000000, pages(0x100000), EfiConventionalMemory});
        fw.set_memory_map(map);
        u64 address = 0;
        EXPECT_EQ(alloc_at_random_slot(c.size, c.alignment, &address, c.seed, EfiLoaderCode, c.lowest, c.highest),
                  c.status);
        // A refused case expects 0 because the variable starts at 0 and must not be written on
        // failure.
        EXPECT_EQ(address, c.address);
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(fw.type_at(address), int(EfiLoaderCode));
        }
        // The private snapshot is always released.
        EXPECT_TRUE(fw.live_pool().empty());
    }
}

TEST_F(memory_test, ConfigurationTableLookUp)
{
    EXPECT_EQ(find_config_table(memmap_handoff_guid), 0u);
    // An entry with another GUID comes first, so the look-up has to compare GUIDs and not just
    // take the first table.
    fw.install_configuration_table(EFI_GLOBAL_VARIABLE_GUID, 0x1234);
    fw.install_configuration_table(memmap_handoff_guid, 0x5678);
    EXPECT_EQ(find_config_table(memmap_handoff_guid), 0x5678u);
    EXPECT_EQ(find_config_table(DXE_SERVICES_TABLE_GUID), 0u);
}

TEST_F(memory_test, ReturnToFirmwareExitsWithTheStatus)
{
    try {
        return_to_firmware(0x42, EFI_LOAD_ERROR);
        // Reached only if the call comes back; the fake's exit is an exception, which skips this
        // line.
        FAIL() << "returned";
    } catch (const fake_firmware::firmware_exit& e) {
        EXPECT_EQ(e.status, EFI_LOAD_ERROR);
    }
}

}  // namespace
