// The unpacker's entry for the image's own payload (stub only: the payload
// words exist in the linked image).
#include "boot/core/arena.h"
#include "boot/core/unpack.h"
#include "lib/xz/xz.h"

u64 inflate_and_load_elf(u64 output, unpack_error_callback on_error) {
    // The UEFI path comes here without having set up the arena.
    if (arena.start == 0)
        arena_setup();
    crc32_build_table();
    kernel_unpack_request request{kernel_payload, packed_size, reinterpret_cast<u8*>(output),
                                  unpacked_size,
                                  kernel_buffer_size(unpacked_size, KERNEL_RUNTIME_SIZE)};
    return unpack_kernel(request, on_error);
}
