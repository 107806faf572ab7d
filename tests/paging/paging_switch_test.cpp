// Decisions and sequence of the paging-mode switch, on the fake processor
// and fake low memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/core/ident_map.h"
#include "boot/core/paging_switch.h"
#include "platform/fake_cpu/fake_cpu.h"
#include "tests/paging/fake_physical_memory.h"

namespace {

constexpr u64 kLowMemoryBytes = 0x101000;
constexpr u32 kLa57 = 1u << 16;

// What the stand-in trampoline saw when the switch called it.
struct trampoline_call {
    u64 code;
    u64 table;
    std::vector<u8> copy;        // the 160 bytes at code
    std::vector<u8> new_top;     // the 4 KiB table at table
    std::vector<u8> live_table;  // the loader's low top-level table, if any
};
std::vector<trampoline_call> calls;
u64 live_table_address = 0;

}  // namespace

// The trampoline's contract on the fake processor: CR3 = RDI, LA57 flipped.
void run_paging_trampoline(u64 code_address, u64 top_table) {
    trampoline_call call{code_address, top_table, {}, {}, {}};
    auto* code = static_cast<u8*>(physical_bytes(code_address, TRAMPOLINE_COPY_BYTES));
    call.copy.assign(code, code + TRAMPOLINE_COPY_BYTES);
    auto* table = static_cast<u8*>(physical_bytes(top_table, 4096));
    call.new_top.assign(table, table + 4096);
    if (live_table_address) {
        auto* live = static_cast<u8*>(physical_bytes(live_table_address, 4096));
        call.live_table.assign(live, live + 4096);
    }
    calls.push_back(call);
    fake_cpu::cpu().cr3 = top_table;
    fake_cpu::cpu().cr4 ^= CR4_LA57;
}

namespace {

struct host_page {
    host_page() : bytes(static_cast<u64*>(std::aligned_alloc(4096, 4096))) { std::memset(bytes, 0, 4096); }
    ~host_page() { std::free(bytes); }
    u64 address() const { return reinterpret_cast<u64>(bytes); }
    u64* bytes;
};

class PagingSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_cpu::reset();
        calls.clear();
        live_table_address = 0;
        low = memory.add_window(0, kLowMemoryBytes);
        for (u64 i = 0; i < kLowMemoryBytes; ++i) low[i] = u8(i * 7 + (i >> 12));
        record = std::make_unique<boot_record>();
        std::memset(record.get(), 0, sizeof(boot_record));
        five_level_paging = 0;
        top_level_shift = 39;
        level4_entry_count = 1;
        memory_encryption_mask = 0;
        boot_record_ptr = 0;
        trampoline_placement = 0;
    }

    void set_cmdline(const char* text) {
        cmdline = text ? text : "";
        u64 address = text ? reinterpret_cast<u64>(cmdline.c_str()) : 0;
        record->header.cmdline_low = u32(address);
        record->cmdline_high = u32(address >> 32);
    }

    void set_cpu(u32 max_leaf, u32 leaf7_ecx, bool la57_on) {
        fake_cpu::cpu().set_cpuid(0, 0, {max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69});
        fake_cpu::cpu().set_cpuid(7, 0, {0, 0, leaf7_ecx, 0});
        if (la57_on) fake_cpu::cpu().cr4 |= CR4_LA57;
    }

    void set_bios(u16 base_kib, u16 ebda_segment) {
        memory.put<u16>(0x413, base_kib);
        memory.put<u16>(0x40e, ebda_segment);
    }

    void add_map_entry(u64 address, u64 size, u32 type) {
        record->address_map[record->address_map_count++] = {address, size, type};
    }

    fake_physical_memory memory;
    u8* low = nullptr;
    std::unique_ptr<boot_record> record;
    std::string cmdline;
};

// ---- Which mode ----

struct wanted_case {
    const char* cmdline;  // nullptr: no command line
    u32 max_leaf;
    u32 leaf7_ecx;
    bool wanted;
};

