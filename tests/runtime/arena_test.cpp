// The boot arena: alignment, exhaustion, and reset when the live count
// returns to zero.
#include <gtest/gtest.h>

#include <vector>

#include "boot/core/arena.h"

namespace {

// Exercises an allocator whose state is the global arena: a cursor that moves forward and a live
// count whose return to zero rewinds it. Tests that want a working arena declare a fresh_arena,
// which clears and sets up the global on entry and clears it on exit, so no state passes between
// them. Tests for a missing end or a missing setup assign the global directly. Results are judged
// by the returned addresses and by the cursor and live fields together.
struct fresh_arena {
    fresh_arena() {
        arena = {};
        arena_setup();
    }
    ~fresh_arena() { arena = {}; }
};

u64 address(void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(Arena, SetupCoversTheStaticRegion) {
    fresh_arena a;
    EXPECT_NE(arena.start, 0u);
    EXPECT_EQ(arena.end - arena.start, ARENA_SIZE);
    EXPECT_EQ(arena.live, 0);
    EXPECT_EQ(arena.cursor, 0u);
}

TEST(Arena, BlocksAreEightByteAlignedAndDisjoint) {
    fresh_arena a;
    // From an aligned start S these land at S, S+8, S+8, S+16, S+24, S+40, S+48, S+152 and S+152.
    // A zero-size block counts as live, yet the block after it may share its address.
    const s32 sizes[] = {1, 0, 7, 8, 9, 3, 100, 0, 17};
    u64 previous_end = arena.start;
    for (s32 size : sizes) {
        void* block = arena_alloc(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(address(block) % 8, 0u) << size;
        EXPECT_GE(address(block), previous_end);
        EXPECT_LT(address(block) - previous_end, 8u);
        previous_end = address(block) + static_cast<u64>(size);
    }
    EXPECT_EQ(arena.live, static_cast<s32>(std::size(sizes)));
    EXPECT_EQ(arena.cursor, previous_end);
}

TEST(Arena, AlignsFromAnUnalignedStart) {
    fresh_arena a;
    // The cursor is still 0, and the first allocation works from start, so a change made after
    // setup takes effect. A start 3 bytes past a multiple of 8 puts the block 5 bytes further on.
    arena.start += 3;
    void* block = arena_alloc(4);
    EXPECT_EQ(address(block), (arena.start + 7) & ~u64{7});
}

TEST(Arena, NegativeSizeChangesNothing) {
    fresh_arena a;
    ASSERT_NE(arena_alloc(5), nullptr);
    const arena_state before = arena;
    EXPECT_EQ(arena_alloc(-1), nullptr);
    EXPECT_EQ(arena_alloc(INT32_MIN), nullptr);
    EXPECT_EQ(arena.cursor, before.cursor);
    EXPECT_EQ(arena.live, before.live);
}

TEST(Arena, ExhaustionFailsAndLosesTheRequestedSpace) {
    fresh_arena a;
    // A block that would end exactly at the end fails.
    EXPECT_EQ(arena_alloc(ARENA_SIZE), nullptr);
    EXPECT_EQ(arena.live, 0);
    EXPECT_EQ(arena.cursor, arena.end);

    // With live at 0 there is no block whose release could rewind the cursor, so the arena is set
    // up again.
    arena = {};
    arena_setup();
    void* big = arena_alloc(ARENA_SIZE - 16);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(arena_alloc(64), nullptr);
    // The failed request moved the cursor: even a small block fails now.
    EXPECT_EQ(arena_alloc(1), nullptr);
    EXPECT_EQ(arena.live, 1);
    arena_release(big);
    EXPECT_EQ(arena.cursor, arena.start);
    EXPECT_NE(arena_alloc(64), nullptr);
}

TEST(Arena, LargestBlockIsTheMostAnEmptyArenaHandsOut) {
    fresh_arena a;
    void* block = arena_alloc(ARENA_LARGEST_BLOCK);
    ASSERT_NE(block, nullptr);
    // Brings live back to 0, so the next request also meets an empty arena.
    arena_release(block);
    EXPECT_EQ(arena_alloc(ARENA_LARGEST_BLOCK + 1), nullptr);
}

TEST(Arena, ResetsWhenEveryBlockIsReleased) {
    fresh_arena a;
    std::vector<void*> blocks;
    for (int i = 0; i < 3; ++i)
        blocks.push_back(arena_alloc(100));
    arena_release(blocks[0]);
    arena_release(blocks[1]);
    EXPECT_NE(arena.cursor, arena.start) << "space comes back only when all are released";
    arena_release(blocks[2]);
    EXPECT_EQ(arena.live, 0);
    EXPECT_EQ(arena.cursor, arena.start);
    EXPECT_EQ(arena_alloc(100), blocks[0]);

    // Releasing more than was handed out drives the count negative without
    // a reset.
    arena_release(nullptr);
    // The release above took live from 1 to 0; this one takes it to -1.
    arena_release(nullptr);
    EXPECT_EQ(arena.live, -1);
    void* next = arena_alloc(8);
    EXPECT_NE(next, nullptr);
    EXPECT_EQ(arena.live, 0);
    arena_release(next);
    EXPECT_EQ(arena.live, -1);
    EXPECT_EQ(arena.cursor, address(next) + 8) << "a negative count does not reset";
}

TEST(Arena, NoLimitWhenEndIsZero) {
    static u8 region[256];
    arena = {};
    arena.start = reinterpret_cast<uintptr_t>(region);
    EXPECT_NE(arena_alloc(200), nullptr);
    // This block runs past region, so its address may be compared but not written through.
    EXPECT_NE(arena_alloc(ARENA_SIZE * 4), nullptr) << "nothing fails without an end";
    EXPECT_EQ(arena.live, 2);
    arena = {};
}

TEST(Arena, NotSetUpHandsOutNothing) {
    arena = {};
    EXPECT_EQ(arena_alloc(16), nullptr);
    EXPECT_EQ(arena_alloc(0), nullptr);
    EXPECT_EQ(arena.live, 0);
    EXPECT_EQ(arena.cursor, 0u);
}

TEST(Arena, BlocksAreUsableMemory) {
    fresh_arena a;
    // Fill the whole region through blocks; the sanitizer tree checks every store.
    std::vector<u8*> blocks;
    while (u8* b = static_cast<u8*>(arena_alloc(1000))) {
        for (int i = 0; i < 1000; ++i)
            b[i] = static_cast<u8>(i);
        blocks.push_back(b);
    }
    // 1000 is a multiple of 8, so no padding is lost between blocks. The quotient is right only
    // while ARENA_SIZE is not a multiple of 1000, since a block ending exactly at the end fails.
    EXPECT_EQ(blocks.size(), ARENA_SIZE / 1000);
}

}  // namespace
