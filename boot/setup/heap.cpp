// The setup program's bump heap.
#include "boot/setup/heap.h"

#include "boot/setup/console.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/setup.h"

SETUP_DATA u32 setup_heap_cursor;
SETUP_DATA u32 setup_heap_end;

void setup_heap_reset() {
    setup_heap_cursor = setup_heap_start();
    setup_heap_end = setup_heap_cursor;
}

u32 setup_heap_free() {
    // An end at or below the cursor (a limit the loader placed under our
    // data) means no room at all, never a wrapped-around 64 KiB.
    return setup_heap_end > setup_heap_cursor ? setup_heap_end - setup_heap_cursor : 0;
}

void* setup_heap_alloc(u32 size, u32 count, u32 align) {
    const u32 start = (setup_heap_cursor + align - 1) & ~(align - 1);
    // The size in 64 bits: a count whose product wraps 32 bits is refused.
    if (start < setup_heap_cursor || start > setup_heap_end || u64(size) * count > setup_heap_end - start)
        return nullptr;
    setup_heap_cursor = start + size * count;
    return setup_pointer(start);
}

void heap_limit_setup() {
    const loader_header& header = setup_boot_record.header;
    if ((header.loader_flags & LOADER_FLAG_HEAP_VALID) == 0) {
        setup_write_string("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    // In 32 bits: a heap end offset of 0xfe00 ends the heap at the top of the
    // segment (0x10000), not at 0.
    const u32 loader_end = u32(header.heap_end_offset) + HEAP_END_SLACK;
    const u32 sp = setup_stack_pointer();
    const u32 stack_end = sp > SETUP_STACK_SIZE ? sp - SETUP_STACK_SIZE : 0;
    setup_heap_end = loader_end < stack_end ? loader_end : stack_end;
}
