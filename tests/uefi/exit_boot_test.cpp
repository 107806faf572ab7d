// The exit from boot services and the address map built from the final
// memory map.
#include <algorithm>
#include <cstring>
#include <vector>

#include "boot/uefi/exit_boot.h"
#include "boot/uefi/unaccepted_memory.h"
#include "tests/uefi/firmware_fixture.h"
#include "tests/uefi/uefi_globals.h"

// Checks how a firmware memory map becomes the boot record's address map, and how boot services
// are left around that conversion. The first tests pass hand-built descriptor arrays straight to
// convert_final_map, with and without room for an extension node. The exit_test ones run exit_boot
// or leave_boot_services against a fake firmware whose answers are queued beforehand, then inspect
// the record, the live pool and the call counts. This equality operator stands outside the unnamed
// namespace because std::find and the vector comparison find it by argument-dependent lookup,
// which would not look in there.
bool operator==(const address_range_entry& a, const address_range_entry& b)
{
    return a.address == b.address && a.size == b.size && a.type == b.type;
}

namespace {

using fake_firmware::region;

// A final map as the record's firmware_info names it: descriptors of 48
// bytes (junk beyond the structure) in host memory.
struct final_map {
    // describe() puts the raw address of this buffer in the record, so the final_map must outlive
    // every conversion of that record.
    std::vector<u8> bytes;
    void add(u32 type, u64 start, u64 pages)
    {
        // The bytes after the copied structure keep the 0xa5 filler, so a conversion that stepped
        // by the structure's size instead of map_desc_size would read junk as a descriptor.
        std::vector<u8> d(48, 0xa5);
        efi_memory_descriptor desc{};
        desc.type = type;
        desc.physical_start = start;
        desc.number_of_pages = pages;
        std::memcpy(d.data(), &desc, sizeof(desc));
        bytes.insert(bytes.end(), d.begin(), d.end());
    }
    void describe(boot_record& record) const
    {
        // Call this after the last add(): a later insert may reallocate the vector and leave the
        // record with a stale address and byte count.
        u64 address = reinterpret_cast<uintptr_t>(bytes.data());
        record.firmware.map_addr_low = u32(address);
        record.firmware.map_addr_high = u32(address >> 32);
        record.firmware.map_desc_size = 48;
        record.firmware.map_bytes = u32(bytes.size());
    }
};

// count descriptors of 512 KiB that alternate between usable and reserved,
// so that no two merge.
final_map alternating_map(u32 count)
{
    final_map map;
    for (u32 i = 0; i < count; ++i) {
        // 0x80 pages fill 0x80000 bytes of each 0x100000 step, so neighbours differ in type and
        // also have a hole between them.
        map.add(i % 2 == 0 ? EfiConventionalMemory : EfiReservedMemoryType, 0x100000ull * i, 0x80);
    }
    return map;
}

std::vector<address_range_entry> entries_of(const boot_record& record)
{
    // Returns only the entries held in the record itself; those in an extension node have to be
    // read from the node list.
    return std::vector<address_range_entry>(record.address_map, record.address_map + record.address_map_count);
}

TEST(AddressMapConversion, EveryUefiTypeHasItsAddressRangeType)
{
    // Indexed by UEFI type; 0 means that the type gets no entry. Conventional memory (7) gives 1,
    // ACPI reclaim (9) gives 3, and unaccepted memory (15) counts as usable, 1.
    const u32 expected[18] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 1, 0, 0};
    for (u32 type = 0; type < 18; ++type) {
        EXPECT_EQ(address_map_type(type), expected[type]) << type;
    }
    EXPECT_EQ(address_map_type(0x70000000), 0u);
}