TEST_F(PagingSwitchTest, FiveLevelsWantedOnlyWithCommandLineWithoutNo5lvlAndLa57) {
    const wanted_case cases[] = {
        {"", 7, kLa57, true},
        {"quiet console=ttyS0", 0x1f, kLa57, true},
        {"no5lvl=1 xno5lvl no5lvlx", 7, kLa57, true},
        {"no5lvl", 7, kLa57, false},
        {"quiet\tno5lvl\n", 7, kLa57, false},
        {nullptr, 7, kLa57, false},
        {"", 6, kLa57, false},
        {"", 7, ~kLa57, false},
    };
    for (const wanted_case& c : cases) {
        SetUp();
        set_cmdline(c.cmdline);
        set_cpu(c.max_leaf, c.leaf7_ecx, false);
        boot_record_ptr = reinterpret_cast<u64>(record.get());
        EXPECT_EQ(five_level_paging_wanted(), c.wanted) << (c.cmdline ? c.cmdline : "(none)");
    }
}

// ---- Where the borrowed area may end ----

struct limit_case {
    char signature[5];
    u16 base_kib;
    u16 ebda_segment;
    u64 limit;
};

TEST_F(PagingSwitchTest, BorrowedAreaLimitFromFirmwareOrBiosData) {
    const limit_case cases[] = {
        {"EL64", 100, 0x2000, 0x9f000},   // EFI: fixed, BIOS words ignored
        {"EL32", 100, 0x2000, 0x9f000},
        {"EL6\0", 639, 0x9a00, 0x9a000},  // not EFI: BIOS data decides
        {"", 639, 0x9fc0, 0x9f000},       // EBDA at 0x9fc00 is not below base
        {"", 639, 0x9a00, 0x9a000},
        {"", 639, 0x9a80, 0x9a000},       // EBDA rounded down to 4 KiB
        {"", 639, 0x2000, 0x9f000},       // EBDA at 0x20000 is too low to trust
        {"", 639, 0, 0x9f000},
        {"", 512, 0x9000, 0x80000},       // EBDA above base: base
        {"", 100, 0x9000, 0x90000},       // base below 128 KiB: 0x9f000
        {"", 700, 0x9e00, 0x9e000},       // base above 0x9f000: 0x9f000
        {"", 601, 0, 0x96000},            // base rounded down to 4 KiB
    };
    for (const limit_case& c : cases) {
        std::memcpy(record->firmware.loader_signature, c.signature, 4);
        set_bios(c.base_kib, c.ebda_segment);
        EXPECT_EQ(borrowed_area_limit(record.get()), c.limit)
            << c.signature << " " << c.base_kib << " " << std::hex << c.ebda_segment;
    }
}

// ---- Where the trampoline goes ----

struct map_entry {
    u64 address, size;
    u32 type;
};

struct placement_case {
    const char* name;
    std::vector<map_entry> map;
    std::vector<u64> busy_pages;
    u64 placement;
};

