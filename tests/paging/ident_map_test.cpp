// The page-table range mapper, checked by an independent page-table walker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/core/ident_map.h"
#include "tests/paging/page_walker.h"

namespace {

// The tests let kernel_ident_mapping_init build page tables in pages taken from a pool, then read
// the tables back with a separate walker and compare leaves, flags and page counts. Each test
// calls start() first: it sets the paging depth, takes the top-level table as the pool's first
// page and fills in the context. That is why the pages the mapper took itself are pool->used - 1.
// Depth, encryption mask and table flag mask are globals that TearDown puts back. Host pointers
// serve as physical addresses throughout.
constexpr u64 kLeafFlags = 0x1e3;  // present, writable, accessed, dirty, large, global
constexpr u64 kMiB = 1ull << 20;
constexpr u64 kGiB = 1ull << 30;
constexpr u64 kTiB = 1ull << 40;

// A pool of zeroed 4 KiB pages handed out through the allocation callback.
struct page_pool {
    explicit page_pool(size_t pages) : capacity(pages) {
        // Page alignment is required because the low 12 bits of a table entry hold flags, not
        // address bits.
        base = static_cast<u8*>(std::aligned_alloc(4096, pages * 4096));
        // A zero entry counts as not present. Leftover bytes would look like mappings that already
        // exist.
        std::memset(base, 0, pages * 4096);
    }
    ~page_pool() { std::free(base); }
    page_pool(const page_pool&) = delete;
    page_pool& operator=(const page_pool&) = delete;

    // Pages go out in order and are not reused, so used is both the next index and the number
    // taken. Null tells the mapper that the pool is empty.
    static void* take(void* context) {
        auto* pool = static_cast<page_pool*>(context);
        if (pool->used == pool->capacity) return nullptr;
        return pool->base + 4096 * pool->used++;
    }
    // Only notes the address. The memory stays until the pool is destroyed, so a test can check
    // which pages came back and in what order.
    static void give_back(void* page, void* context) {
        static_cast<page_pool*>(context)->freed.push_back(reinterpret_cast<u64>(page));
    }
    bool owns(u64 address) const {
        u64 start = reinterpret_cast<u64>(base);
        return address >= start && address < start + capacity * 4096 && address % 4096 == 0;
    }

    u8* base;
    size_t capacity;
    size_t used = 0;
    std::vector<u64> freed;
};

// The end is exclusive: 0x200000 to 0x400000 is a single 2 MiB page. Nothing here demands that
// start comes before end, and some tests rely on that.
struct range {
    u64 start, end;
};


class MapperTest : public ::testing::Test {
protected:
    void TearDown() override { set_levels(4); memory_encryption_mask = 0; table_flag_mask = ~0ull; }

    // The three globals must agree. With five levels the top index starts at bit 48 and level 4
    // has 512 entries. With four it starts at bit 39 and level 4 shrinks to a single entry.
    static void set_levels(int levels) {
        five_level_paging = levels == 5;
        top_level_shift = levels == 5 ? 48 : 39;
        level4_entry_count = levels == 5 ? 512 : 1;
    }

    // Everything is rebuilt, so a test can call this in a loop and get empty tables and a cleared
    // context each time. The encryption and flag masks are left alone, so a test may set them
    // beforehand.
    void start(int levels, size_t pages = 64) {
        set_levels(levels);
        pool = std::make_unique<page_pool>(pages);
        top = reinterpret_cast<u64>(page_pool::take(pool.get()));
        context = {};
        context.alloc_table_page = page_pool::take;
        context.free_table_page = page_pool::give_back;
        context.callback_context = pool.get();
        context.leaf_flags = kLeafFlags;
        context.table_flags = DEFAULT_TABLE_FLAGS;
        tree = walker::tree{top, levels};
    }

    // The 2 MiB granules a list of ranges must cover (virtual addresses).
    std::set<u64> expected_granules(const std::vector<range>& ranges, u64 offset = 0) const {
        std::set<u64> granules;
        for (const range& r : ranges) {
            // Only the start is rounded down. One byte at 0x123456 gives granule 0, and 0x1ff000
            // to 0x201000 gives 0 and 0x200000.
            u64 va = (r.start + offset) & ~(2 * kMiB - 1);
            u64 end = r.end + offset;
            // The second condition stops the loop at the top of the address space. After granule
            // 0xffffffffffe00000 the address wraps to 0, which is still below the end.
            for (; va < end && va >= ((r.start + offset) & ~(2 * kMiB - 1)); va += 2 * kMiB) {
                granules.insert(tree.canonical(va));
            }
        }
        return granules;
    }

