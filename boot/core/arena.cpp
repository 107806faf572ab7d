// The boot arena: a bump pointer over a static 64 KiB region with a count of
// live blocks; space comes back only when every block has been released.
#include "boot/core/arena.h"

arena_state arena;

namespace {

// Zero-fill data: the region costs no space in the image file.
alignas(16) u8 arena_region[ARENA_SIZE];

}  // namespace

void arena_setup() {
    arena.start = reinterpret_cast<uintptr_t>(arena_region);
    arena.end = arena.start + ARENA_SIZE;
}

void* arena_alloc(s32 size) {
    // Without a start the blocks would be handed out from address 0 on.
    if (size < 0 || arena.start == 0)
        return nullptr;
    u64 base = arena.cursor != 0 ? arena.cursor : arena.start;
    u64 block = (base + ARENA_BLOCK_ALIGN - 1) & ~(ARENA_BLOCK_ALIGN - 1);
    // The cursor moves before the limit test, so the space of a failed
    // request stays lost until the next reset.
    arena.cursor = block + static_cast<u64>(size);
    if (arena.end != 0 && arena.cursor >= arena.end)
        return nullptr;
    ++arena.live;
    return reinterpret_cast<void*>(block);
}

void arena_release(void*) {
    --arena.live;
    if (arena.live == 0)
        arena.cursor = arena.start;
}
