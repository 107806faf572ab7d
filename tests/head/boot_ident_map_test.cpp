// The boot identity map on the fake processor: set-up on the head's or the
// loader's tables, the services on it, and the page-fault handler. Table
// pages, the record, the command line and the setup nodes are host memory,
// used by their own addresses; an independent walker reads the tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/core/boot_ident_map.h"
#include "boot/core/console.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/physical_memory.h"
#include "boot/encrypted_guest/boot_ghcb.h"
#include "boot/encrypted_guest/page_state.h"
#include "boot/encrypted_guest/sev_status.h"
#include "platform/fake_cpu/fake_cpu.h"
#include "platform/sev_hypervisor/sev_hypervisor.h"
#include "tests/paging/page_walker.h"
#include "tests/runtime/recording_ports.h"

namespace {

constexpr u64 MiB2 = 0x200000;
constexpr u64 AREA_BYTES = PAGE_TABLE_AREA_BYTES + PAGE_SIZE_4K;  // with the spare page

// Clears the low 21 bits: 0x40001234 becomes 0x40000000.
u64 down2m(u64 a) { return a & ~(MiB2 - 1); }
// 0x40200001 becomes 0x40400000 and an aligned address stays as it is. Near the top of the address
// space the sum wraps round to 0.
u64 up2m(u64 a) { return (a + MiB2 - 1) & ~(MiB2 - 1); }

// Owns zeroed host memory whose own address serves as its physical address. Copying is disabled
// because two owners would free the same block twice.
struct aligned_block {
    // aligned_alloc wants a size that is a multiple of the alignment.
    explicit aligned_block(u64 bytes, u64 align = PAGE_SIZE_4K)
        : data(static_cast<u8*>(std::aligned_alloc(align, (bytes + align - 1) / align * align))), size(bytes) {
        std::memset(data, 0, bytes);
    }
    ~aligned_block() { std::free(data); }
    aligned_block(const aligned_block&) = delete;
    aligned_block& operator=(const aligned_block&) = delete;
    u64 address() const { return reinterpret_cast<u64>(data); }
    u8* data;
    u64 size;
};

class BootIdentityMap : public ::testing::Test {
protected:
    // Puts back the globals that the map code changes. Some tests call it again midway for a fresh
    // start, so new global state has to be reset here too. The record's setup node list is not
    // touched and carries over such a second call.
    void SetUp() override {
        fake_cpu::reset();
        boot_table_pool = {};
        top_level_table = 0;
        boot_mapping_context = {};
        setup_node_walk_cut = 0;
        memory_encryption_mask = 0;
        memory_encryption_status = 0;
        physical_address_mask = 0x000fffffffffffffull;
        table_flag_mask = ~0ull;
        set_levels(4);
        std::memset(image.data, 0, image.size);
        // The image's start, its table area and its end. The boot map takes its table pages from
        // that area and reports RIP relative to the start.
        host_running_image = {image.address(), area.address(), area.address() + AREA_BYTES};
        // The record keeps the command line address in two halves, as host addresses do not fit in
        // 32 bits.
        record->header.cmdline_low = u32(reinterpret_cast<u64>(cmdline.c_str()));
        record->cmdline_high = u32(reinterpret_cast<u64>(cmdline.c_str()) >> 32);
        // CR3 names an empty table outside the image's area, so by default the code finds itself
        // on a loader's tables and builds a fresh tree.
        cpu.cr3 = loader_top.address();
    }
    void TearDown() override {
        set_levels(4);
        memory_encryption_mask = 0;
        memory_encryption_status = 0;
        physical_address_mask = 0x000fffffffffffffull;
        // Cleared here because the record is freed when the fixture is destroyed.
        boot_record_ptr = 0;
        host_running_image = {};
    }

    static void set_levels(int levels) {
        // The three globals must change together. With four levels a top entry spans 2^39 bytes
        // and the level-4 count is 1; with five it spans 2^48 and a level-4 table has 512 entries.
        five_level_paging = levels == 5;
        top_level_shift = levels == 5 ? 48 : 39;
        level4_entry_count = levels == 5 ? 512 : 1;
    }

    // The 32-bit entry's tables at the start of the area: 0-4 GiB in 2 MiB
    // pages.
    void write_head_tables() {
        // Indexes count 8-byte entries, so t[512] is the page at 0x1000 and t[1024] the one at
        // 0x2000. One top entry names the level-3 table, four entries there name four level-2
        // tables, and their 2048 entries cover 2048 * 2 MiB = 4 GiB. The last one maps 0xffe00000.
        u64* t = reinterpret_cast<u64*>(area.data);
        const u64 base = area.address();
        t[0] = (base + 0x1000) | 0x7;
        for (u64 i = 0; i < 4; ++i)
            t[512 + i] = (base + 0x2000 + i * 0x1000) | 0x7;
        for (u64 i = 0; i < 2048; ++i)
            t[1024 + i] = (i * MiB2) | 0x183;
    }