TEST_F(PagingSwitchTest, PlacementAtTopOfLastUsableEntryBelowLimitClearOfBusyPages) {
    const u64 limit = 0x9f000;
    const placement_case cases[] = {
        {"typical_bios_map", {{0x1000, 0x9ec00, 1}, {0x9fc00, 0x400, 2}, {0x100000, 0x7ff00000, 1}}, {}, 0x9d000},
        {"no_entries", {}, {}, 0x9d000},
        {"no_usable_entry_below_limit", {{0, 0x9fc00, 2}, {0x100000, 0x100000, 1}}, {}, 0x9d000},
        {"last_qualifying_entry_wins", {{0x10000, 0x20000, 1}, {0x40000, 0x8000, 1}, {0x60000, 0x1000, 3}}, {}, 0x46000},
        {"only_usable_ram_counts", {{0x10000, 0x20000, 1}, {0x40000, 0x10000, 2}, {0x60000, 0x10000, 3}}, {}, 0x2e000},
        {"too_small_entry_skipped", {{0x10000, 0x20000, 1}, {0x50000, 0x1800, 1}}, {}, 0x2e000},
        {"entry_crossing_limit_is_cut", {{0x90000, 0x20000, 1}}, {}, 0x9d000},
        {"unaligned_end_rounded_down", {{0x10000, 0x12345, 1}}, {}, 0x20000},
        {"entry_ending_below_8KiB_takes_default", {{0x30000, 0x10000, 1}, {0, 0x1000, 1}}, {}, 0x9d000},
        {"never_page_zero", {{0, 0x2000, 1}}, {}, 0x9d000},
        {"busy_upper_page", {{0x1000, 0x9ec00, 1}}, {0x9e000}, 0x9c000},
        {"busy_lower_page", {{0x1000, 0x9ec00, 1}}, {0x9d000}, 0x9b000},
        {"several_busy_pages", {{0x1000, 0x9ec00, 1}}, {0x9e000, 0x9c000, 0x9a000}, 0x98000},
        {"busy_entry_falls_to_earlier_entry", {{0x10000, 0x10000, 1}, {0x50000, 0x3000, 1}}, {0x51000}, 0x1e000},
        {"busy_default_moves_down", {}, {0x9e000, 0x9d000}, 0x9b000},
    };
    for (const placement_case& c : cases) {
        std::memset(record.get(), 0, sizeof(boot_record));
        for (const map_entry& e : c.map) add_map_entry(e.address, e.size, e.type);
        low_page_set busy{};
        for (u64 page : c.busy_pages) mark_low_pages(&busy, page, page + 0x1000);
        EXPECT_EQ(choose_trampoline_placement(record.get(), limit, &busy), c.placement) << c.name;
    }
}

TEST_F(PagingSwitchTest, PlacementReadsNoMoreThanTheRecordsAddressMap) {
    // Two records back to back: what follows entry 127 of the first looks
    // like usable RAM that would win if the count were taken as it stands.
    std::vector<u8> storage(2 * sizeof(boot_record), 0);
    auto* first = reinterpret_cast<boot_record*>(storage.data());
    first->address_map[0] = {0x10000, 0x10000, 1};
    for (u32 i = 1; i < ADDRESS_MAP_CAPACITY; ++i) first->address_map[i] = {0x200000, 0x1000, 1};
    for (u64 offset = 0x2d0 + 20 * ADDRESS_MAP_CAPACITY; offset + 20 <= storage.size(); offset += 20) {
        address_range_entry fake{0x40000, 0x10000, 1};
        std::memcpy(storage.data() + offset, &fake, sizeof fake);
    }
    first->address_map_count = 255;
    low_page_set busy{};
    EXPECT_EQ(choose_trampoline_placement(first, 0x9f000, &busy), 0x1e000u);
}

// ---- Which low pages are live page tables ----