TEST(AddressMapConversion, NeighboursOfOneTypeMergeOnlyWithTheEntryWrittenLast)
{
    final_map map;
    map.add(EfiConventionalMemory, 0x0, 0xa0);
    // The region before ends at 0xa0 pages * 4096 = 0xa0000, exactly where this one starts. With
    // the one at 0xb0000 the merged entry reaches 0xc0000.
    map.add(EfiLoaderData, 0xa0000, 0x10);           // usable too: merges
    map.add(16, 0xb0000, 0x10);                       // no entry, no break
    map.add(EfiBootServicesCode, 0xb0000, 0x10);      // merges across the skipped one
    map.add(EfiACPIReclaimMemory, 0xc0000, 0x10);
    map.add(EfiConventionalMemory, 0xd0000, 0x10);    // another type came between
    map.add(EfiConventionalMemory, 0x100000, 0x10);   // not adjacent
    // 0x140000 pages * 4096 = 0x140000000 bytes, which no longer fits in 32 bits, so the size has
    // to be computed and stored in 64.
    map.add(EfiConventionalMemory, 0x100000000, 0x140000);  // 5 GiB in one descriptor
    boot_record record{};
    map.describe(record);
    // Five entries fit in the record, so no extension is needed and a null one of size 0 is
    // accepted.
    ASSERT_EQ(convert_final_map(&record, nullptr, 0), EFI_SUCCESS);
    std::vector<address_range_entry> expected = {
        {0x0, 0xc0000, 1}, {0xc0000, 0x10000, 3}, {0xd0000, 0x10000, 1}, {0x100000, 0x10000, 1},
        {0x100000000, 0x140000000, 1},
    };
    EXPECT_EQ(entries_of(record), expected);
    EXPECT_EQ(record.header.setup_node_list, 0u);
}

TEST(AddressMapConversion, EntriesBeyond128GoToTheExtensionAtTheEndOfTheNodeList)
{
    final_map map = alternating_map(200);
    boot_record record{};
    map.describe(record);
    setup_node loader_node{};
    loader_node.type = 42;
    // With a node already in the list, the extension has to be linked behind it; replacing the
    // head would lose the loader's data.
    record.header.setup_node_list = reinterpret_cast<uintptr_t>(&loader_node);
    // 20 bytes per entry and 16 for the node header. This is the room exit_boot sets aside for 200
    // descriptors, more than the 72 entries that overflow the record need.
    const u64 extension_bytes = (200 - 96) * 20 + 16;
    std::vector<u8> extension(extension_bytes, 0xcc);
    auto* node = reinterpret_cast<setup_node*>(extension.data());
    ASSERT_EQ(convert_final_map(&record, node, extension_bytes), EFI_SUCCESS);
    EXPECT_EQ(record.address_map_count, 128);
    EXPECT_EQ(loader_node.next, reinterpret_cast<uintptr_t>(node));
    EXPECT_EQ(node->next, 0u);
    EXPECT_EQ(node->type, SETUP_NODE_EXTRA_ADDRESS_MAP);
    // The length counts the entries written, 200 - 128 = 72, not the room that was offered.
    EXPECT_EQ(node->length, 72u * 20);
    const auto* extra = reinterpret_cast<const address_range_entry*>(node->data());
    // Index 128 is even and so usable, 199 is odd and so reserved. The extra parentheses keep the
    // commas inside the braces from splitting the macro's argument.
    EXPECT_TRUE((extra[0] == address_range_entry{0x100000ull * 128, 0x80000, 1}));
    EXPECT_TRUE((extra[71] == address_range_entry{0x100000ull * 199, 0x80000, 2}));
}

