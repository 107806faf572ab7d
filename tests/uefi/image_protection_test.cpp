// Kernel image protection through the memory-attribute protocol or the DXE
// services table, and the five-level paging preparation and switch.
#include <cstring>
#include <vector>

#include "boot/core/cpu.h"
#include "boot/core/paging_switch.h"
#include "boot/uefi/held_allocations.h"
#include "boot/uefi/image_protection.h"
#include "boot/uefi/paging_levels.h"
#include "platform/fake_cpu/fake_cpu.h"
#include "platform/fake_firmware/fake_firmware32.h"
#include "tests/uefi/firmware_fixture.h"
#include "tests/uefi/stub_doubles.h"
#include "tests/uefi/uefi_globals.h"

namespace {

using namespace fake_firmware;
using call = memory_attribute_recorder::call;

// Runs the image-protection and paging-switch code against fake firmware, a fake CPU and stub
// doubles, and compares recorded calls, page attributes, console text and live allocations with
// exact expectations. The tested code finds its interfaces and state in globals, so the tests set
// these before a call and the fixture resets them. Protected pages are followed from hold_pages
// through protect_range_rx to release_held_allocations. The paging tests look first at how the
// trampoline area is filled, then at the root table that apply_paging_levels passes to a recorded
// trampoline run.
class protection_test : public firmware_test {
public:
    protection_test()
    {
        // GoogleTest builds a new fixture for each test, so this runs before each body. Tests
        // leave globals such as mem_attr_proto and no5lvl_requested set, which would leak into the
        // next one.
        reset_uefi_globals();
        fake_cpu::reset();
        stub_doubles::reset();
    }
};

TEST_F(protection_test, MemoryAttributeProtocolMakesWholePagesReadOnlyAndExecutable)
{
    memory_attribute_recorder recorder(fw);
    mem_attr_proto = recorder.protocol();
    // The range is widened to whole pages: 0x1000800 rounds down to 0x1000000 and its end
    // 0x1001800 up to 0x1002000, so the calls cover 0x2000 bytes.
    EXPECT_EQ(protect_range_rx(0x1000800, 0x1000), EFI_SUCCESS);
    // The old attributes are read first, as a later release needs them. RO is set before XP is
    // cleared, so the pages are not writable and executable in between.
    EXPECT_EQ(recorder.calls, (std::vector<call>{{'g', 0x1000000, 0x2000, 0},
                                                 {'s', 0x1000000, 0x2000, EFI_MEMORY_RO},
                                                 {'c', 0x1000000, 0x2000, EFI_MEMORY_XP}}));
    EXPECT_EQ(recorder.attributes_of(0x1001000), EFI_MEMORY_RO);

    // With DXE services too, only the protocol is used.
    dxe_services_table dxe(fw);
    ::dxe_services = dxe.table();
    recorder.calls.clear();
    EXPECT_EQ(protect_range_rx(0x2000000, 0x3000), EFI_SUCCESS);
    EXPECT_EQ(recorder.calls.size(), 3u);
    EXPECT_TRUE(dxe.set_calls.empty());

    // Nothing to do for an empty range.
    recorder.calls.clear();
    EXPECT_EQ(protect_range_rx(0x2000000, 0), EFI_SUCCESS);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(protection_test, MemoryAttributeFailuresAreReported)
{
    memory_attribute_recorder recorder(fw);
    mem_attr_proto = recorder.protocol();
    recorder.set_error = EFI_UNSUPPORTED;
    EXPECT_EQ(protect_range_rx(0x1000000, 0x1000), EFI_UNSUPPORTED);
    // A refused RO ends the work after get and set. XP is not cleared, so still-writable pages do
    // not become executable.
    EXPECT_EQ(recorder.calls.size(), 2u);
    EXPECT_NE(fw.console_text().find("WARNING: Failed to set EFI_MEMORY_RO attribute"), std::string::npos);

    recorder.set_error = EFI_SUCCESS;
    recorder.clear_error = EFI_ACCESS_DENIED;
    EXPECT_EQ(protect_range_rx(0x1000000, 0x1000), EFI_ACCESS_DENIED);
    EXPECT_NE(fw.console_text().find("WARNING: Failed to clear EFI_MEMORY_XP attribute"), std::string::npos);
}

// Without the protocol, protect_range_rx walks the descriptors of the DXE services table and puts
// plain write-back on the parts that carry RO or XP. It lifts restrictions and adds none.
TEST_F(protection_test, DxeServicesOnlyUnprotectSystemMemoryThatCarriesRoOrXp)
{
    dxe_services_table dxe(fw);
    ::dxe_services = dxe.table();
    using set_call = dxe_services_table::set_call;
    struct Case {
        const char* name;
        std::vector<dxe_services_table::gcd_descriptor> gcd;
        u64 start, size;
        std::vector<set_call> expected;
    };
    // In the first case the range is [0x1400000, 0x1c00000). The first descriptor ends at
    // 0x1800000 without RO or XP and is skipped; the second is clipped to 0x1c00000 - 0x1800000 =
    // 0x400000. A descriptor of length 0 has to end the walk, since the next lookup would be at
    // the same address for ever.
    const Case cases[] = {
        {"plain then XP",
         {{0x1000000, 0x800000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB},
          {0x1800000, 0x800000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_XP}},
         0x1400000, 0x800000, {{0x1800000, 0x400000, EFI_MEMORY_WB}}},
        {"overlap clipped to the page range of an unaligned start",
         {{0x1000000, 0x1000000, EfiGcdMemoryTypeMoreReliable, EFI_MEMORY_RO}},
         0x1200800, 0x1000, {{0x1200000, 0x2000, EFI_MEMORY_WB}}},
        {"memory-mapped I/O is left alone even with XP",
         {{0x1000000, 0x1000000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_XP}}, 0x1000000, 0x1000, {}},
        {"a descriptor that does not advance ends the walk",
         {{0x1000000, 0, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP}}, 0x1000000, 0x1000,
         {}},
        {"no descriptor ends the walk with success", {}, 0x1000000, 0x1000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dxe.descriptors = c.gcd;
        dxe.set_calls.clear();
        EXPECT_EQ(protect_range_rx(c.start, c.size), EFI_SUCCESS);
        EXPECT_EQ(dxe.set_calls, c.expected);
    }

    dxe.descriptors = {{0x1000000, 0x1000000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP}};
    dxe.set_error = EFI_UNSUPPORTED;
    // Unlike a failure of the protocol, a refused change here is a warning and the result stays
    // success. The printed status is EFI_UNSUPPORTED, the 64-bit error bit plus 3.
    EXPECT_EQ(protect_range_rx(0x1000000, 0x2000), EFI_SUCCESS);
    EXPECT_NE(fw.console_text().find("WARNING: Unable to unprotect memory range [01000000,01002000]: 8000000000000003"),
              std::string::npos)
        << fw.console_text();

    // Neither interface: nothing happens, successfully.
    ::dxe_services = 0;
    EXPECT_EQ(protect_range_rx(0x1000000, 0x2000), EFI_SUCCESS);
    // Nothing was made read-only, so nothing is held to be put back.
    EXPECT_EQ(held_allocation_count, 0u);
}

TEST_F(protection_test, RemapStubImageSetsCodeAndDataAttributes)
{
    remap_stub_image(0x1000000, 0x10000, 0x4000);  // no protocol: nothing
    // Constructing the recorder installs the protocol. This test does not set mem_attr_proto, so
    // remap_stub_image has to find the protocol through the firmware.
    memory_attribute_recorder recorder(fw);
    recorder.current_attributes = EFI_MEMORY_XP;
    remap_stub_image(0x1000000, 0x10000, 0x4000);
    // The whole image starts no-execute, so the data after the first 0x4000 bytes already is as
    // wanted and gets no call.
    EXPECT_EQ(recorder.calls, (std::vector<call>{{'g', 0x1000000, 0x10000, 0},
                                                 {'s', 0x1000000, 0x4000, EFI_MEMORY_RO},
                                                 {'c', 0x1000000, 0x4000, EFI_MEMORY_XP}}));
    recorder.calls.clear();
    fw.page_attributes().clear();
    recorder.current_attributes = 0;
    remap_stub_image(0x1000000, 0x10000, 0x4000);
    // Now the code has no XP to clear, but the data needs it: from 0x1000000 + 0x4000, over
    // 0x10000 - 0x4000 = 0xc000 bytes.
    EXPECT_EQ(recorder.calls, (std::vector<call>{{'g', 0x1000000, 0x10000, 0},
                                                 {'s', 0x1000000, 0x4000, EFI_MEMORY_RO},
                                                 {'s', 0x1004000, 0xc000, EFI_MEMORY_XP}}));
    recorder.calls.clear();
    recorder.get_error = EFI_UNSUPPORTED;
    remap_stub_image(0x1000000, 0x10000, 0x4000);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_NE(fw.console_text().find("WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000003"),
              std::string::npos);
}

// ---- giving protected pages back ----

// Four pages held like the kernel buffer, the second of them protected,
// then everything released as a failed boot does.
TEST_F(protection_test, ReleaseGivesProtectedPagesBackAsTheyWereOrKeepsThem)
{
    struct Case {
        const char* name;
        // Runs after the pages are held and before they are protected, so it can plant failures
        // for either phase.
        void (*arrange)(firmware&, memory_attribute_recorder&);
        std::vector<call> restore;  // the calls after the protection's three
        bool given_back;
        u64 attributes_after;  // of the protected page
    };
    constexpr u64 page = 0x20001000;
    // Restoring runs backwards: RO is cleared first, then XP is set again if the page had it. If a
    // step fails or the old state is unknown, the block stays allocated, because freed memory that
    // is still read-only would fault for its next owner. An end value of 0 means that RO was
    // cleared but XP refused.
    const Case cases[] = {
        {"no-execute before: RO cleared, XP set again",
         [](firmware&, memory_attribute_recorder&) {},
         {{'c', page, 0x1000, EFI_MEMORY_RO}, {'s', page, 0x1000, EFI_MEMORY_XP}}, true, EFI_MEMORY_XP},
        {"executable before: only RO cleared",
         [](firmware&, memory_attribute_recorder& r) { r.current_attributes = 0; },
         {{'c', page, 0x1000, EFI_MEMORY_RO}}, true, 0},
        {"a refused RO is cleared all the same, XP was never touched",
         [](firmware& f, memory_attribute_recorder&) { f.answer_next("SetMemoryAttributes", EFI_ACCESS_DENIED); },
         {{'c', page, 0x1000, EFI_MEMORY_RO}}, true, EFI_MEMORY_XP},
        {"earlier attributes unknown: kept",
         [](firmware& f, memory_attribute_recorder&) { f.answer_next("GetMemoryAttributes", EFI_DEVICE_ERROR); },
         {}, false, EFI_MEMORY_RO},
        {"RO not cleared: kept",
         [](firmware& f, memory_attribute_recorder&) {
             // The first clear is the protection's, of XP, and is let through; the second is the
             // release's, of RO, and is refused.
             f.answer_next("ClearMemoryAttributes", PASS);
             f.answer_next("ClearMemoryAttributes", EFI_ACCESS_DENIED);
         },
         {{'c', page, 0x1000, EFI_MEMORY_RO}}, false, EFI_MEMORY_RO},
        {"XP not set again: kept",
         [](firmware& f, memory_attribute_recorder&) {
             f.answer_next("SetMemoryAttributes", PASS);
             f.answer_next("SetMemoryAttributes", EFI_ACCESS_DENIED);
         },
         {{'c', page, 0x1000, EFI_MEMORY_RO}, {'s', page, 0x1000, EFI_MEMORY_XP}}, false, 0},
        {"protocol gone: kept",
         [](firmware& f, memory_attribute_recorder& r) {
             // The release looks the protocol up again instead of relying on mem_attr_proto. The
             // hook removes it at that lookup, after the protection has already worked.
             f.on_call = [&f, &r](const std::string& service) {
                 if (service == "LocateProtocol") f.uninstall(r.handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID);
             };
         },
         {}, false, EFI_MEMORY_RO},
        {"another protocol in its place: kept",
         [](firmware& f, memory_attribute_recorder& r) {
             f.on_call = [&f, &r](const std::string& service) {
                 if (service != "LocateProtocol") return;
                 f.uninstall(r.handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID);
                 // The replacement is at another address. The release must notice that it is not
                 // the protocol that protected the page and make no call through it.
                 f.install(f.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, f.firmware_alloc_address(24, 8));
             };
         },
         {}, false, EFI_MEMORY_RO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware& f = fw;
        reset_uefi_globals();
        f.clear_console();
        // A hook from an earlier case refers to that case's recorder, which no longer exists, so
        // it is removed before the next one is set up.
        f.on_call = nullptr;
        f.page_attributes().clear();
        memory_attribute_recorder recorder(f);
        mem_attr_proto = recorder.protocol();
        u64 pages = page - 0x1000;
        ASSERT_EQ(f.allocate_pages(AllocateAddress, EfiLoaderCode, 4, &pages), EFI_SUCCESS);
        hold_pages(pages, 0x4000);
        c.arrange(f, recorder);
        protect_range_rx(page + 0x10, 0x100);
        // The count so far differs by case, as a refused RO ends the protection early; it marks
        // where the release's calls begin.
        const size_t protection_calls = recorder.calls.size();
        release_held_allocations();
        EXPECT_EQ(std::vector<call>(recorder.calls.begin() + long(protection_calls), recorder.calls.end()), c.restore);
        EXPECT_TRUE(f.read_only_frees().empty());
        // The block is kept or freed as a whole: one unrestorable page keeps its three neighbours
        // too.
        EXPECT_EQ(f.live_allocations(), c.given_back ? 0u : 1u);
        EXPECT_EQ(recorder.attributes_of(page), c.attributes_after);
        const bool warned = f.console_text().find("EFI stub: WARNING: Unable to restore memory range "
                                                  "[20001000,20002000], keeping it allocated") != std::string::npos;
        EXPECT_EQ(warned, !c.given_back) << f.console_text();
        EXPECT_EQ(held_allocation_count, 0u);
        // The next case asks for the same fixed address, so a kept block is freed here. Its
        // attributes are dropped first, or this would be a free of read-only memory.
        if (!c.given_back) {
            f.page_attributes().clear();
            f.free_pages(pages, 4);
        }
    }
}

// In mixed mode every 64-bit argument of the protocol's members takes two
// slots, low half first, on the way in and on the way back.
TEST_F(protection_test, ProtectionIsUndoneThrough32BitFirmware)
{
    memory_attribute_recorder recorder(fw);
    fw.uninstall(recorder.handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID);
    firmware32 fw32(fw);
    auto u64_at = [](const u32* s, u32 i) { return s[i] | u64(s[i + 1]) << 32; };
    // The three words are 32-bit function addresses in the order get, set, clear. Slot 0 is the
    // protocol pointer, so address and size start at slots 1 and 3. Slot 5 starts the attribute
    // value or, for get, is a one-slot pointer to the result.
    const u32 self = fw32.add_words({
        fw32.add_function([&](const u32* s) {
            return firmware32::status32(recorder.get(u64_at(s, 1), u64_at(s, 3), firmware32::pointer<u64>(s, 5)));
        }),
        fw32.add_function([&](const u32* s) {
            return firmware32::status32(recorder.set(u64_at(s, 1), u64_at(s, 3), u64_at(s, 5)));
        }),
        fw32.add_function([&](const u32* s) {
            return firmware32::status32(recorder.clear(u64_at(s, 1), u64_at(s, 3), u64_at(s, 5)));
        }),
    });
    fw.install(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, self);
    mem_attr_proto = 0xdeadbeef00000000;  // the firmware writes only the low half
    // The stale upper half must be cleared on the way, or calls through mem_attr_proto would go to
    // an address beginning with 0xdeadbeef.
    ASSERT_EQ(efi_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &mem_attr_proto), EFI_SUCCESS);
    u64 pages = 0x20000000;
    ASSERT_EQ(fw.allocate_pages(AllocateAddress, EfiLoaderCode, 2, &pages), EFI_SUCCESS);
    hold_pages(pages, 0x2000);

    ASSERT_EQ(protect_range_rx(pages, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(recorder.attributes_of(pages + 0x1000), EFI_MEMORY_RO);
    release_held_allocations();

    // The last two calls undo the first three. XP is set again because the old attributes came
    // back intact through the 32-bit pointer.
    EXPECT_EQ(recorder.calls, (std::vector<call>{{'g', pages, 0x2000, 0},
                                                 {'s', pages, 0x2000, EFI_MEMORY_RO},
                                                 {'c', pages, 0x2000, EFI_MEMORY_XP},
                                                 {'c', pages, 0x2000, EFI_MEMORY_RO},
                                                 {'s', pages, 0x2000, EFI_MEMORY_XP}}));
    EXPECT_EQ(recorder.attributes_of(pages + 0x1000), EFI_MEMORY_XP);
    EXPECT_TRUE(fw.read_only_frees().empty());
    EXPECT_EQ(fw.live_allocations(), 0u);
}

// ---- five-level paging ----

void give_la57(bool la57)
{
    // Leaf 0 reports 7 as the highest basic leaf, so that leaf 7 counts as present.
    fake_cpu::cpu().set_cpuid(0, {7, 0, 0, 0});
    // LA57 is bit 16 of ECX, the third register of leaf 7, subleaf 0.
    fake_cpu::cpu().set_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});
}

TEST_F(protection_test, TrampolineAreaIsPreparedOnlyWithLa57On64BitFirmware)
{
    give_la57(false);
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    EXPECT_EQ(paging_trampoline, 0u);
    EXPECT_EQ(fw.count_calls("AllocatePages"), 0u);

    give_la57(true);
    memory_attribute_recorder recorder(fw);
    mem_attr_proto = recorder.protocol();
    fw.answer_next("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(paging_trampoline, 0u);

    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    const u64 area = paging_trampoline;
    ASSERT_NE(area, 0u);
    // The switch has to leave long mode, because LA57 cannot be changed inside it, so the area
    // must be reachable with 32-bit addresses up to its last byte.
    EXPECT_LE(area + PAGING_TRAMPOLINE_AREA_BYTES - 1, 0xffffffffu);
    EXPECT_EQ(area % EFI_PAGE_SIZE, 0u);
    const u8* code = reinterpret_cast<const u8*>(area);
    EXPECT_EQ(std::memcmp(code, paging_switch_trampoline, trampoline_patch_offset), 0);
    u32 target = 0;
    u32 original = 0;
    std::memcpy(&target, code + trampoline_patch_offset, 4);
    std::memcpy(&original, paging_switch_trampoline + trampoline_patch_offset, 4);
    // The patched field holds an offset from the start of the code, and the copy adds its own
    // address: offset 0x40 in an area at 0x9000 would become 0x9040.
    EXPECT_EQ(target, original + u32(area));
    EXPECT_EQ(std::memcmp(code + trampoline_patch_offset + 4, paging_switch_trampoline + trampoline_patch_offset + 4,
                          TRAMPOLINE_CODE_BYTES - trampoline_patch_offset - 4),
              0);
    for (u32 i = TRAMPOLINE_CODE_BYTES; i < EFI_PAGE_SIZE; ++i) {
        ASSERT_EQ(code[i], NOP_OPCODE) << i;
    }
    // Protection stops after the first page. The second has to stay writable, as the new top-level
    // table is written there at the switch.
    EXPECT_EQ(recorder.calls, (std::vector<call>{{'g', area, 0x1000, 0},
                                                 {'s', area, 0x1000, EFI_MEMORY_RO},
                                                 {'c', area, 0x1000, EFI_MEMORY_XP}}));

    // 32-bit firmware never gets an area.
    paging_trampoline = 0;
    fw_native64 = 0;
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    fw_native64 = 1;
    EXPECT_EQ(paging_trampoline, 0u);
}

struct alignas(4096) table_page {
    u64 entries[512];
};

TEST_F(protection_test, SwitchesOnlyWhenTheWantedModeDiffers)
{
    auto* area = static_cast<u8*>(fw.firmware_alloc(PAGING_TRAMPOLINE_AREA_BYTES, EFI_PAGE_SIZE));
    const u64 area_address = reinterpret_cast<uintptr_t>(area);
    auto* top = static_cast<table_page*>(fw.firmware_alloc(EFI_PAGE_SIZE, EFI_PAGE_SIZE));
    const u64 top_address = reinterpret_cast<uintptr_t>(top);
    auto& cpu = fake_cpu::cpu();

    // Four levels and five wanted, but no area: the firmware's mode stays.
    cpu.cr3 = top_address | 0x18;  // cache bits are not part of the table address
    cpu.cr4 &= ~CR4_LA57;
    apply_paging_levels();
    EXPECT_TRUE(stub_doubles::trampoline_runs.empty());

    // Four to five: a new level-5 table whose only entry is the old top.
    paging_trampoline = area_address;
    // Junk filling, so that the check of entries 1 to 511 catches a table that was not cleared.
    std::memset(area + EFI_PAGE_SIZE, 0xee, EFI_PAGE_SIZE);
    apply_paging_levels();
    ASSERT_EQ(stub_doubles::trampoline_runs.size(), 1u);
    EXPECT_EQ(stub_doubles::trampoline_runs[0], std::make_pair(area_address, area_address + EFI_PAGE_SIZE));
    const auto* level5 = reinterpret_cast<const u64*>(area + EFI_PAGE_SIZE);
    // The 0x18 cache bits of CR3 are gone; 0x67 is present, writable, user, accessed and dirty.
    EXPECT_EQ(level5[0], top_address | 0x67);
    for (int i = 1; i < 512; ++i) {
        ASSERT_EQ(level5[i], 0u);
    }
    EXPECT_EQ(cpu.gdt_limit, 0x17);
    EXPECT_EQ(cpu.gdt_base, reinterpret_cast<uintptr_t>(switch_gdt));
    // Entry 1 is a flat 32-bit code segment and entry 2 its 64-bit twin: flags 0xc select the
    // 32-bit default size, 0xa long mode.
    EXPECT_EQ(switch_gdt[1], 0x00cf9b000000ffffu);
    EXPECT_EQ(switch_gdt[2], 0x00af9b000000ffffu);

    // Same mode: nothing.
    stub_doubles::trampoline_runs.clear();
    // The double records a run without changing CR4, so four levels are still in use, and now four
    // are wanted.
    no5lvl_requested = 1;
    apply_paging_levels();
    EXPECT_TRUE(stub_doubles::trampoline_runs.empty());

    // Five to four with the level-4 table below 4 GiB: it becomes the root.
    auto* level4_low = static_cast<table_page*>(fw.firmware_alloc(EFI_PAGE_SIZE, EFI_PAGE_SIZE));
    top->entries[0] = reinterpret_cast<uintptr_t>(level4_low) | 0x63;
    cpu.cr4 |= CR4_LA57;
    apply_paging_levels();
    ASSERT_EQ(stub_doubles::trampoline_runs.size(), 1u);
    EXPECT_EQ(stub_doubles::trampoline_runs[0].second, reinterpret_cast<uintptr_t>(level4_low));

    // Above 4 GiB (host memory lies there): copied into page 2.
    auto* level4_high = new table_page{};
    ASSERT_GT(reinterpret_cast<uintptr_t>(level4_high), 0xffffffffu);
    for (int i = 0; i < 512; ++i) level4_high->entries[i] = 0x1000 * i + 0x83;
    top->entries[0] = reinterpret_cast<uintptr_t>(level4_high) | 0x63;
    apply_paging_levels();
    ASSERT_EQ(stub_doubles::trampoline_runs.size(), 2u);
    // CR3 is loaded from 32-bit code, which would cut off a root above 4 GiB, so the copy in the
    // area takes its place.
    EXPECT_EQ(stub_doubles::trampoline_runs[1].second, area_address + EFI_PAGE_SIZE);
    EXPECT_EQ(std::memcmp(area + EFI_PAGE_SIZE, level4_high, EFI_PAGE_SIZE), 0);
    delete level4_high;
}

}  // namespace