TEST_F(PagingSwitchTest, LivePageTablesInLowMemoryAreFoundWithoutReadingHigherTables) {
    host_page high_pd;        // a level-2 table above the first MiB: never read
    high_pd.bytes[0] = 0x5000 | 0x3;  // would name a low level-1 table
    // Four-level tree: PML4 0x9e000 -> PDPT 0x9c000 -> PD 0x8000 -> PT 0x7000,
    // a 2 MiB page in PD[1], a 1 GiB page in PDPT[2], a PDPT entry naming
    // the high PD, and PML4[511] pointing back at the PML4 itself.
    std::memset(low + 0x9e000, 0, 0x1000);
    std::memset(low + 0x9c000, 0, 0x1000);
    std::memset(low + 0x8000, 0, 0x1000);
    memory.put<u64>(0x9e000, 0x9c000 | 0x23);
    memory.put<u64>(0x9e000 + 511 * 8, 0x9e000 | 0x3);
    memory.put<u64>(0x9c000, 0x8000 | 0x3);
    memory.put<u64>(0x9c000 + 8, high_pd.address() | 0x3);
    memory.put<u64>(0x9c000 + 16, 0x40000000 | 0x83);
    memory.put<u64>(0x8000, 0x7000 | 0x3);
    memory.put<u64>(0x8000 + 8, 0x200000 | 0x83);
    memory.put<u64>(0x8000 + 16, 0x6000 | 0x2);  // not present

    low_page_set set{};
    mark_live_page_tables(&set, 0x9e000 | 0x18, false);
    std::vector<u64> marked;
    for (u64 page = 0; page < LOW_PAGE_SET_END; page += 0x1000) {
        if (low_page_marked(&set, page)) marked.push_back(page);
    }
    EXPECT_EQ(marked, (std::vector<u64>{0x7000, 0x8000, 0x9c000, 0x9e000}));
    for (auto [address, length] : memory.accesses) {
        EXPECT_TRUE(address == 0x9e000 || address == 0x9c000 || address == 0x8000) << std::hex << address;
    }

    // A top-level table above the first MiB is not read in 4-level mode.
    host_page high_top;
    high_top.bytes[0] = 0x9c000 | 0x3;
    low_page_set none{};
    mark_live_page_tables(&none, high_top.address(), false);
    for (u64 page = 0; page < LOW_PAGE_SET_END; page += 0x1000) EXPECT_FALSE(low_page_marked(&none, page));

    // In 5-level mode the switch reads the top table and its entry 0's
    // level-4 table anyway, so the walk starts there.
    host_page level5, level4;
    level5.bytes[0] = level4.address() | 0x3;
    level4.bytes[0] = 0x9c000 | 0x3;
    low_page_set five{};
    mark_live_page_tables(&five, level5.address(), true);
    marked.clear();
    for (u64 page = 0; page < LOW_PAGE_SET_END; page += 0x1000) {
        if (low_page_marked(&five, page)) marked.push_back(page);
    }
    EXPECT_EQ(marked, (std::vector<u64>{0x7000, 0x8000, 0x9c000}));

    // A table page the caller had already marked for another reason is
    // still walked: the tables below it are found too.
    low_page_set premarked{};
    mark_low_pages(&premarked, 0x9c000, 0x9d000);
    mark_live_page_tables(&premarked, 0x9e000, false);
    marked.clear();
    for (u64 page = 0; page < LOW_PAGE_SET_END; page += 0x1000) {
        if (low_page_marked(&premarked, page)) marked.push_back(page);
    }
    EXPECT_EQ(marked, (std::vector<u64>{0x7000, 0x8000, 0x9c000, 0x9e000}));
}

TEST_F(PagingSwitchTest, BorrowedAreaAvoidsTheRecordTheStackAndTheTables) {
    // Record across 0x9d000/0x9e000, the switch's frame at 0x99010 (stack
    // pages 0x98000-0x9b000), an empty loader top-level table at 0x96000:
    // the highest free 8 KiB below the 0x9f000 limit starts at 0x94000.
    std::memset(low + 0x96000, 0, 0x1000);
    low_page_set busy{};
    mark_switch_busy_pages(&busy, 0x9d800, 0x99010, 0x96000, false);
    std::vector<u64> marked;
    for (u64 page = 0; page < LOW_PAGE_SET_END; page += 0x1000) {
        if (low_page_marked(&busy, page)) marked.push_back(page);
    }
    EXPECT_EQ(marked, (std::vector<u64>{0x96000, 0x98000, 0x99000, 0x9a000, 0x9b000, 0x9d000, 0x9e000}));
    add_map_entry(0x1000, 0x9ec00, 1);
    EXPECT_EQ(choose_trampoline_placement(record.get(), 0x9f000, &busy), 0x94000u);

    // Record and stack above the first MiB mark nothing.
    low_page_set none{};
    mark_switch_busy_pages(&none, 0x7fff000, 0x201000, 0x96000, false);
    for (u64 page = 0; page < LOW_PAGE_SET_END; page += 0x1000) {
        EXPECT_EQ(low_page_marked(&none, page), page == 0x96000) << std::hex << page;
    }
}

// ---- The new top-level table ----

TEST_F(PagingSwitchTest, SwitchTableForFiveLevelsHangsTheCurrentTopUnderEntryZero) {
    memory_encryption_mask = 1ull << 47;
    memory.add_window(0x200000, 0x1000);
    const u64 cr3 = 0x12345000ull | (1ull << 47) | 0x18;
    build_switch_table(0x200000, cr3, true);
    EXPECT_EQ(memory.get<u64>(0x200000), 0x12345000ull | 0x67);
    for (u64 i = 1; i < 512; ++i) ASSERT_EQ(memory.get<u64>(0x200000 + 8 * i), 0u) << i;
}