TEST(AddressMapConversion, FullRecordWithoutRoomFails)
{
    final_map map = alternating_map(130);
    boot_record record{};
    map.describe(record);
    EXPECT_EQ(convert_final_map(&record, nullptr, 0), EFI_BUFFER_TOO_SMALL);
    // Two of the 130 entries overflow; this has room for the header and just one of them.
    std::vector<u8> small(16 + 20, 0);
    EXPECT_EQ(convert_final_map(&record, reinterpret_cast<setup_node*>(small.data()), small.size()),
              EFI_BUFFER_TOO_SMALL);
    std::vector<u8> enough(16 + 40, 0);
    // The record has been through two failed conversions by now, so success also shows that a
    // failed one leaves nothing behind that spoils the next.
    EXPECT_EQ(convert_final_map(&record, reinterpret_cast<setup_node*>(enough.data()), enough.size()), EFI_SUCCESS);

    // Exactly 128 entries need no extension.
    final_map full = alternating_map(128);
    boot_record exact{};
    full.describe(exact);
    EXPECT_EQ(convert_final_map(&exact, nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(exact.address_map_count, 128);

    // A descriptor size of 0 describes no descriptors.
    boot_record zero{};
    full.describe(zero);
    zero.firmware.map_desc_size = 0;
    EXPECT_EQ(convert_final_map(&zero, nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(zero.address_map_count, 0);
}

TEST(AddressMapConversion, ALoaderListThatNeverEndsTakesNoExtension)
{
    // Entries beyond 128 need the extension at the end of the node list; a
    // looped list has no end, so the conversion fails and the loop stays
    // as the loader left it.
    final_map map = alternating_map(130);
    boot_record record{};
    map.describe(record);
    setup_node a{};
    setup_node b{};
    a.next = reinterpret_cast<uintptr_t>(&b);
    b.next = reinterpret_cast<uintptr_t>(&a);
    record.header.setup_node_list = reinterpret_cast<uintptr_t>(&a);
    // Room for exactly the two overflowing entries, so the failure can come only from the looped
    // list and not from a lack of space.
    std::vector<u8> extension(16 + 2 * 20, 0xcc);
    EXPECT_EQ(convert_final_map(&record, reinterpret_cast<setup_node*>(extension.data()), extension.size()),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(a.next, reinterpret_cast<uintptr_t>(&b));
    EXPECT_EQ(b.next, reinterpret_cast<uintptr_t>(&a));
}

class exit_test : public firmware_test {
public:
    exit_test()
    {
        // The stub's globals, such as exit_boot_services_called, outlive a single test and would
        // carry over into the next one.
        reset_uefi_globals();
        // Memory from firmware_alloc does not show up in live_pool(), which the tests expecting an
        // empty pool rely on.
        record = static_cast<boot_record*>(fw.firmware_alloc(sizeof(boot_record), 4096));
    }
    // count alternating regions in the window, then the firmware's own.
    void fragmented_map(u32 count)
    {
        std::vector<region> map;
        for (u32 i = 0; i < count; ++i) {
            // 0x10 pages fill the whole 0x10000 step, so these regions touch each other; only the
            // alternating types keep them from merging.
            map.push_back(region{0x1000000 + 0x10000ull * i, 0x10, i % 2 == 0 ? u32(EfiConventionalMemory) : u32(EfiACPIMemoryNVS)});
        }
        map.push_back(region{0x20000000, 0x1000, EfiConventionalMemory});
        map.push_back(region{fake_firmware::FIRMWARE_AREA_BASE, fake_firmware::FIRMWARE_AREA_SIZE / 4096, EfiBootServicesData});
        fw.set_memory_map(map);
    }
    boot_record* record;
};

TEST_F(exit_test, LeavesBootServicesAndDescribesTheFinalMap)
{
    ASSERT_EQ(exit_boot(0x99, record), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_EQ(exit_boot_services_called, 1);
    EXPECT_EQ(std::memcmp(record->firmware.loader_signature, "EL64", 4), 0);
    EXPECT_EQ((u64(record->firmware.fw_table_high) << 32) | record->firmware.fw_table_low, fw.system_table());
    EXPECT_EQ(record->firmware.map_desc_size, 48u);
    EXPECT_EQ(record->firmware.map_desc_version, 1u);
    u64 installed = fw.config_table(memmap_handoff_guid);
    ASSERT_NE(installed, 0u);
    // Address map type 3, not 1, follows from this memory type, so the installed map is not itself
    // handed over as usable RAM.
    EXPECT_EQ(fw.type_at(installed), int(EfiACPIReclaimMemory));
    auto* map = reinterpret_cast<memmap_record*>(installed);
    // The record points at the descriptors inside the installed table, not at a copy of them.
    EXPECT_EQ((u64(record->firmware.map_addr_high) << 32) | record->firmware.map_addr_low,
              reinterpret_cast<uintptr_t>(map->descriptors()));
    EXPECT_EQ(record->firmware.map_bytes, map->map_size);
    EXPECT_EQ(record->alt_memory_kib, 0x8000u);
    // The address map covers exactly the usable bytes of the final map.
    u64 usable = 0;
    // Totals are compared because merging makes the entries differ from the firmware's regions one
    // by one. This map is small enough for the record alone to hold it.
    for (const address_range_entry& e : entries_of(*record)) {
        if (e.type == 1) usable += e.size;
    }
    u64 expected = 0;
    for (const region& r : fw.memory_map()) {
        if (address_map_type(r.type) == 1) expected += r.pages * 4096;
    }
    EXPECT_EQ(usable, expected);
    // Only the installed map stays in pool.
    EXPECT_EQ(fw.live_pool().size(), 1u);
}

TEST_F(exit_test, ExtensionIsSetAsideOnlyBeyond96Descriptors)
{
    // The first map holds the regions, the firmware's two and the split
    // its own snapshot's pool makes.
    struct Case {
        u32 regions;
        u64 extension_bytes;
    };
    // Three descriptors come on top of the regions: 93 gives 96 and no extension, 94 gives 97 and
    // 1 * 20 + 16 = 36 bytes, 198 gives 201 and 2116 bytes.
    for (Case c : {Case{93, 0}, Case{94, 36}, Case{198, (201 - 96) * 20 + 16}}) {
        SCOPED_TRACE(c.regions);
        fragmented_map(c.regions);
        u64 pool_before = fw.live_pool().size();
        // Stop right after the extension and the unaccepted table: the first
        // map read of leave_boot_services fails.
        fw.answer_next("GetMemoryMap", fake_firmware::PASS, 2);
        fw.answer_next("GetMemoryMap", EFI_DEVICE_ERROR);
        EXPECT_EQ(exit_boot(0x99, record), EFI_LOAD_ERROR);
        u64 found = 0;
        for (const auto& [address, pages] : fw.live_pool()) {
            if (fw.pool_size(address) != 0) found = fw.pool_size(address);
        }
        // The extension is still allocated after this failure, which is what lets the test measure
        // its size.
        EXPECT_EQ(fw.live_pool().size() - pool_before, c.extension_bytes != 0 ? 1u : 0u);
        if (c.extension_bytes != 0) {
            EXPECT_EQ(found, c.extension_bytes);
        }
        // Iterates over a copy, since free_pool removes entries from the live map. Freeing them
        // gives the next case a clean start.
        for (const auto& [address, pages] : std::map<u64, u64>(fw.live_pool())) {
            fw.free_pool(address);
        }
    }
}

TEST_F(exit_test, StaleKeyIsRetriedOnceWithTheMapReadAgain)
{
    static int callbacks;
    // The lambda can use a static without capturing it, but the value survives a repeated run of
    // the test, hence the reset.
    callbacks = 0;
    exit_boot_callback counting = [](memmap_record* map, exit_boot_context* context) {
        ++callbacks;
        return fill_firmware_info(map, context);
    };
    exit_boot_context context{reinterpret_cast<uintptr_t>(record), reinterpret_cast<uintptr_t>(&record->firmware)};
    fw.refuse_exit_boot_services(1);
    ASSERT_EQ(leave_boot_services(0x99, &context, counting), EFI_SUCCESS);
    // The callback runs before each attempt, because the map read again may have another size and
    // the record must describe that one.
    EXPECT_EQ(callbacks, 2);
    EXPECT_EQ(fw.exit_boot_services_calls(), 2);
    // The second read went into the same installed record.
    EXPECT_EQ(fw.count_calls("AllocatePool"), 1u);
    EXPECT_EQ(record->firmware.map_bytes,
              reinterpret_cast<memmap_record*>(fw.config_table(memmap_handoff_guid))->map_size);
}

TEST_F(exit_test, SecondRefusalEndsWithoutAThirdAttempt)
{
    fw.refuse_exit_boot_services(2);
    EXPECT_EQ(exit_boot(0x99, record), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.exit_boot_services_calls(), 2);
    // This is a flag rather than a counter: it stays 1 after two calls, and it is set even though
    // the firmware refused both.
    EXPECT_EQ(exit_boot_services_called, 1);
    EXPECT_FALSE(fw.boot_services_exited());
}

TEST_F(exit_test, FailuresBeforeTheExitAreTheFirmwaresToReport)
{
    struct Case {
        const char* name;
        const char* service;
        efi_status status;
        efi_status expected;
    };
    const Case cases[] = {
        {"first map read", "GetMemoryMap", EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        {"first snapshot pool", "AllocatePool", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"final map installation", "InstallConfigurationTable", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The queued answer is used up by the first call of that service, so each case starts
        // without leftovers from the one before.
        fw.answer_next(c.service, c.status);
        EXPECT_EQ(exit_boot(0x99, record), c.expected);
        EXPECT_EQ(exit_boot_services_called, 0);
        EXPECT_EQ(fw.exit_boot_services_calls(), 0);
    }
    static bool refused;
    refused = false;
    exit_boot_context context{reinterpret_cast<uintptr_t>(record), reinterpret_cast<uintptr_t>(&record->firmware)};
    EXPECT_EQ(leave_boot_services(0x99, &context, [](memmap_record*, exit_boot_context*) -> efi_status {
                  refused = true;
                  return EFI_ABORTED;
              }),
              EFI_ABORTED);
    EXPECT_TRUE(refused);
    EXPECT_EQ(fw.exit_boot_services_calls(), 0);
    // The final map it had installed is taken down again.
    EXPECT_EQ(fw.config_table(memmap_handoff_guid), 0u);
    // The pool is never emptied between the cases, so this also shows that the three failed exits
    // above gave back what they took.
    EXPECT_TRUE(fw.live_pool().empty());
}

TEST_F(exit_test, ARefusedCallbackKeepsTheFinalMapTheFirmwareStillLists)
{
    // The table goes in; taking it out again is refused.
    fw.answer_next("InstallConfigurationTable", fake_firmware::PASS);
    fw.answer_next("InstallConfigurationTable", EFI_DEVICE_ERROR);
    exit_boot_context context{reinterpret_cast<uintptr_t>(record), reinterpret_cast<uintptr_t>(&record->firmware)};
    EXPECT_EQ(leave_boot_services(0x99, &context, [](memmap_record*, exit_boot_context*) -> efi_status {
                  return EFI_ABORTED;
              }),
              EFI_ABORTED);
    const u64 listed = fw.config_table(memmap_handoff_guid);
    ASSERT_NE(listed, 0u);
    // Freeing the map here would leave the firmware's table list pointing at released memory, so
    // the block has to stay allocated.
    EXPECT_EQ(fw.live_pool().count(listed), 1u);
    EXPECT_EQ(fw.exit_boot_services_calls(), 0);
}

TEST_F(exit_test, AFailedMapReadOnTheRetryEndsWithoutASecondExit)
{
    // Two reads take the first snapshot and two the final map; the read
    // after the refused exit fails.
    fw.refuse_exit_boot_services(1);
    fw.answer_next("GetMemoryMap", fake_firmware::PASS, 4);
    fw.answer_next("GetMemoryMap", EFI_DEVICE_ERROR);
    // The failed read on the retry comes back with its own status, whereas one during the first
    // snapshot turns into EFI_LOAD_ERROR.
    EXPECT_EQ(exit_boot(0x99, record), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.exit_boot_services_calls(), 1);
    EXPECT_FALSE(fw.boot_services_exited());
}

TEST_F(exit_test, AnUnacceptedTableFailureStopsBeforeTheExit)
{
    struct Case {
        const char* name;
        u32 firmware_table_version;  // 0: none, the stub builds one
        efi_status status;
        const char* message;
    };
    const Case cases[] = {
        {"firmware table of version 2", 2, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
        {"no pool for the stub's table", 0, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw.clear_console();
        fw.set_memory_map({region{0x1000000, 0x1f000, EfiConventionalMemory},
                           region{0x20000000, 0x1000, EfiUnacceptedMemoryType},
                           region{fake_firmware::FIRMWARE_AREA_BASE, fake_firmware::FIRMWARE_AREA_SIZE / 4096,
                                  EfiBootServicesData}});
        // Installing a null address removes the entry, so the table of the previous case cannot
        // reach the one in which the stub builds its own.
        fw.install_configuration_table(unaccepted_handoff_guid, 0);
        if (c.firmware_table_version != 0) {
            // The 8 extra bytes hold the bitmap that follows the structure. The table is not pool,
            // so the empty-pool check below concerns only the stub's allocations.
            auto* table = static_cast<unaccepted_memory_table*>(fw.firmware_alloc(sizeof(unaccepted_memory_table) + 8, 8));
            *table = unaccepted_memory_table{c.firmware_table_version, UNACCEPTED_UNIT_BYTES, 0x20000000, 8};
            fw.install_configuration_table(unaccepted_handoff_guid, reinterpret_cast<uintptr_t>(table));
        } else {
            // The first snapshot's pool, then the table's.
            fw.answer_next("AllocatePool", fake_firmware::PASS);
            fw.answer_next("AllocatePool", EFI_OUT_OF_RESOURCES);
        }
        EXPECT_EQ(exit_boot(0x99, record), c.status);
        EXPECT_EQ(fw.console_text(), c.message);
        EXPECT_EQ(fw.exit_boot_services_calls(), 0);
        EXPECT_EQ(exit_boot_services_called, 0);
        // The private snapshot went back.
        EXPECT_TRUE(fw.live_pool().empty());
    }
}

TEST_F(exit_test, UnacceptedMemoryIsRecordedAndHandedOverAsUsable)
{
    // Two unaccepted runs, of 32 and 16 MiB in 2 MiB units, with reserved
    // memory before and between them.
    fw.set_memory_map({region{0x1000000, 0x1e000, EfiConventionalMemory},
                       region{0x1f000000, 0x1000, EfiReservedMemoryType},
                       region{0x20000000, 0x2000, EfiUnacceptedMemoryType},
                       region{0x22000000, 0x1000, EfiReservedMemoryType},
                       region{0x23000000, 0x1000, EfiUnacceptedMemoryType},
                       region{fake_firmware::FIRMWARE_AREA_BASE, fake_firmware::FIRMWARE_AREA_SIZE / 4096,
                              EfiBootServicesData}});
    ASSERT_EQ(exit_boot(0x99, record), EFI_SUCCESS);
    const auto* table = reinterpret_cast<unaccepted_memory_table*>(fw.config_table(unaccepted_handoff_guid));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(unaccepted_memory_table_ptr, reinterpret_cast<uintptr_t>(table));
    EXPECT_EQ(table->base_address, 0x20000000u);
    ASSERT_EQ(table->bitmap_bytes, 4u);
    // Units 0-15 and 24-31 are pending; the reserved units between are not.
    u32 bits = 0;
    std::memcpy(&bits, const_cast<unaccepted_memory_table*>(table)->pending_bits(), 4);
    // The second run starts at unit (0x23000000 - 0x20000000) / 0x200000 = 24. Bits 0-15 give
    // 0x0000ffff and bits 24-31 give 0xff000000.
    EXPECT_EQ(bits, 0xff00ffffu);
    // Both runs reach the kernel proper as usable RAM.
    std::vector<address_range_entry> entries = entries_of(*record);
    // The reserved regions on either side keep these runs from merging with other usable memory,
    // so the exact entries can be looked up.
    EXPECT_NE(std::find(entries.begin(), entries.end(), address_range_entry{0x20000000, 0x2000000, 1}), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), address_range_entry{0x23000000, 0x1000000, 1}), entries.end());
}

TEST_F(exit_test, MapGrownPastTheRoomSetAsideFailsTheConversionAfterTheExit)
{
    // The first snapshot has too few descriptors for an extension; by the
    // final map an event has scattered pages over free memory.
    fragmented_map(60);
    int reads = 0;
    fw.on_call = [&](const std::string& service) {
        // Reads 1 and 2 take the first snapshot, whose roughly 63 descriptors call for no
        // extension. Changing the map at read 3 makes the final one outgrow the 128 entries after
        // that decision.
        if (service == "GetMemoryMap" && ++reads == 3) {
            scatter_pages(fw, 0x20000000, 40, EfiACPIMemoryNVS);
        }
    };
    EXPECT_EQ(exit_boot(0x99, record), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(exit_boot_services_called, 1);
    // Boot services are already gone when the conversion fails, so the caller gets an error it can
    // no longer handle through them.
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_EQ(record->header.setup_node_list, 0u);
}

TEST_F(exit_test, FragmentedMapFillsTheRecordAndTheExtension)
{
    fragmented_map(198);
    ASSERT_EQ(exit_boot(0x99, record), EFI_SUCCESS);
    EXPECT_EQ(record->address_map_count, 128);
    ASSERT_NE(record->header.setup_node_list, 0u);
    const auto* node = reinterpret_cast<const setup_node*>(record->header.setup_node_list);
    EXPECT_EQ(node->type, SETUP_NODE_EXTRA_ADDRESS_MAP);
    // A lower bound only: the firmware's own regions and the splits made by pool allocations add
    // entries beyond the 198.
    EXPECT_GE(node->length / 20, 198u - 128);
}

}  // namespace
