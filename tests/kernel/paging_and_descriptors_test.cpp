// Page-table walking on trees written here from the x86-64 paging format,
// the kernel's own identity map checked through that walker, and the IDT
// gate and GDT encodings against the SDM's descriptor layouts.
#include <gtest/gtest.h>

#include "platform/kernel/descriptor_tables.h"
#include "platform/kernel/page_tables.h"
#include "tests/kernel/fake_physical_memory.h"

using namespace standin;

namespace {

constexpr uint64_t P = 1, RW = 2, PS = 0x80;

// A hand-built 4-level tree: 0x40000000 (1 GiB leaf) -> 0x80000000,
// 0x00200000 (2 MiB leaf) -> 0x00600000, 0x00001000 (4 KiB leaf) ->
// 0x00abc000, 0x00002000 not present.
struct hand_built_tree {
    fake_physical_memory memory;
    static constexpr uint64_t L4 = 0x10000, L3 = 0x11000, L2 = 0x12000, L1 = 0x13000;

    hand_built_tree()
    {
        for (uint64_t t : {L4, L3, L2, L1}) {
            memory.add(t, 4096);
        }
        memory.put<uint64_t>(L4 + 0 * 8, L3 | P | RW);
        memory.put<uint64_t>(L3 + 0 * 8, L2 | P | RW);
        memory.put<uint64_t>(L3 + 1 * 8, 0x80000000 | P | RW | PS);
        memory.put<uint64_t>(L2 + 0 * 8, L1 | P | RW);
        memory.put<uint64_t>(L2 + 1 * 8, 0x00600000 | P | RW | PS);
        memory.put<uint64_t>(L1 + 1 * 8, 0x00abc000 | P | RW);
        memory.put<uint64_t>(L1 + 2 * 8, 0x00def000);  // not present
    }
};

TEST(PageWalk, FollowsEveryLeafSize)
{
    hand_built_tree tree;
    struct Case { uint64_t address; bool mapped; uint64_t physical; };
    const Case cases[] = {
        {0x40000000, true, 0x80000000},
        {0x7fffffff, true, 0xbfffffff},
        {0x00234567, true, 0x00634567},
        {0x00001abc, true, 0x00abcabc},
        {0x00002000, false, 0},
        {0x00003000, false, 0},            // level-1 entry empty
        {0x80000000, false, 0},            // level-3 entry empty
        {0x8000000000, false, 0},          // level-4 entry empty
    };
    for (const Case& c : cases) {
        uint64_t physical = 0;
        // CR3's low bits (PCD/PWT/PCID) are not part of the table address.
        EXPECT_EQ(translate_address(tree.memory.window(), hand_built_tree::L4 | 0x18, 4, c.address,
                                    &physical),
                  c.mapped)
            << std::hex << c.address;
        if (c.mapped) {
            EXPECT_EQ(physical, c.physical) << std::hex << c.address;
        }
    }
    uint64_t physical = 0;
    fake_physical_memory empty;
    EXPECT_FALSE(translate_address(empty.window(), 0x10000, 4, 0x1000, &physical));
}

TEST(PageWalk, FiveLevelTreeUsesBits48To56)
{
    hand_built_tree tree;
    constexpr uint64_t L5 = 0x20000;
    tree.memory.add(L5, 4096);
    tree.memory.put<uint64_t>(L5 + 1 * 8, hand_built_tree::L4 | P | RW);
    uint64_t physical = 0;
    EXPECT_TRUE(translate_address(tree.memory.window(), L5, 5, (1ull << 48) | 0x40001234, &physical));
    EXPECT_EQ(physical, 0x80001234u);
    EXPECT_FALSE(translate_address(tree.memory.window(), L5, 5, 0x40001234, &physical));
}

TEST(IdentityMap, MapsEverythingBelowTheLimitWritableAndNothingAbove)
{
    for (int levels : {4, 5}) {
        constexpr uint64_t LIMIT = 4ull << 30;
        const uint64_t count = identity_table_pages(LIMIT, levels);
        EXPECT_EQ(count, levels == 5 ? 7u : 6u);
        fake_physical_memory memory;
        constexpr uint64_t BASE = 0x200000;
        auto* pages = reinterpret_cast<uint64_t(*)[TABLE_ENTRIES]>(memory.add(BASE, count * 4096));
        const uint64_t root = build_identity_map(table_pages{pages, count, BASE}, LIMIT, levels);
        ASSERT_EQ(root, BASE);
        for (uint64_t address : std::initializer_list<uint64_t>{0x0, 0x1234, 0x1000000, 0x3fffffff, 0x40000000,
                                 0xfee00000, LIMIT - 1}) {
            uint64_t physical = 0;
            ASSERT_TRUE(translate_address(memory.window(), root, levels, address, &physical))
                << levels << " " << std::hex << address;
            EXPECT_EQ(physical, address);
        }
        uint64_t physical = 0;
        EXPECT_FALSE(translate_address(memory.window(), root, levels, LIMIT, &physical));
        // Leaves are present, writable 2 MiB pages.
        EXPECT_EQ(pages[count - 1][511] & 0xfff, P | RW | PS);
    }
}

TEST(IdentityMap, RefusesTooFewPagesOrABadLevel)
{
    uint64_t pages[6][TABLE_ENTRIES] = {};
    EXPECT_EQ(build_identity_map(table_pages{pages, 6, 0x1000}, 5ull << 30, 4), 0u);
    EXPECT_EQ(build_identity_map(table_pages{pages, 6, 0x1000}, 4ull << 30, 5), 0u);
    EXPECT_EQ(build_identity_map(table_pages{pages, 6, 0x1000}, 1ull << 30, 3), 0u);
    EXPECT_NE(build_identity_map(table_pages{pages, 6, 0x1000}, 4ull << 30, 4), 0u);
}

TEST(Descriptors, InterruptGateFieldsSitWhereTheProcessorReadsThem)
{
    const idt_gate gate = make_interrupt_gate(0x123456789abcdef0ull, 0x08);
    // offset 15:0 | selector | IST 0 | type 0xe, DPL 0, present | offset 31:16
    EXPECT_EQ(gate.low, 0x9abc8e000008def0ull);
    EXPECT_EQ(gate.high, 0x12345678ull);
}

TEST(Descriptors, GdtHoldsLongModeCodeAndFlatData)
{
    const uint64_t code = KERNEL_GDT[KERNEL_CODE_SELECTOR / 8];
    const uint64_t data = KERNEL_GDT[KERNEL_DATA_SELECTOR / 8];
    EXPECT_EQ(KERNEL_GDT[0], 0u);
    EXPECT_TRUE(code & (1ull << 47));    // present
    EXPECT_TRUE(code & (1ull << 43));    // code
    EXPECT_TRUE(code & (1ull << 53));    // 64-bit (L)
    EXPECT_FALSE(code & (1ull << 54));   // D must be clear with L
    EXPECT_EQ((code >> 45) & 3, 0u);     // ring 0
    EXPECT_TRUE(data & (1ull << 47));
    EXPECT_FALSE(data & (1ull << 43));   // data
    EXPECT_TRUE(data & (1ull << 41));    // writable
}

}  // namespace
