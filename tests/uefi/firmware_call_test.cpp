// The dispatcher: status conversions, the native x64 call into the fake
// firmware, and the 32-bit slot as the gate receives it (through the host
// hook), with the 32-bit table layouts placed below 4 GiB.
#include <cstring>
#include <vector>

#include "boot/uefi/boot_services.h"
#include "boot/uefi/firmware_call_host.h"
#include "boot/uefi/memory_services.h"
#include "tests/uefi/firmware_fixture.h"

namespace {

// UEFI marks an error by the top bit of the status, which is bit 31 for 32-bit firmware and bit 63
// for the stub. Widening moves that bit and keeps the code, so 0x80000002 becomes
// 0x8000000000000002, and narrowing does the reverse. A plain zero extension would leave bit 63
// clear and turn each error into a warning.
TEST(StatusConversion, ThirtyTwoBitStatusesWidenAndNarrowAtTheErrorBit)
{
    EXPECT_EQ(widen_status32(0x80000002), EFI_INVALID_PARAMETER);
    EXPECT_EQ(widen_status32(0x80000005), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(widen_status32(0), EFI_SUCCESS);
    EXPECT_EQ(widen_status32(0x00000004), 4u);  // a warning stays a warning
    EXPECT_EQ(narrow_status64(EFI_INVALID_PARAMETER), 0x80000002u);
    EXPECT_EQ(narrow_status64(EFI_SUCCESS), 0u);
    EXPECT_EQ(narrow_status64(EFI_LOAD_ERROR), 0x80000001u);
}

using native_call_test = firmware_test;

TEST_F(native_call_test, ServicesReachTheFirmwareThroughItsTables)
{
    u64 buffer = 0;
    ASSERT_EQ(efi_allocate_pool(EfiLoaderData, 100, &buffer), EFI_SUCCESS);
    EXPECT_EQ(fw.live_pool().count(buffer), 1u);
    EXPECT_EQ(efi_free_pool(buffer), EFI_SUCCESS);
    EXPECT_TRUE(fw.live_pool().empty());

    // The prepared status goes to the next AllocatePool call, so this allocation fails where the
    // first one, with the same arguments, succeeded.
    fw.answer_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_allocate_pool(EfiLoaderData, 100, &buffer), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_stall(250), EFI_SUCCESS);
    EXPECT_EQ(fw.stalled_microseconds, 250u);
}

// ---- 32-bit firmware, as the gate sees it ----

struct recorded_call {
    // In these tests this is the made-up address 0xf0000000 plus the slot number, which slot_of
    // computes for comparison.
    u32 function;
    std::vector<u32> slots;
};
// Recording goes through globals because the hook is a plain function without a context argument.
// The fixture's constructor clears them, so no test sees calls of an earlier one.
std::vector<recorded_call> recorded;
u32 next_result = 0;
// A 32-bit service that writes its out-pointer (slot index) with this value.
int write_slot = -1;
// The constructor does not reset this value; it is read only while write_slot is not negative.
u32 write_value = 0;

// Takes the place of the gate: it copies all eight slots, whatever number the service uses, and
// returns next_result as the raw 32-bit status.
u32 record_call(u32 function, const u32 slots[8])
{
    recorded.push_back({function, std::vector<u32>(slots, slots + 8)});
    if (write_slot >= 0) {
        // 32-bit firmware stores four bytes through a 32-bit pointer.
        u32 value = write_value;
        // The slot holds only a 32-bit address, so the target variable must lie below 4 GiB. Tests
        // that set write_slot take it from firmware_alloc rather than from the stack.
        std::memcpy(reinterpret_cast<void*>(uintptr_t(slots[write_slot])), &value, 4);
    }
    return next_result;
}

class fw32_test : public firmware_test {
protected:
    // The base constructor has already installed the 64-bit fake as the stub's firmware. This one
    // then redirects the stub to hand-built 32-bit tables and to record_call.
    fw32_test()
    {
        recorded.clear();
        next_result = 0;
        write_slot = -1;
        auto* bs = static_cast<efi_boot_services_layout<efi_width32>*>(fw.firmware_alloc(sizeof(efi_boot_services_layout<efi_width32>)));
        u32* slots = reinterpret_cast<u32*>(&bs->raise_tpl);
        // Each service pointer after the 24-byte header gets a distinct value, so a recorded
        // address tells which table field the stub loaded.
        for (u32 i = 0; i < (sizeof(*bs) - sizeof(efi_table_header)) / 4; ++i) {
            slots[i] = 0xf0000000 + i;  // "function address" = slot number
        }
        auto* st = static_cast<efi_system_table_layout<efi_width32>*>(fw.firmware_alloc(sizeof(efi_system_table_layout<efi_width32>)));
        st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
        st->boot_services = u32(reinterpret_cast<uintptr_t>(bs));
        system_table32 = st;
        fw_systab = reinterpret_cast<uintptr_t>(st);
        fw_native64 = 0;
        fw32_host_handler = record_call;
    }
    // The switch and the hook are globals that outlive the fixture, so native calls must be
    // restored for the tests that follow.
    ~fw32_test() override
    {
        fw_native64 = 1;
        fw32_host_handler = nullptr;
    }
    // The inverse of the filling loop: a field at offset 36 is slot (36 - 24) / 4 = 3 and holds
    // 0xf0000003.
    static u32 slot_of(u32 offset) { return 0xf0000000 + (offset - 24) / 4; }

