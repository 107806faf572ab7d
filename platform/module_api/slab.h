// Memory allocation.
#pragma once

#include "platform/module_api/types.h"

// The largest block the allocator hands out.
constexpr size_t KMALLOC_MAX_SIZE = size_t{4} << 20;

extern "C" {
struct kmem_cache;
// size bytes; zero-filled with GFP_FLAG_ZERO; may sleep when the flags allow
// it; NULL on failure or when size is above KMALLOC_MAX_SIZE. The cache
// argument may be NULL.
void* __kmalloc_cache_noprof(kmem_cache* cache, gfp_t flags, size_t size);
// NULL is ignored.
void kfree(const void* block);
}

inline void* kmalloc(size_t size, gfp_t flags) { return __kmalloc_cache_noprof(nullptr, flags, size); }
inline void* kzalloc(size_t size, gfp_t flags) { return __kmalloc_cache_noprof(nullptr, flags | GFP_FLAG_ZERO, size); }
