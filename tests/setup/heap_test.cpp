// The setup heap: its limit from the loader's header and the stack, and the
// free space that must never read as room when the end lies below the cursor.
#include "boot/setup/far_memory.h"
#include "tests/setup/setup_fixture.h"

namespace {

using setup_test::SetupMachine;

using SetupHeap = SetupMachine;

TEST_F(SetupHeap, EmptyUntilTheLimitIsSet) {
    EXPECT_EQ(setup_heap_cursor, setup_heap_start());
    EXPECT_EQ(setup_heap_free(), 0u);
    EXPECT_EQ(setup_heap_alloc(1, 1, 1), nullptr);
}

TEST_F(SetupHeap, LimitIsTheLowerOfLoaderEndAndStackReserve) {
    struct Case {
        u16 heap_end_offset;
        u32 stack_pointer;
        u32 heap_end;
    };
    const Case cases[] = {
        // QEMU: 0xfe00 + 0x200 is the top of the segment, kept in 32 bits;
        // the stack reserve below SP 0xfff0 is lower.
        {0xfe00, 0xfff0, 0xfbf0},
        {0x9000, 0xfff0, 0x9200},
        {0xfe00, 0x10000, 0xfc00},
        {0x9e00, 0x9fe0, 0x9be0},
        // A stack pointer below the reserve leaves no heap.
        {0x9000, 0x300, 0},
    };
    for (const Case& c : cases) {
        setup_heap_reset();
        give_heap(c.heap_end_offset, c.stack_pointer);
        EXPECT_EQ(setup_heap_end, c.heap_end) << std::hex << c.heap_end_offset << " " << c.stack_pointer;
    }
}

// The loader's end offset below the setup's own data (or its sum wrapping in
// 16 bits) must not read as almost 64 KiB of room.
TEST_F(SetupHeap, EndBelowTheCursorMeansNoRoom) {
    give_heap(0x0100, 0xfff0);
    EXPECT_LT(setup_heap_end, setup_heap_cursor);
    EXPECT_EQ(setup_heap_free(), 0u);
    EXPECT_EQ(setup_heap_alloc(2, 1, 2), nullptr);
}

TEST_F(SetupHeap, AllocationsAlignAndStopAtTheEnd) {
    give_heap();
    const u32 start = setup_heap_cursor;
    setup_heap_cursor = start + 1;
    auto* a = static_cast<u8*>(setup_heap_alloc(8, 3, 2));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(setup_offset(a), start + 2);
    EXPECT_EQ(setup_heap_cursor, start + 2 + 24);

    const u32 free_bytes = setup_heap_free();
    EXPECT_EQ(setup_heap_alloc(1, free_bytes + 1, 1), nullptr);
    EXPECT_EQ(setup_heap_free(), free_bytes);
    ASSERT_NE(setup_heap_alloc(1, free_bytes, 1), nullptr);
    EXPECT_EQ(setup_heap_free(), 0u);
    // A count whose product wraps 32 bits is refused too.
    setup_heap_cursor = start;
    EXPECT_EQ(setup_heap_alloc(0x10000, 0x10001, 1), nullptr);
}

TEST_F(SetupHeap, OldLoaderWithoutHeapIsWarnedAndGetsNone) {
    record.header.loader_flags = 0;
    record.header.heap_end_offset = 0xfe00;
    heap_limit_setup();
    EXPECT_EQ(pc.teletype, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    EXPECT_EQ(setup_heap_free(), 0u);
}

}  // namespace