    // Every leaf maps its virtual page to virtual - offset with exactly the
    // leaf flags, and the leaves cover exactly the expected granules.
    void expect_exact_mapping(const std::vector<range>& ranges, u64 offset = 0) {
        std::set<u64> mapped;
        for (const walker::leaf& leaf : tree.leaves()) {
            // Comparing the whole entry catches a wrong address as well as a missing or an extra
            // flag.
            EXPECT_EQ(leaf.entry, (leaf.virt - offset) | kLeafFlags) << std::hex << "leaf at " << leaf.virt;
            EXPECT_NE(leaf.size, 4096u) << "the mapper never creates 4 KiB pages";
            // A 1 GiB leaf is counted as 512 granules, so the comparison does not depend on the
            // leaf size chosen.
            for (u64 part = 0; part < leaf.size; part += 2 * kMiB) mapped.insert(tree.canonical(leaf.virt + part));
        }
        // Equality of the sets fails both for a granule left out and for one mapped beyond the
        // ranges.
        EXPECT_EQ(mapped, expected_granules(ranges, offset));
        for (const range& r : ranges) {
            // The first and the last byte of each range are also translated one by one.
            for (u64 va : {r.start + offset, r.end + offset - 1}) {
                auto t = tree.translate(va);
                ASSERT_TRUE(t.has_value()) << std::hex << va;
                EXPECT_EQ(t->phys, va - offset) << std::hex << va;
            }
        }
    }

    // Table entries: OR of table flags; level-5 and level-4 ones with bit 58.
    void expect_table_entry_flags(u64 table_flags) {
        for (const walker::leaf& leaf : tree.leaves()) {
            auto t = tree.translate(leaf.virt);
            ASSERT_TRUE(t.has_value());
            for (const walker::step& s : t->path) {
                u64 flags = s.entry & ~walker::kAddressBits;
                u64 expected = table_flags | (s.level >= 4 ? PTE_UPPER_TABLE_MARK : 0);
                // The expected flags lose their address bits too, since a flag inside the address
                // field cannot be told apart from the address here.
                EXPECT_EQ(flags, expected & ~walker::kAddressBits) << "level " << s.level;
                EXPECT_TRUE(pool->owns(s.entry & walker::kAddressBits));
            }
        }
    }