TEST_F(PagingSwitchTest, SwitchTableForFourLevelsCopiesTheLevel4TableOfEntryZero) {
    memory_encryption_mask = 1ull << 51;
    host_page level5, level4;
    for (u64 i = 0; i < 512; ++i) level4.bytes[i] = 0x1000 * i | 0x63;
    level5.bytes[0] = level4.address() | (1ull << 51) | 0x63;
    level5.bytes[1] = 0xdead000 | 0x63;
    memory.add_window(0x200000, 0x1000);
    build_switch_table(0x200000, level5.address() | (1ull << 51), false);
    EXPECT_EQ(std::memcmp(memory.at(0x200000, 0x1000), level4.bytes, 0x1000), 0);
}

// ---- The whole switch ----

TEST_F(PagingSwitchTest, FourToFiveLevelsBorrowsSwitchesAndRestoresLowMemory) {
    set_cmdline("root=/dev/sda");
    set_cpu(7, kLa57, false);
    set_bios(639, 0x9fc0);
    add_map_entry(0x0, 0x9fc00, 1);
    add_map_entry(0x100000, 0x3ff00000, 1);
    host_page top_page;
    const u64 old_cr3 = 0x7ff3000;
    fake_cpu::cpu().cr3 = old_cr3;
    std::vector<u8> before = memory.snapshot(0);

    switch_paging_mode(record.get(), top_page.address());

    EXPECT_EQ(five_level_paging, 1u);
    EXPECT_EQ(top_level_shift, 48u);
    EXPECT_EQ(level4_entry_count, 512u);
    EXPECT_EQ(boot_record_ptr, reinterpret_cast<u64>(record.get()));
    EXPECT_EQ(trampoline_placement, 0x9d000u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 0x9e000u);
    EXPECT_EQ(calls[0].table, 0x9d000u);
    std::vector<u8> expected_copy(paging_switch_trampoline, paging_switch_trampoline + TRAMPOLINE_COPY_BYTES);
    u32 target = 0x9e000 + TRAMPOLINE_RESUME_OFFSET;
    std::memcpy(&expected_copy[0x60], &target, 4);
    EXPECT_EQ(calls[0].copy, expected_copy);
    std::vector<u8> expected_top(4096, 0);
    u64 entry = old_cr3 | 0x67;
    std::memcpy(expected_top.data(), &entry, 8);
    EXPECT_EQ(calls[0].new_top, expected_top);
    // The table moved to top_page, which is now in CR3; LA57 is on.
    EXPECT_EQ(std::memcmp(top_page.bytes, expected_top.data(), 4096), 0);
    EXPECT_EQ(fake_cpu::cpu().cr3, top_page.address());
    EXPECT_TRUE(fake_cpu::cpu().cr4 & CR4_LA57);
    EXPECT_EQ(memory.snapshot(0), before) << "borrowed low memory not restored";
}

TEST_F(PagingSwitchTest, No5lvlOnFiveLevelProcessorSwitchesBackToFourLevels) {
    for (const char* line : {"no5lvl", static_cast<const char*>(nullptr)}) {
        SetUp();
        set_cmdline(line);
        set_cpu(7, kLa57, true);
        std::memcpy(record->firmware.loader_signature, "EL64", 4);
        set_bios(100, 0x2000);  // ignored on EFI firmware
        host_page level5, level4, top_page;
        for (u64 i = 0; i < 512; ++i) level4.bytes[i] = (0x40000000 * i) | 0x63;
        level5.bytes[0] = level4.address() | 0x63;
        fake_cpu::cpu().cr3 = level5.address();
        std::vector<u8> before = memory.snapshot(0);

        switch_paging_mode(record.get(), top_page.address());

        EXPECT_EQ(five_level_paging, 0u);
        EXPECT_EQ(top_level_shift, 39u);
        EXPECT_EQ(level4_entry_count, 1u);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].table, 0x9d000u);
        EXPECT_EQ(std::memcmp(calls[0].new_top.data(), level4.bytes, 4096), 0);
        EXPECT_EQ(std::memcmp(top_page.bytes, level4.bytes, 4096), 0);
        EXPECT_EQ(fake_cpu::cpu().cr3, top_page.address());
        EXPECT_FALSE(fake_cpu::cpu().cr4 & CR4_LA57);
        EXPECT_EQ(memory.snapshot(0), before);
    }
}