    // Starts from top_level_table, not from CR3, so tests check separately that the processor was
    // switched to this tree.
    walker::tree tree() const { return {top_level_table, five_level_paging ? 5 : 4}; }

    // True only for a 2 MiB leaf with exactly these low 12 bits, so a region that was split into 4
    // KiB pages no longer counts.
    bool maps_identity(u64 address, u64 flags = BOOT_LEAF_FLAGS) const {
        auto t = tree().translate(address);
        return t && t->phys == address && t->page.size == MiB2 && (t->page.entry & 0xfff) == flags;
    }

    fake_cpu::processor& cpu = fake_cpu::cpu();
    // The running image: its page_table_area and spare page at the end.
    aligned_block image{3 * MiB2 + AREA_BYTES, MiB2};
    // Initialised from image.data, so this member has to stay declared after image.
    struct area_view {
        u8* data;
        u64 address() const { return reinterpret_cast<u64>(data); }
    } area{image.data + 3 * MiB2};
    aligned_block loader_top{PAGE_SIZE_4K};
    std::unique_ptr<boot_record> record = std::make_unique<boot_record>();
    std::string cmdline = "console=ttyS0 earlyprintk=serial";
};

TEST_F(BootIdentityMap, OnTheLoadersTablesBuildsAFreshTreeFromTheWholeArea) {
    build_boot_identity_map(record.get());
    EXPECT_EQ(boot_table_pool.pool_base, area.address());
    EXPECT_EQ(boot_table_pool.pool_size, PAGE_TABLE_AREA_BYTES);
    EXPECT_EQ(top_level_table, area.address()) << "the first pool page is the top";
    ASSERT_FALSE(cpu.cr3_writes.empty());
    EXPECT_EQ(cpu.cr3, top_level_table);
    EXPECT_EQ(boot_record_ptr, reinterpret_cast<u64>(record.get()));
    EXPECT_EQ(boot_mapping_context.leaf_flags, BOOT_LEAF_FLAGS);
    EXPECT_EQ(boot_mapping_context.table_flags, BOOT_TABLE_FLAGS);

    // Exactly the image, the record and the command line, each rounded out
    // to 2 MiB; the loader's tables are not used.
    std::vector<std::pair<u64, u64>> wanted = {
        {down2m(image.address()), up2m(area.address() + AREA_BYTES)},
        {down2m(reinterpret_cast<u64>(record.get())), up2m(reinterpret_cast<u64>(record.get()) + 4096)},
        {down2m(reinterpret_cast<u64>(cmdline.c_str())), up2m(reinterpret_cast<u64>(cmdline.c_str()) + 2048)},
    };
    // Checked in both directions: no leaf may lie outside the wanted ranges, and every 2 MiB step
    // inside them must be mapped. The first alone would pass on an empty tree, the second on one
    // that maps too much.
    for (const walker::leaf& leaf : tree().leaves()) {
        bool inside = false;
        for (auto [start, end] : wanted)
            inside = inside || (leaf.virt >= start && leaf.virt < end);
        EXPECT_TRUE(inside) << std::hex << leaf.virt;
        EXPECT_EQ(leaf.phys(), leaf.virt);
        EXPECT_EQ(leaf.entry & 0xfff, BOOT_LEAF_FLAGS);
    }
    for (auto [start, end] : wanted)
        for (u64 a = start; a < end; a += MiB2)
            EXPECT_TRUE(maps_identity(a)) << std::hex << a;
    // The loader's table was zero before the build, so any entry added to it would show.
    const u64* loader = reinterpret_cast<const u64*>(loader_top.data);
    for (int i = 0; i < 512; ++i)
        EXPECT_EQ(loader[i], 0u);
}

TEST_F(BootIdentityMap, OnTheHeadsTablesKeepsTheirMapAndTakesTheRestOfTheArea) {
    struct Case {
        int levels;
    };
    for (const Case c : {Case{4}, Case{5}}) {
        // The first round leaves its own tables, pool and CR3 behind, so each round starts afresh.
        // The paging level is set afterwards because SetUp goes back to four levels.
        SetUp();
        write_head_tables();
        aligned_block level5{PAGE_SIZE_4K};
        set_levels(c.levels);
        if (c.levels == 5) {
            // The paging switch hung the head's level-4 table under entry 0.
            reinterpret_cast<u64*>(level5.data)[0] = area.address() | 0x67;
            cpu.cr3 = level5.address();
        } else {
            cpu.cr3 = area.address();
        }
        build_boot_identity_map(record.get());
        // The pool has to begin behind the head's tables. Handing out those pages again would
        // overwrite the map the processor is using.
        EXPECT_EQ(boot_table_pool.pool_base, area.address() + HEAD_TABLE_BYTES) << c.levels;
        EXPECT_EQ(boot_table_pool.pool_size, PAGE_TABLE_AREA_BYTES - HEAD_TABLE_BYTES);
        EXPECT_EQ(top_level_table, c.levels == 5 ? level5.address() : area.address());
        // The head's 4 GiB stay, with their own flags.
        for (u64 a : {0ull, 0x1000000ull, 0xffe00000ull})
            EXPECT_TRUE(maps_identity(a, 0x183)) << std::hex << a;
        // Entries added to the head's tree carry the boot map's own flags, while the entries
        // already there keep theirs.
        EXPECT_TRUE(maps_identity(down2m(image.address())));
        EXPECT_TRUE(maps_identity(down2m(reinterpret_cast<u64>(record.get()))));
    }
}

TEST_F(BootIdentityMap, MapsEverySetupNodeAndCutsAListThatDoesNotEnd) {
    // Three nodes far apart, one of length 0; then a list that loops.
    aligned_block a{3 * MiB2}, b{3 * MiB2}, c{3 * MiB2};
    auto* first = reinterpret_cast<setup_node*>(a.data + MiB2 - 8);  // crosses into the next 2 MiB
    auto* second = reinterpret_cast<setup_node*>(b.data + 0x100);
    auto* third = reinterpret_cast<setup_node*>(c.data + 2 * MiB2 - 16);
    *first = {reinterpret_cast<u64>(second), 1, 64};
    *second = {reinterpret_cast<u64>(third), 2, 0};
    *third = {0, 3, 0};
    // The list is walked by following next until it is 0, and each node's header and data are to
    // be mapped.
    record->header.setup_node_list = reinterpret_cast<u64>(first);
    build_boot_identity_map(record.get());
    EXPECT_EQ(setup_node_walk_cut, 0);
    // The ends of the ranges are what matter: the first node has 16 bytes of header and 64 of
    // data, so its last byte is at offset 79. A node of length 0 still needs its header mapped, up
    // to offset 15.
    for (u64 address : {reinterpret_cast<u64>(first), reinterpret_cast<u64>(first) + 16 + 63,
                        reinterpret_cast<u64>(second), reinterpret_cast<u64>(third) + 15})
        EXPECT_TRUE(maps_identity(down2m(address))) << std::hex << address;

    SetUp();
    *first = {reinterpret_cast<u64>(second), 1, 0};
    *second = {reinterpret_cast<u64>(first), 1, 0};
    record->header.setup_node_list = reinterpret_cast<u64>(first);
    build_boot_identity_map(record.get());
    // The walk gives up on the loop and leaves this mark, but the build still finishes and the new
    // map is in force.
    EXPECT_EQ(setup_node_walk_cut, 1);
    EXPECT_EQ(cpu.cr3, top_level_table);
}

// Records CR3 at the first read of one address.
u64 watched_address;
// Zero stands for not read yet, so the test resets it beforehand and later reads leave the first
// value alone.
u64 cr3_at_first_read;
// Returns the address unchanged, so the code under test works on the same host memory as without
// it.
void* watching_translator(u64 address, u64)
{
    if (address == watched_address && cr3_at_first_read == 0)
        cr3_at_first_read = fake_cpu::cpu().cr3;
    return reinterpret_cast<void*>(address);
}

TEST_F(BootIdentityMap, SwitchesToItsOwnMapBeforeWalkingTheNodes) {
    // The nodes need not be in the loader's map: by the time the walk reads
    // them, CR3 names the boot map, where the fault handler adds them.
    aligned_block node_block{MiB2};
    auto* node = reinterpret_cast<setup_node*>(node_block.data);
    *node = {0, 9, 8};
    record->header.setup_node_list = reinterpret_cast<u64>(node);
    watched_address = reinterpret_cast<u64>(node);
    cr3_at_first_read = 0;
    // Installed just for the build and removed straight after, because it is a global that the
    // following tests would otherwise use too.
    physical_memory_translator = watching_translator;
    build_boot_identity_map(record.get());
    physical_memory_translator = nullptr;
    // An earlier read would have recorded the loader's table, where the node has no mapping.
    EXPECT_EQ(cr3_at_first_read, top_level_table);
    EXPECT_NE(cr3_at_first_read, loader_top.address());
}

// The read-back proof of the encryption bit on a processor that encrypts a
// page when the leaf mapping it carries the real encryption bit: the word
// written through the tables in CR3 reads back the same through the new
// tables only when both agree on the bit. The scratch word lives in the
// image's first page.
class EncryptionProof : public BootIdentityMap {
protected:
    static constexpr u64 REAL_BIT = 1ull << 51;
    static constexpr u64 FLAGS = 0x63;
    void SetUp() override {
        // The base set-up clears the encryption status and CR3's surroundings, so the encrypted
        // state has to be added after it.
        BootIdentityMap::SetUp();
        memory_encryption_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
        // The loader's tables map the image encrypted.
        const u64 at = image.address();
        // Three levels lead to one 2 MiB leaf, each indexed by nine bits of the address, taken
        // from bits 39, 30 and 21 upwards. The image is 2 MiB aligned, so its address can be
        // combined with the flags without disturbing them.
        reinterpret_cast<u64*>(loader_top.data)[(at >> 39) & 511] = level3.address() | FLAGS | REAL_BIT;
        reinterpret_cast<u64*>(level3.data)[(at >> 30) & 511] = level2.address() | FLAGS | REAL_BIT;
        reinterpret_cast<u64*>(level2.data)[(at >> 21) & 511] = at | 0x83 | REAL_BIT;
        cr3_at_proof.clear();
        // Models memory written under one setting and read under another. When both trees agree on
        // the encryption bit the stored word comes back; otherwise its complement does, which can
        // never equal it.
        cpu.on_read_through_table = [this](u64 table, u64 stored) {
            cr3_at_proof.push_back(cpu.cr3);
            return encrypted_through(cpu.cr3) == encrypted_through(table) ? stored : ~stored;
        };
    }
    bool encrypted_through(u64 top) const {
        // Both the real bit and the reported one are taken out of the address bits. Otherwise the
        // walker would follow table addresses with bit 47 or 51 set and find nothing.
        walker::tree t{top, 4, walker::kAddressBits & ~REAL_BIT & ~memory_encryption_mask};
        auto leaf = t.translate(image.address());
        // An image page that is not mapped at all counts as not encrypted.
        return leaf && (leaf->page.entry & REAL_BIT) != 0;
    }
    aligned_block level3{PAGE_SIZE_4K};
    aligned_block level2{PAGE_SIZE_4K};
    std::vector<u64> cr3_at_proof;
};

TEST_F(EncryptionProof, ReadsBackThroughTheNewTablesWhileTheLoadersAreInForce) {
    memory_encryption_mask = REAL_BIT;
    build_boot_identity_map(record.get());
    // Exactly one read, made while CR3 still names the loader's tables. After the switch both
    // sides of the comparison would be the same tree, and a wrong bit could not show.
    EXPECT_EQ(cr3_at_proof, std::vector<u64>{loader_top.address()});
    EXPECT_EQ(cpu.tables_read_through, std::vector<u64>{top_level_table});
    EXPECT_NE(top_level_table, loader_top.address());
    EXPECT_EQ(cpu.cr3, top_level_table);
    EXPECT_EQ(cpu.unusable_stack_halts, 0u);
}

TEST_F(EncryptionProof, NewTablesWithTheWrongBitStopBeforeTheSwitch) {
    // The hypervisor reported bit 47: the new map lacks the real bit.
    memory_encryption_mask = 1ull << 47;
    // The loader's leaf has bit 51 and the new leaf only bit 47, so the read returns the
    // complement and the build stops. The exception is fake_cpu::halted, not the boot_halted of an
    // ordinary error stop.
    EXPECT_THROW(build_boot_identity_map(record.get()), fake_cpu::halted);
    EXPECT_EQ(cpu.unusable_stack_halts, 1u);
    EXPECT_EQ(cpu.cr3, loader_top.address()) << "never switched to the new map";
}

TEST_F(BootIdentityMap, CommandLineAddressZeroMapsTheFirstTwoMegabytes) {
    // Address 0 is mapped like any other: the 2048 bytes from 0 round out to one 2 MiB page, and
    // the next one stays unmapped.
    record->header.cmdline_low = 0;
    record->cmdline_high = 0;
    build_boot_identity_map(record.get());
    EXPECT_TRUE(maps_identity(0));
    EXPECT_FALSE(tree().translate(MiB2));
}

TEST_F(BootIdentityMap, TakeTablePageStopsAtTheEndOfThePool) {
    // The base is a bare number and the test only compares the addresses handed out, without
    // touching the pages. The two pages are 0x10000 and 0x11000; the failed third call must leave
    // pool_used at 0x2000.
    table_page_pool pool{0x10000, 2 * PAGE_SIZE_4K, 0};
    EXPECT_EQ(reinterpret_cast<u64>(take_table_page(&pool)), 0x10000u);
    EXPECT_EQ(reinterpret_cast<u64>(take_table_page(&pool)), 0x11000u);
    EXPECT_EQ(take_table_page(&pool), nullptr);
    EXPECT_EQ(pool.pool_used, 2 * PAGE_SIZE_4K);
}

TEST_F(BootIdentityMap, EnsureIdentityRangeRoundsOutAndIgnoresEmptyRanges) {
    build_boot_identity_map(record.get());
    const u64 before = boot_table_pool.pool_used;
    // The range 0x40001234 to 0x40200001 rounds out to 0x40000000 to 0x40400000. Its last byte
    // reaches just into the second large page, so two are mapped and the third is not.
    ensure_identity_range(0x40000000 + 0x1234, 0x40000000 + MiB2 + 1);
    EXPECT_TRUE(maps_identity(0x40000000));
    EXPECT_TRUE(maps_identity(0x40000000 + MiB2));
    EXPECT_FALSE(tree().translate(0x40000000 + 2 * MiB2));
    const u64 used = boot_table_pool.pool_used;
    EXPECT_GT(used, before);
    // An empty range, one whose end lies below its start, and one whose rounded end wraps to 0
    // must all do nothing. The unchanged pool_used shows that no table page was taken for them.
    ensure_identity_range(0x80000000, 0x80000000);
    ensure_identity_range(0x80000000, 0);
    ensure_identity_range(~0ull - 5, ~0ull);  // rounds up past the top: empty
    EXPECT_EQ(boot_table_pool.pool_used, used);
    EXPECT_FALSE(tree().translate(0x80000000));
}

TEST_F(BootIdentityMap, EnsureIdentityRangeHaltsWhenThePoolRunsDry) {
    runtime_test::console_bench bench;
    bench.serial_on();
    build_boot_identity_map(record.get());
    // Marks the pool as full after a normal build. Nothing near 0x7000000000 is mapped yet, so the
    // range needs a new table page and cannot get one.
    boot_table_pool.pool_used = boot_table_pool.pool_size;
    EXPECT_THROW(ensure_identity_range(0x7000000000ull, 0x7000000000ull + MiB2), boot_halted);
    EXPECT_NE(bench.ports.sent_to(runtime_test::COM1).find("Error: kernel_ident_mapping_init() failed"),
              std::string::npos);
}

// ---- page faults ------------------------------------------------------------

class PageFault : public BootIdentityMap {
protected:
    void SetUp() override {
        BootIdentityMap::SetUp();
        // The map is built before the serial port is on, so serial() holds only what the fault
        // handler prints.
        build_boot_identity_map(record.get());
        // The old bench must be gone before the next is made. Plain assignment would construct the
        // new one first and destroy the old one afterwards. This matters when a test calls SetUp
        // again.
        bench.reset();
        bench = std::make_unique<runtime_test::console_bench>();
        bench->serial_on();
    }
    void TearDown() override {
        bench.reset();
        BootIdentityMap::TearDown();
    }
    std::string serial() const { return bench->ports.sent_to(runtime_test::COM1); }
    std::unique_ptr<runtime_test::console_bench> bench;
};

TEST_F(PageFault, ServesNotPresentWritesAndFetchesByMappingTheirRegion) {
    // Bit 0 is clear in all four, meaning the page was not present; bit 1 marks a write and bit 4
    // an instruction fetch.
    const u64 errors[] = {0x00, 0x02, 0x10, 0x12};
    u64 region = 0x100000000ull;
    for (u64 error : errors) {
        boot_register_frame frame{};
        cpu.cr2 = region + 0x12345;
        on_demand_page_fault(&frame, error);
        EXPECT_TRUE(maps_identity(region)) << error;
        // One fault maps a single 2 MiB region, not its neighbour.
        EXPECT_FALSE(tree().translate(region + MiB2)) << error;
        // Each fault gets a region of its own, 32 MiB further on, because a second fault in the
        // region just served would stop the machine.
        region += 16 * MiB2;
    }
    EXPECT_EQ(serial(), "");
}

TEST_F(PageFault, StopsOnProtectionUserAndReservedBitFaultsWithTheReport) {
    // Each code has at least one of bit 0 (protection), bit 2 (user) and bit 3 (reserved bit) set.
    // The mixed ones are 0x03 = 1 + 2, 0x0d = 1 + 4 + 8 and 0x19 = 1 + 8 + 16.
    for (u64 error : {0x01ull, 0x04ull, 0x08ull, 0x03ull, 0x0dull, 0x19ull}) {
        // A halt leaves its text on the port, so every code gets a fresh map and bench. The
        // framework calls SetUp and TearDown once more around the whole test, so both must stand
        // being repeated.
        SetUp();
        boot_register_frame frame{};
        // The report prints RIP minus the start of the running image, so this must come out as
        // 0x1234 wherever the host placed the image.
        frame.rip = image.address() + 0x1234;
        cpu.cr2 = 0x200000000ull + 0x42;
        EXPECT_THROW(on_demand_page_fault(&frame, error), boot_halted) << error;
        char expected[256];
        std::snprintf(expected, sizeof(expected),
                      "Unexpected page-fault:\r\nError Code: %016llx\r\nCR2: 0x%016llx\r\n"
                      "RIP relative to _head: 0x%016llx\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted",
                      static_cast<unsigned long long>(error), 0x200000042ull, 0x1234ull);
        EXPECT_EQ(serial(), expected) << error;
        EXPECT_FALSE(tree().translate(0x200000000ull)) << "nothing mapped for " << error;
        TearDown();
    }
}

TEST_F(PageFault, AFaultOnTheGhcbPageStopsWithItsOwnReport) {
    // A clean error code that any other page would have served.
    const u64 ghcb = reinterpret_cast<u64>(&ghcb_page);
    boot_register_frame frame{};
    frame.rip = image.address() + 0x4321;
    // An address near the end of the page, so comparing CR2 with the page's start alone would miss
    // it.
    cpu.cr2 = ghcb + 0xff8;
    EXPECT_THROW(on_demand_page_fault(&frame, 0x02), boot_halted);
    char expected[256];
    std::snprintf(expected, sizeof(expected),
                  "Page-fault on GHCB page:\r\nError Code: 0000000000000002\r\nCR2: 0x%016llx\r\n"
                  "RIP relative to _head: 0x0000000000004321\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted",
                  static_cast<unsigned long long>(ghcb + 0xff8));
    EXPECT_EQ(serial(), expected);
    // Mapping the region would hide the fault, so the check for this page has to come before the
    // region is served.
    EXPECT_FALSE(tree().translate(ghcb)) << "the page's region was not mapped";
}

TEST_F(PageFault, APoolRunDryInsideTheHandlerHalts) {
    boot_table_pool.pool_used = boot_table_pool.pool_size;
    boot_register_frame frame{};
    // No table covers this region yet, so an error code the handler normally serves fails for want
    // of a page. The message is the one from ensure_identity_range.
    cpu.cr2 = 0x600000000ull + 0x10;
    EXPECT_THROW(on_demand_page_fault(&frame, 0x02), boot_halted);
    EXPECT_NE(serial().find("Error: kernel_ident_mapping_init() failed"), std::string::npos) << serial();
    EXPECT_FALSE(tree().translate(0x600000000ull));
}

TEST_F(PageFault, TheRegionJustServedFaultingAgainStops) {
    boot_register_frame frame{};
    cpu.cr2 = 0x300000000ull + 0x10;
    on_demand_page_fault(&frame, 0x02);
    // Another address of the same region: the mapping did not take.
    cpu.cr2 = 0x300000000ull + 0x1000;
    // Both addresses lie in the 2 MiB region at 0x300000000. Serving it a second time would only
    // repeat the same fault without end, so the handler has to remember the region and stop.
    EXPECT_THROW(on_demand_page_fault(&frame, 0x02), boot_halted);
    // rfind with position 0 tests for a prefix: the report is the first thing on the port, so the
    // served fault before it printed nothing.
    EXPECT_EQ(serial().rfind("Unexpected page-fault:", 0), 0u) << serial();
    EXPECT_NE(serial().find("CR2: 0x0000000300001000"), std::string::npos) << serial();
}

TEST_F(PageFault, RegionZeroCanBeServedFirst) {
    boot_register_frame frame{};
    // If the handler's memory of the last region started out as 0, this very first fault would
    // look like a repeat and halt.
    cpu.cr2 = 0x1000;
    on_demand_page_fault(&frame, 0x02);
    EXPECT_TRUE(maps_identity(0));
}

// ---- page attributes ----------------------------------------------------------

TEST_F(BootIdentityMap, PageUnmapSplitsTheLargePageAndKeepsTheOthersMapped) {
    build_boot_identity_map(record.get());
    // The sixth 4 KiB page of the image's first large page, so it has mapped neighbours on both
    // sides.
    const u64 page = down2m(image.address()) + 5 * PAGE_SIZE_4K;
    const u64 used = boot_table_pool.pool_used;
    const size_t reloads = cpu.cr3_writes.size();
    // The address is 16 bytes into the page; the call has to act on the whole page that contains
    // it.
    ASSERT_EQ(page_unmap(page + 0x10), 0);
    EXPECT_EQ(boot_table_pool.pool_used, used + PAGE_SIZE_4K) << "one page for the split";
    // CR3 is written again so that the processor drops the old translation of the page.
    EXPECT_GE(cpu.cr3_writes.size(), reloads + 1);
    EXPECT_FALSE(tree().translate(page));
    for (u64 i = 0; i < 512; ++i) {
        const u64 other = down2m(image.address()) + i * PAGE_SIZE_4K;
        if (other == page)
            continue;
        auto t = tree().translate(other);
        ASSERT_TRUE(t) << i;
        EXPECT_EQ(t->page.size, PAGE_SIZE_4K);
        EXPECT_EQ(t->phys, other);
        // Bit 7 marks a large page only in the upper tables. In a 4 KiB entry the processor reads
        // it as a memory-type bit, so the split has to drop it.
        EXPECT_EQ(t->page.entry & 0xfff, BOOT_LEAF_FLAGS & ~PTE_LARGE_PAGE) << "the map's flags, no bit 7";
    }
    // A second change in the same region needs no new page.
    ASSERT_EQ(page_unmap(page + PAGE_SIZE_4K), 0);
    EXPECT_EQ(boot_table_pool.pool_used, used + PAGE_SIZE_4K);
}

TEST_F(BootIdentityMap, PageUnmapWalksFiveLevelTables) {
    // A fresh 5-level tree: the walk goes through the level-5 entry and the
    // level-4 table it names.
    set_levels(5);
    // The level count is changed after SetUp and before the build, so the tree gets its level-5
    // table from the pool.
    build_boot_identity_map(record.get());
    const u64 page = down2m(image.address()) + 9 * PAGE_SIZE_4K;
    const u64 used = boot_table_pool.pool_used;
    ASSERT_EQ(page_unmap(page), 0);
    EXPECT_EQ(boot_table_pool.pool_used, used + PAGE_SIZE_4K);
    EXPECT_FALSE(tree().translate(page));
    // The pages on either side, at 0x8000 and 0xa000 in the region, and the region's first page
    // must have survived the split.
    for (u64 other : {page - PAGE_SIZE_4K, page + PAGE_SIZE_4K, down2m(page)}) {
        auto t = tree().translate(other);
        ASSERT_TRUE(t) << std::hex << other;
        EXPECT_EQ(t->page.size, PAGE_SIZE_4K);
        EXPECT_EQ(t->phys, other);
    }
    EXPECT_TRUE(maps_identity(down2m(reinterpret_cast<u64>(record.get()))));
}

TEST_F(BootIdentityMap, ASplitWithoutAPageLeftChangesNothing) {
    build_boot_identity_map(record.get());
    // Splitting needs one page for the 512 small entries. Without it the call has to fail before
    // it touches the large entry, or the whole 2 MiB would lose its mapping.
    boot_table_pool.pool_used = boot_table_pool.pool_size;
    const u64 page = down2m(image.address()) + PAGE_SIZE_4K;
    EXPECT_EQ(page_unmap(page), MAPPING_OUT_OF_TABLES);
    EXPECT_TRUE(maps_identity(down2m(page)));
}

// The encryption bit of an SNP guest: the cache lines of the page are
// flushed, the page turns shared before its entry loses the bit and private
// only after its entry has the bit again.
class EncryptedPage : public BootIdentityMap {
protected:
    static constexpr u64 C_BIT = 1ull << 51;
    void SetUp() override {
        BootIdentityMap::SetUp();
        // Made after the base set-up, which resets the fake processor, and before the hook below
        // is taken, so that on_pvalidate is already the simulator's.
        hv = std::make_unique<sev_sim::hypervisor>();
        memory_encryption_mask = C_BIT;
        memory_encryption_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;
        // Runs after the mask and status are set, because the leaf and table flags take the
        // encryption bit from the mask during the build.
        build_boot_identity_map(record.get());
        page = down2m(image.address()) + 7 * PAGE_SIZE_4K;
        // Wraps the simulator's handler to note the page's entry at the moment of each PVALIDATE,
        // then passes the call on. That is how the tests see the order of the state change and the
        // entry change. The page has to be mapped at that time, as the result of translate is used
        // directly.
        auto inner = cpu.on_pvalidate;
        cpu.on_pvalidate = [this, inner](u64 address, u32 size, u32 validate) {
            entry_at_pvalidate.push_back(encrypted_tree().translate(page)->page.entry);
            return inner(address, size, validate);
        };
    }
    // Table entries carry the encryption bit above their address.
    walker::tree encrypted_tree() const {
        walker::tree t = tree();
        t.address_bits = walker::kAddressBits & ~C_BIT;
        return t;
    }
    void TearDown() override {
        // The simulator goes first, before the base class clears the state it worked with.
        hv.reset();
        BootIdentityMap::TearDown();
    }
    std::vector<u64> flushes() const {
        return cpu.cache_events;
    }
    std::unique_ptr<sev_sim::hypervisor> hv;
    u64 page = 0;
    std::vector<u64> entry_at_pvalidate;
};

TEST_F(EncryptedPage, MapCarriesTheEncryptionBitOutsideTheAddressMask) {
    EXPECT_EQ(boot_mapping_context.leaf_flags, BOOT_LEAF_FLAGS | C_BIT);
    EXPECT_EQ(boot_mapping_context.table_flags, BOOT_TABLE_FLAGS | C_BIT);
    // The bit is a flag and not part of an address; were it inside this mask, code that extracts a
    // table address from an entry would get a wrong one.
    EXPECT_EQ(physical_address_mask & C_BIT, 0u);
    auto leaf = encrypted_tree().translate(page);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->phys & ~C_BIT, page);
    EXPECT_NE(leaf->page.entry & C_BIT, 0u);
}

