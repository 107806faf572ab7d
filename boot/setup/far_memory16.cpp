// Far memory and the setup's own segment in real mode: FS reaches any
// segment:offset; DS is the setup's segment, so a pointer is an offset.
#include "boot/setup/far_memory.h"

// Ends of the zero-initialised data (setup.lds): the heap starts at the end.
extern "C" char setup_bss_end[];

namespace {

inline void load_fs(u16 segment) { asm volatile("movw %0, %%fs" : : "rm"(segment) : "memory"); }

}  // namespace

u8 far_read8(u16 segment, u16 offset) {
    load_fs(segment);
    u8 v;
    asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(u32(offset)) : "memory");
    return v;
}

u16 far_read16(u16 segment, u16 offset) {
    load_fs(segment);
    u16 v;
    asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"(u32(offset)) : "memory");
    return v;
}

u32 far_read32(u16 segment, u16 offset) {
    load_fs(segment);
    u32 v;
    asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(u32(offset)) : "memory");
    return v;
}

void far_write8(u16 segment, u16 offset, u8 value) {
    load_fs(segment);
    asm volatile("movb %0, %%fs:(%1)" : : "q"(value), "r"(u32(offset)) : "memory");
}

void far_write16(u16 segment, u16 offset, u16 value) {
    load_fs(segment);
    asm volatile("movw %0, %%fs:(%1)" : : "r"(value), "r"(u32(offset)) : "memory");
}

void far_write32(u16 segment, u16 offset, u32 value) {
    load_fs(segment);
    asm volatile("movl %0, %%fs:(%1)" : : "r"(value), "r"(u32(offset)) : "memory");
}

u16 setup_segment() {
    u16 ds;
    asm("movw %%ds, %0" : "=rm"(ds));
    return ds;
}

u16 setup_offset(const void* object) { return u16(reinterpret_cast<uintptr_t>(object)); }

void* setup_pointer(u32 offset) { return reinterpret_cast<void*>(uintptr_t(offset)); }

u32 setup_heap_start() { return u32(reinterpret_cast<uintptr_t>(setup_bss_end)); }

u32 setup_stack_pointer() {
    u32 sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

u16 current_fs() {
    u16 fs;
    asm volatile("movw %%fs, %0" : "=rm"(fs));
    return fs;
}

u16 current_gs() {
    u16 gs;
    asm volatile("movw %%gs, %0" : "=rm"(gs));
    return gs;
}
