// The setup program's bump heap: from the end of its zero-initialised data up
// to setup_heap_end, below the stack. Nothing is ever freed; the video step
// starts it over.
#pragma once

#include "boot/core/types.h"

// Offsets in the setup's segment. Both start at the heap start, so the heap
// is empty until heap_limit_setup moves the end. The end is kept in 32 bits:
// a limit at the very top of the segment is 0x10000.
extern u32 setup_heap_cursor;
extern u32 setup_heap_end;

// Both at the heap start: an empty heap.
void setup_heap_reset();

// With a loader that allows a heap: the end becomes the lower of its heap end
// (heap_end_offset + 0x200) and the stack pointer less the stack's 1 KiB.
// Otherwise a warning, and the heap stays empty.
void heap_limit_setup();

// Bytes left between the cursor and the end; 0 when the end does not lie
// above the cursor.
u32 setup_heap_free();

// Rounds the cursor up to align (a power of two) and returns it; the cursor
// then moves count * size bytes further. The caller tests the free space
// first; a request that does not fit returns null and leaves the cursor.
void* setup_heap_alloc(u32 size, u32 count, u32 align);

template <class T>
T* setup_heap_alloc_records(u32 count) {
    return static_cast<T*>(setup_heap_alloc(sizeof(T), count, alignof(T)));
}