TEST_F(PagingSwitchTest, WantedModeAlreadyRunningTouchesNothing) {
    struct case_ { const char* cmdline; u32 leaf7_ecx; bool la57_on; u32 words; };
    const case_ cases[] = {
        {"", kLa57, true, 1},       // 5-level wanted and running: words still set
        {"", 0, false, 0},          // no LA57: 4-level, already running
        {"no5lvl", kLa57, false, 0},
    };
    for (const case_& c : cases) {
        SetUp();
        set_cmdline(c.cmdline);
        set_cpu(7, c.leaf7_ecx, c.la57_on);
        fake_cpu::cpu().cr3 = 0x1234000;
        host_page top_page;
        top_page.bytes[5] = 0x55;
        std::vector<u8> before = memory.snapshot(0);
        memory.accesses.clear();

        switch_paging_mode(record.get(), top_page.address());

        EXPECT_EQ(five_level_paging, c.words);
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(memory.accesses.empty()) << "low memory was read";
        EXPECT_EQ(memory.snapshot(0), before);
        EXPECT_EQ(fake_cpu::cpu().cr3, 0x1234000u);
        EXPECT_TRUE(fake_cpu::cpu().cr3_writes.empty());
        EXPECT_EQ(top_page.bytes[5], 0x55u);
        EXPECT_EQ(trampoline_placement, 0u);
    }
}

TEST_F(PagingSwitchTest, StaleRecordIsScrubbedBeforeTheCommandLineIsRead) {
    // A stale record whose command line lies at 4 GiB: the scrub clears
    // cmdline_high, leaving no command line (address 0), so 4-level paging
    // stays wanted. Reading the command line before the scrub would touch
    // the unmapped address 0x100000000.
    record->header.cmdline_low = 0;
    record->cmdline_high = 1;
    record->stale_marker = 0xff;
    record->rsdp_address = 0x1234;
    set_cpu(7, kLa57, false);
    host_page top_page;
    switch_paging_mode(record.get(), top_page.address());
    EXPECT_EQ(record->stale_marker, 0u);
    EXPECT_EQ(record->rsdp_address, 0u);
    EXPECT_EQ(record->cmdline_high, 0u);
    EXPECT_EQ(boot_record_ptr, reinterpret_cast<u64>(record.get()));
    EXPECT_EQ(five_level_paging, 0u);
    EXPECT_TRUE(calls.empty());
}

TEST_F(PagingSwitchTest, BorrowedAreaAvoidsTheLoadersLivePageTables) {
    // The loader's 4-level tables lie at the very top of usable low memory.
    set_cmdline("");
    set_cpu(7, kLa57, false);
    set_bios(639, 0x9fc0);
    add_map_entry(0x1000, 0x9ec00, 1);
    std::memset(low + 0x9c000, 0, 0x3000);
    memory.put<u64>(0x9e000, 0x9d000 | 0x3);  // PML4 -> PDPT
    memory.put<u64>(0x9d000, 0x9c000 | 0x3);  // PDPT -> PD
    memory.put<u64>(0x9c000, 0x0 | 0x83);     // PD: first 2 MiB
    fake_cpu::cpu().cr3 = 0x9e000;
    live_table_address = 0x9e000;
    std::vector<u8> live_before(low + 0x9e000, low + 0x9f000);
    std::vector<u8> before = memory.snapshot(0);
    host_page top_page;

    switch_paging_mode(record.get(), top_page.address());

    EXPECT_EQ(trampoline_placement, 0x9a000u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].live_table, live_before) << "live PML4 disturbed while the trampoline ran";
    EXPECT_EQ(top_page.bytes[0], 0x9e000u | 0x67);
    EXPECT_EQ(memory.snapshot(0), before);
}

}  // namespace