    std::unique_ptr<page_pool> pool;
    u64 top = 0;
    range_mapping_context context{};
    walker::tree tree{};
};

struct mapping_case {
    const char* name;
    int levels;
    std::vector<range> ranges;
    size_t tables;  // table pages taken besides the top-level one
};

// The table counts follow from the boundaries crossed. Crossing 1 GiB needs one level-3 table and
// two level-2 tables, so 3. Crossing 512 GiB with four levels needs two of each, so 4. With five
// levels one level-4 table comes on top, so 5.
const std::vector<mapping_case> kMappingCases = {
    {"one_byte_maps_its_2MiB_page", 4, {{0x123456, 0x123457}}, 2},
    {"2MiB_edge_maps_both_pages", 4, {{0x1ff000, 0x201000}}, 2},
    {"end_on_2MiB_edge_is_exclusive", 4, {{0x200000, 0x400000}}, 2},
    {"straddles_1GiB_boundary", 4, {{kGiB - 2 * kMiB, kGiB + 2 * kMiB}}, 3},
    {"straddles_512GiB_boundary", 4, {{512 * kGiB - 2 * kMiB, 512 * kGiB + 1}}, 4},
    {"above_4GiB", 4, {{0x1234500000ull, 0x1234a00001ull}}, 2},
    {"first_4GiB", 4, {{0, 4 * kGiB}}, 5},
    {"overlapping_ranges_share_tables", 4, {{0, 6 * kMiB}, {4 * kMiB, 10 * kMiB}, {kMiB, 3 * kMiB}}, 2},
    {"disjoint_ranges_in_one_gigabyte", 4, {{0x100000, 0x100001}, {0x30000000, 0x30400000}}, 2},
    {"five_levels_one_byte", 5, {{0x123456, 0x123457}}, 3},
    {"five_levels_straddles_512GiB", 5, {{512 * kGiB - 2 * kMiB, 512 * kGiB + 1}}, 5},
    {"five_levels_straddles_256TiB", 5, {{256 * kTiB - 2 * kMiB, 256 * kTiB + 2 * kMiB}}, 6},
    {"five_levels_far_above_4GiB", 5, {{0x000ab45678000000ull, 0x000ab45678400000ull}}, 3},
};

class MapperCases : public MapperTest, public ::testing::WithParamInterface<mapping_case> {};

TEST_P(MapperCases, MapsEveryByteOfEachRangeToItselfAndNothingElse) {
    const mapping_case& c = GetParam();
    start(c.levels);
    for (const range& r : c.ranges) {
        ASSERT_EQ(kernel_ident_mapping_init(&context, top, r.start, r.end), 0);
    }
    expect_exact_mapping(c.ranges);
    expect_table_entry_flags(DEFAULT_TABLE_FLAGS);
    EXPECT_EQ(pool->used - 1, c.tables);
    // A second pass over the same ranges changes nothing.
    std::vector<u8> before(pool->base, pool->base + pool->used * 4096);
    for (const range& r : c.ranges) ASSERT_EQ(kernel_ident_mapping_init(&context, top, r.start, r.end), 0);
    // The second copy is sized by the pages used now, so a page taken needlessly in the second
    // pass makes the vectors differ even if no old entry changed.
    EXPECT_EQ(std::vector<u8>(pool->base, pool->base + pool->used * 4096), before);
}

INSTANTIATE_TEST_SUITE_P(Ranges, MapperCases, ::testing::ValuesIn(kMappingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MapperTest, EmptyOrReversedRangeWritesNothingButNormalisesTableFlags) {
    memory_encryption_mask = 1ull << 47;
    table_flag_mask = ~PTE_DIRTY;
    const range cases[] = {{0x200000, 0x200000}, {0x400000, 0x200000}, {~0ull, 0}};
    for (const range& r : cases) {
        start(4);
        // Zero asks for the default flags. They are filled in with the encryption bit added and
        // the mask applied, even when there is nothing to map.
        context.table_flags = 0;
        EXPECT_EQ(kernel_ident_mapping_init(&context, top, r.start, r.end), 0);
        EXPECT_EQ(context.table_flags, (DEFAULT_TABLE_FLAGS | (1ull << 47)) & ~PTE_DIRTY);
        // Only the top-level table was taken.
        EXPECT_EQ(pool->used, 1u);
        EXPECT_TRUE(tree.leaves().empty());
    }
}

TEST_F(MapperTest, DefaultTableFlagsCarryTheEncryptionBit) {
    memory_encryption_mask = 1ull << 51;
    start(5);
    context.table_flags = 0;
    // Bit 51 lies inside the walker's address field. Unless it is removed there, the walker would
    // follow table addresses that are wrong.
    tree.address_bits = walker::kAddressBits & ~(1ull << 51);
    ASSERT_EQ(kernel_ident_mapping_init(&context, top, 0x40000000, 0x40000001), 0);
    EXPECT_EQ(context.table_flags, DEFAULT_TABLE_FLAGS | (1ull << 51));
    auto t = tree.translate(0x40000000);
    ASSERT_TRUE(t.has_value());
    // With five levels a 2 MiB leaf is reached through entries at levels 5, 4 and 3.
    ASSERT_EQ(t->path.size(), 3u);
    EXPECT_EQ(t->path[0].entry & ~walker::kAddressBits, DEFAULT_TABLE_FLAGS | PTE_UPPER_TABLE_MARK);
    for (const walker::step& s : t->path) EXPECT_TRUE(s.entry & (1ull << 51)) << "level " << s.level;
}

TEST_F(MapperTest, GigabyteLeavesOnlyForWholeEmptyGigabytes) {
    start(4);
    context.gigabyte_leaves = 1;
    // The range covers gigabytes 1 and 2 in full, but only half of gigabyte 0 and 2 MiB of
    // gigabyte 3, so only the two middle ones may become giant leaves.
    std::vector<range> ranges = {{512 * kMiB, 3 * kGiB + 2 * kMiB}};
    ASSERT_EQ(kernel_ident_mapping_init(&context, top, ranges[0].start, ranges[0].end), 0);
    expect_exact_mapping(ranges);
    std::vector<u64> giant;
    for (const walker::leaf& leaf : tree.leaves()) {
        if (leaf.size == kGiB) giant.push_back(leaf.virt);
    }
    EXPECT_EQ(giant, (std::vector<u64>{kGiB, 2 * kGiB}));
    // PML4 entry's table, then level-2 tables for the partial first and last gigabytes.
    EXPECT_EQ(pool->used - 1, 3u);
}

TEST_F(MapperTest, ExistingEntriesAreNeverOverwritten) {
    start(4);
    // A first mapping creates the tables, so that the test can place its own entries in them.
    ASSERT_EQ(kernel_ident_mapping_init(&context, top, 0, 1), 0);
    u64* pdpt = reinterpret_cast<u64*>(reinterpret_cast<u64*>(top)[0] & walker::kAddressBits);
    u64* pd = reinterpret_cast<u64*>(pdpt[0] & walker::kAddressBits);
    const u64 foreign_leaf = 0x7fe00000 | 0x83;  // present 2 MiB page elsewhere
    const u64 global_only = PTE_GLOBAL;           // not present, but kept by its owner
    const u64 not_present = 0x12345000;           // no flag that protects it
    pd[1] = foreign_leaf;
    pd[2] = global_only;
    pd[3] = not_present;
    pdpt[1] = 0x80000000 | 0x83 | PTE_LARGE_PAGE;  // an existing 1 GiB page
    // This pass runs over all the planted entries, and only those without a protecting flag may be
    // filled.
    ASSERT_EQ(kernel_ident_mapping_init(&context, top, 0, 2 * kGiB), 0);
    EXPECT_EQ(pd[0], 0 | kLeafFlags);
    EXPECT_EQ(pd[1], foreign_leaf);
    EXPECT_EQ(pd[2], global_only);
    // The old address bits do not protect the entry. It is replaced by a leaf for the fourth 2 MiB
    // page, at 0x600000.
    EXPECT_EQ(pd[3], 3 * 2 * kMiB | kLeafFlags);
    EXPECT_EQ(pdpt[1], 0x80000000 | 0x83 | PTE_LARGE_PAGE);
    EXPECT_EQ(pool->used, 3u) << "nothing allocated below the 1 GiB page";
}

// A range that needs more tables than the pool holds, with what may remain visible from the
// top-level table.
struct exhaustion_case {
    int levels;
    size_t pages;   // pool size including the top-level table
    range r;
    size_t linked;  // leaves reachable after the failure
};

TEST_F(MapperTest, ExhaustedAllocatorFailsAndLeavesPartialTablesUnlinked) {
    const exhaustion_case cases[] = {
        // Only the top-level table: the level-3 table cannot be had.
        {4, 1, {0, 2 * kMiB}, 0},
        // Level 3 and one level 2 table: the second gigabyte fails; the first stays
        // mapped in its level-2 table, but the new level-3 table is not linked.
        {4, 3, {kGiB - 2 * kMiB, kGiB + 2 * kMiB}, 0},
        {5, 3, {0, 2 * kMiB}, 0},
    };
    for (const exhaustion_case& c : cases) {
        start(c.levels, c.pages);
        EXPECT_EQ(kernel_ident_mapping_init(&context, top, c.r.start, c.r.end), MAPPING_OUT_OF_TABLES);
        // The pool was used up completely, so the failure came from the allocator and not from an
        // earlier check.
        EXPECT_EQ(pool->used, c.pages);
        EXPECT_EQ(tree.leaves().size(), c.linked);
        EXPECT_TRUE(tree.table_pages().empty()) << "a table was linked although the range below it failed";
    }
}

TEST_F(MapperTest, FailureInALaterGigabyteKeepsEarlierLinkedEntries) {
    // Four pages are the top-level table, the level-3 and level-2 tables of the first call, and
    // one more level-2 table.
    start(4, 4);
    ASSERT_EQ(kernel_ident_mapping_init(&context, top, 0, 2 * kMiB), 0);  // PDPT + PD
    // The next range needs one new level-2 table per gigabyte: the first
    // fits, the second fails.
    EXPECT_EQ(kernel_ident_mapping_init(&context, top, kGiB, 2 * kGiB + 2 * kMiB), MAPPING_OUT_OF_TABLES);
    std::vector<u64> mapped;
    for (const walker::leaf& leaf : tree.leaves()) mapped.push_back(leaf.virt);
    // One leaf from the first call and the 512 of the second gigabyte. The level-3 table was
    // already linked, so the finished level-2 table below it can be reached although the call
    // failed.
    ASSERT_EQ(mapped.size(), 1u + 512u);
    EXPECT_EQ(mapped.front(), 0u);
    EXPECT_EQ(mapped.back(), 2 * kGiB - 2 * kMiB);
    EXPECT_FALSE(tree.translate(2 * kGiB).has_value());
}

TEST_F(MapperTest, VirtualOffsetUpToTheTopOfTheAddressSpace) {
    // The top gigabyte of the address space, ending exactly at 2^64 - 1.
    for (int levels : {4, 5}) {
        start(levels);
        // This is 2^64 - 2^30, so physical 0 lands at the start of the last gigabyte.
        context.virt_offset = 0xffffffffc0000000ull;
        ASSERT_EQ(kernel_ident_mapping_init(&context, top, 0, 0x3fffffff), 0);
        expect_exact_mapping({{0, 0x3fffffff}}, context.virt_offset);
        // The end leaves out the last byte, but the page that holds it is mapped whole, so all 512
        // pages are there.
        EXPECT_EQ(tree.leaves().size(), 512u);
        auto t = tree.translate(~0ull);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->phys, 0x3fffffffu);
    }
}

TEST_F(MapperTest, EndWrappingToZeroMapsNothing) {
    start(4);
    context.virt_offset = 0xffffffffc0000000ull;
    // The end becomes 2^64, which wraps to 0 and lies below the start, so the range counts as
    // empty. The call still returns 0, so to reach the top a caller has to pass an end one byte
    // lower.
    EXPECT_EQ(kernel_ident_mapping_init(&context, top, 0, kGiB), 0);
    EXPECT_TRUE(tree.leaves().empty());
}

TEST_F(MapperTest, ReleaseHandsBackEveryTablePageOnceTopLast) {
    for (int levels : {4, 5}) {
        start(levels);
        context.gigabyte_leaves = 1;
        // Three giant leaves and one level-2 table: release must follow only entries that lead to
        // tables, not leaves.
        ASSERT_EQ(kernel_ident_mapping_init(&context, top, 0, 3 * kGiB + 4 * kMiB), 0);
        ASSERT_EQ(kernel_ident_mapping_init(&context, top, 600 * kGiB, 600 * kGiB + 1), 0);
        // A level-1 table hung under a level-2 entry, as a page split makes.
        u64 level1 = reinterpret_cast<u64>(page_pool::take(pool.get()));
        auto path = tree.translate(3 * kGiB);
        ASSERT_TRUE(path.has_value());
        // The last entry on the path points to the level-2 table. Its entry 1 covers 3 GiB + 2 MiB
        // and is overwritten next.
        u64* level2 = reinterpret_cast<u64*>(path->path.back().entry & walker::kAddressBits);
        level2[1] = level1 | DEFAULT_TABLE_FLAGS;
        // Collected before the release, and without the top-level table, which is added to the
        // expected set separately.
        std::vector<u64> tables = tree.table_pages();
        release_mapping_tables(&context, top);
        ASSERT_FALSE(pool->freed.empty());
        EXPECT_EQ(pool->freed.back(), top);
        // A multiset keeps duplicates, so a page handed back twice is noticed.
        std::multiset<u64> freed(pool->freed.begin(), pool->freed.end());
        std::multiset<u64> expected(tables.begin(), tables.end());
        expected.insert(top);
        EXPECT_EQ(freed, expected);
        EXPECT_EQ(freed.size(), pool->used);
        pool->freed.clear();
    }
}

}  // namespace
