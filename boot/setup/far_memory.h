// setup/far_memory.h: how the setup program reaches memory outside its own
// data, and where its own data lies.
//
// The setup runs in real mode with DS = ES = SS = CS = its segment; its C++
// pointers are offsets in that segment. Everything else (the BIOS data area,
// the command line, the A20 wrap test, video memory) is reached by
// segment:offset through FS, in far_memory16.cpp. Host tests link a model of
// the low megabyte instead (platform/pc_bios).
#pragma once

#include "boot/core/types.h"

u8 far_read8(u16 segment, u16 offset);
u16 far_read16(u16 segment, u16 offset);
u32 far_read32(u16 segment, u16 offset);
void far_write8(u16 segment, u16 offset, u8 value);
void far_write16(u16 segment, u16 offset, u16 value);
void far_write32(u16 segment, u16 offset, u32 value);

// The setup's segment (its DS).
u16 setup_segment();
// Offset of one of the setup's objects (data, heap, stack) in its segment.
u16 setup_offset(const void* object);
// The setup object at an offset of its segment.
void* setup_pointer(u32 offset);
// Linear address of one of the setup's objects.
inline u32 setup_linear(const void* object) { return u32(setup_segment()) * 16 + setup_offset(object); }

// Offset of the first byte after the setup's zero-initialised data: the start
// of its heap.
u32 setup_heap_start();
// The current stack pointer (an offset in the setup's segment).
u32 setup_stack_pointer();

// Zero-initialised data of the setup program is declared SETUP_DATA. In the
// setup it is ordinary zero-fill inside the segment; host builds gather it in
// one section so that the host model can give it offsets of one segment.
#if BOOT_HOSTED
#define SETUP_DATA __attribute__((section("setup_segment_data")))
#else
#define SETUP_DATA
#endif

// The segment registers a BIOS call passes on unchanged.
u16 current_fs();
u16 current_gs();