TEST_F(EncryptedPage, ClearFlushesThenMakesSharedThenChangesTheEntry) {
    // Starts from a private, validated page, the state from which sharing has something to undo.
    hv->set_page(page, {true, true});
    ASSERT_EQ(page_clear_encryption(page + 0x80), 0);
    // The log has to show one event of all ones and then every 64-byte line of the page in rising
    // order, 4096 / 64 = 64 of them, so 65 in all.
    std::vector<u64> expected = {~0ull};
    for (u64 line = page; line < page + PAGE_SIZE_4K; line += 64)
        expected.push_back(line);
    EXPECT_EQ(flushes(), expected);
    ASSERT_EQ(entry_at_pvalidate.size(), 1u);
    EXPECT_NE(entry_at_pvalidate[0] & C_BIT, 0u) << "rescinded while still mapped encrypted";
    EXPECT_EQ(hv->page_at(page), (sev_sim::page{false, false}));
    // The entry seen during PVALIDATE still had the bit and now it is gone, so the entry was
    // changed after the page state.
    EXPECT_EQ(encrypted_tree().translate(page)->page.entry & C_BIT, 0u);
    EXPECT_EQ(cpu.cr3, top_level_table);
}

TEST_F(EncryptedPage, SetFlushesChangesTheEntryThenMakesPrivate) {
    hv->set_page(page, {true, true});
    ASSERT_EQ(page_clear_encryption(page), 0);
    ASSERT_EQ(hv->page_at(page), (sev_sim::page{false, false}));
    // The page was first made shared to have something to reverse. The records of that step are
    // dropped, so the checks below see only page_set_encryption.
    entry_at_pvalidate.clear();
    cpu.cache_events.clear();
    ASSERT_EQ(page_set_encryption(page), 0);
    EXPECT_EQ(flushes().size(), 1u + PAGE_SIZE_4K / 64);
    ASSERT_EQ(entry_at_pvalidate.size(), 1u);
    // The opposite order from clearing: the entry gets its bit first, and only then is the page
    // validated as private.
    EXPECT_NE(entry_at_pvalidate[0] & C_BIT, 0u) << "validated only once mapped encrypted";
    EXPECT_EQ(hv->page_at(page), (sev_sim::page{true, true}));
}

TEST_F(EncryptedPage, OtherBitsNeitherFlushNorChangePageState) {
    // Unmapping changes an entry without touching the encryption bit, so the contents stay
    // readable under the same setting and neither the cache nor the hypervisor is involved.
    ASSERT_EQ(page_unmap(page), 0);
    EXPECT_TRUE(flushes().empty());
    EXPECT_TRUE(entry_at_pvalidate.empty());
}

}  // namespace
