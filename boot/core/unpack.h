// Kernel unpacking: decodes the XZ payload into the output buffer and moves
// the kernel proper's loadable ELF64 segments to their places in it.
#pragma once

#include "boot/core/types.h"

// Takes one NUL-terminated message. The boot-loader path passes
// halt_with_error (never returns); the UEFI path a routine that prints and
// returns, after which the unpacker returns UNPACK_FAILED.
using unpack_error_callback = void (*)(const char* message);

constexpr u64 UNPACK_FAILED = ~0ull;

// The message on_error gets for a decoder result other than XZ_RESULT_DONE.
const char* decoder_message(u32 result);

// Payload words that the image builder places in the stub's read-only data.
extern "C" {
extern const u8 kernel_payload[] __attribute__((visibility("hidden")));
extern const u64 KERNEL_RUNTIME_SIZE __attribute__((visibility("hidden")));
extern const u32 packed_size __attribute__((visibility("hidden")));    // stream + 4-byte trailer
extern const u32 unpacked_size __attribute__((visibility("hidden")));  // the kernel ELF's length
// The unpacked kernel's regions that the UEFI path protects: text from the
// output address, and init code at an offset from it.
extern const u64 UNPACKED_TEXT_SPAN __attribute__((visibility("hidden")));
extern const u64 UNPACKED_INIT_CODE_OFFSET __attribute__((visibility("hidden")));
extern const u64 UNPACKED_INIT_CODE_SPAN __attribute__((visibility("hidden")));
}

// The output buffer both callers reserve: max(unpacked, runtime) rounded up
// to the placement alignment.
u64 kernel_buffer_size(u64 unpacked, u64 runtime);

struct kernel_unpack_request {
    const u8* payload;    // the XZ stream, possibly followed by other bytes
    u64 payload_size;
    u8* output;           // PLACEMENT_ALIGN-aligned buffer
    u64 unpacked_limit;   // most bytes the stream may decode to
    u64 buffer_size;      // bytes of output the placed segments may use
};

// Decodes, checks the ELF64 image and places its PT_LOAD segments at
// output + p_paddr - KERNEL_LOAD_BASE. Returns e_entry - KERNEL_LOAD_BASE,
// or UNPACK_FAILED after on_error got the reason.
u64 unpack_kernel(const kernel_unpack_request& request, unpack_error_callback on_error);

// The image's own payload into `output` (a buffer of kernel_buffer_size bytes).
u64 inflate_and_load_elf(u64 output, unpack_error_callback on_error);
