// Integer-id allocator: maps the lowest free id in a range to a pointer.
#pragma once

#include "platform/module_api/types.h"

extern "C" {

struct idr {
    void* table;        // the kernel's storage; NULL while no id is in use
    u32 base;
    u32 flags;
};

// Reserves memory for the next idr_alloc and disables preemption until
// idr_preload_end (so the allocation under a spinlock cannot fail for lack
// of memory). May sleep with the given flags.
void idr_preload(gfp_t flags);
void idr_preload_end(void);
// Lowest free id >= start and < end (end <= 0: no limit), mapped to pointer.
// Returns the id, -ENOSPC when the range is full, -ENOMEM, or -EINVAL.
int idr_alloc(idr* table, void* pointer, int start, int end, gfp_t flags);
// Removes id; returns the pointer it mapped, or NULL.
void* idr_remove(idr* table, unsigned long id);
void* idr_find(const idr* table, unsigned long id);
void idr_destroy(idr* table);

}  // extern "C"

#define DEFINE_IDR(name) struct idr name = {nullptr, 0, 0}