    efi_system_table_layout<efi_width32>* system_table32;
};

TEST_F(fw32_test, WideParametersTakeTwoSlotsLowHalfFirst)
{
    efi_free_pages(0x000123456789a000ull, 3);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].function, slot_of(offsetof(efi_boot_services_layout<efi_width32>, free_pages)));
    EXPECT_EQ(recorded[0].slots[0], 0x6789a000u);
    EXPECT_EQ(recorded[0].slots[1], 0x00012345u);
    // The page count moves to the third slot because the 64-bit address fills the first two.
    EXPECT_EQ(recorded[0].slots[2], 3u);
}

TEST_F(fw32_test, PageCountsNeverLoseTheirUpperHalf)
{
    // AllocatePages takes a 32-bit count here: 2^32 + 1 pages would reach
    // the firmware as 1 page. Nothing that large lies below 4 GiB anyway.
    u64 address = 0;
    EXPECT_EQ(alloc_pages_max(((1ull << 32) + 1) * EFI_PAGE_SIZE, &address, ~0ull), EFI_OUT_OF_RESOURCES);
    // This is 0x100001 pages, one more than fit below 4 GiB, although the count itself fits 32
    // bits.
    EXPECT_EQ(alloc_pages_max(0x100001000, &address, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(recorded.empty());

    // All of the 4 GiB is still asked for, below the lowered ceiling.
    u64* place = static_cast<u64*>(fw.firmware_alloc(8, 8));
    EXPECT_EQ(alloc_pages_max(0x100000000, place, ~0ull), EFI_SUCCESS);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].function, slot_of(offsetof(efi_boot_services_layout<efi_width32>, allocate_pages)));
    EXPECT_EQ(recorded[0].slots[0], u32(AllocateMaxAddress));
    EXPECT_EQ(recorded[0].slots[2], 0x100000u);
    // The variable carries the ceiling in and the address out. The hook writes nothing here, so
    // what remains is the ceiling the stub passed: ~0 lowered to 0xffffffff.
    EXPECT_EQ(*place, 0xffffffffu);
}

TEST_F(fw32_test, StatusesAreWidenedAndExitNarrowsItsStatus)
{
    next_result = 0x80000005;
    u64 size = 0;
    u64 key = 0;
    u64 desc_size = 0;
    u32 version = 0;
    EXPECT_EQ(efi_get_memory_map(&size, nullptr, &key, &desc_size, &version), EFI_BUFFER_TOO_SMALL);

    next_result = 0;
    efi_exit(0x1234, EFI_INVALID_PARAMETER);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].function, slot_of(offsetof(efi_boot_services_layout<efi_width32>, exit)));
    EXPECT_EQ(recorded[1].slots[0], 0x1234u);
    // The status travels the other way here, from stub to firmware, so it must be narrowed to keep
    // its error bit within the 32-bit slot.
    EXPECT_EQ(recorded[1].slots[1], 0x80000002u);
}

TEST_F(fw32_test, PointersWrittenByThe32BitServiceReadBackWithAZeroUpperHalf)
{
    // The variable lies below 4 GiB, as everything handed to 32-bit firmware.
    u64* pool = static_cast<u64*>(fw.firmware_alloc(8, 8));
    *pool = ~0ull;
    // The out-pointer is the third argument of AllocatePool, after type and size, each of which
    // takes one slot.
    write_slot = 2;
    write_value = 0x00345000;
    EXPECT_EQ(efi_allocate_pool(EfiLoaderData, 0x1234, pool), EFI_SUCCESS);
    // The hook stores four bytes only. Had the stub not cleared the upper half, the old ones would
    // remain and this would read 0xffffffff00345000.
    EXPECT_EQ(*pool, 0x00345000u);
    EXPECT_EQ(recorded[0].slots[0], u32(EfiLoaderData));
    EXPECT_EQ(recorded[0].slots[1], 0x1234u);
}

TEST_F(fw32_test, ConfigurationTableEntriesAreTwentyBytesAndHandlesFourBytes)
{
    auto* entries = static_cast<efi_configuration_table_layout<efi_width32>*>(
        fw.firmware_alloc(3 * sizeof(efi_configuration_table_layout<efi_width32>), 4));
    entries[0].vendor_guid = EFI_GLOBAL_VARIABLE_GUID;
    entries[0].vendor_table = 0x1111;
    entries[1].vendor_guid = DXE_SERVICES_TABLE_GUID;
    entries[1].vendor_table = 0x2222;
    entries[2].vendor_guid = memmap_handoff_guid;
    entries[2].vendor_table = 0x3333;
    system_table32->configuration_table = u32(reinterpret_cast<uintptr_t>(entries));
    system_table32->number_of_table_entries = 3;
    // A 16-byte GUID and a 4-byte pointer make the stride 20. The entries looked up are the second
    // and third, because the first would be found with a wrong stride too.
    EXPECT_EQ(find_config_table(DXE_SERVICES_TABLE_GUID), 0x2222u);
    EXPECT_EQ(find_config_table(memmap_handoff_guid), 0x3333u);
    EXPECT_EQ(find_config_table(TESQA_EFI_INITRD_MEDIA_GUID), 0u);

    const u32 handles[3] = {7, 8, 9};
    // Handle 2 lies at byte 8; a stride of eight bytes would read past the end of the array.
    EXPECT_EQ(efi_handle_at(reinterpret_cast<uintptr_t>(handles), 2), 9u);
}

}  // namespace
