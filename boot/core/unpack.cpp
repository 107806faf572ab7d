#include "boot/core/unpack.h"

#include "boot/core/arena.h"
#include "boot/core/boot_record.h"
#include "boot/core/elf64.h"
#include "boot/core/string.h"
#include "lib/xz/xz.h"

namespace {

constexpr char MSG_NO_MEMORY[] = "XZ decompressor ran out of memory";
constexpr char MSG_NOT_XZ[] = "Input is not in the XZ format (wrong magic bytes)";
constexpr char MSG_UNSUPPORTED[] =
    "Input was encoded with settings that are not supported by this XZ decoder";
constexpr char MSG_CORRUPT[] = "XZ-compressed data is corrupt";
constexpr char MSG_BUG[] = "Bug in the XZ decompressor";
constexpr char MSG_NOT_ELF[] = "Kernel is not a valid ELF file";
constexpr char MSG_NO_PHDRS[] = "Failed to allocate space for phdrs";
constexpr char MSG_ALIGNMENT[] = "Alignment of LOAD segment isn't multiple of 2MB";

// [offset, offset + size) lies inside [0, limit), without overflow.
bool range_inside(u64 offset, u64 size, u64 limit) {
    return offset <= limit && size <= limit - offset;
}

// Every loadable segment must come from the unpacked data and land inside
// the buffer at or above the load base; checked for all of them before the
// first move, so a bad header never leads to a partial or wild copy.
const char* check_segments(const elf64_program_header* phdrs, u32 count, u64 unpacked,
                           u64 buffer_size) {
    for (u32 i = 0; i < count; ++i) {
        const elf64_program_header& p = phdrs[i];
        if (p.type != PT_LOAD)
            continue;
        if (p.align % PLACEMENT_ALIGN != 0)
            return MSG_ALIGNMENT;
        if (p.paddr < KERNEL_LOAD_BASE ||
            !range_inside(p.paddr - KERNEL_LOAD_BASE, p.filesz, buffer_size) ||
            !range_inside(p.offset, p.filesz, unpacked))
            return MSG_NOT_ELF;
    }
    return nullptr;
}

// Decodes the payload in one call; the decoded length, or UNPACK_FAILED.
u64 decode_payload(const kernel_unpack_request& request, unpack_error_callback on_error) {
    xz_decoder* decoder = xz_decoder_create(XZ_MODE_ONE_SHOT, 0);
    if (!decoder) {
        on_error(MSG_NO_MEMORY);
        return UNPACK_FAILED;
    }
    // The real room, not "unbounded": a stream that decodes to more than its
    // stated size ends in a result code instead of overwriting whatever lies
    // after the output.
    xz_buffers buffers{request.payload, 0, request.payload_size,
                       request.output,  0, request.unpacked_limit};
    u32 result = xz_stream_decode(decoder, &buffers);
    xz_decoder_destroy(decoder);
    if (result != XZ_RESULT_DONE) {
        on_error(decoder_message(result));
        return UNPACK_FAILED;
    }
    return buffers.out_pos;
}

}  // namespace

const char* decoder_message(u32 result) {
    switch (result) {
    case XZ_RESULT_NO_MEMORY:
        return MSG_NO_MEMORY;
    case XZ_RESULT_NOT_XZ:
        return MSG_NOT_XZ;
    case XZ_RESULT_UNSUPPORTED:
        return MSG_UNSUPPORTED;
    case XZ_RESULT_CORRUPT:
    case XZ_RESULT_NO_PROGRESS:
        return MSG_CORRUPT;
    default:
        return MSG_BUG;
    }
}

u64 kernel_buffer_size(u64 unpacked, u64 runtime) {
    u64 size = unpacked > runtime ? unpacked : runtime;
    return (size + PLACEMENT_ALIGN - 1) & ~(PLACEMENT_ALIGN - 1);
}

u64 unpack_kernel(const kernel_unpack_request& request, unpack_error_callback on_error) {
    const u64 unpacked = decode_payload(request, on_error);
    if (unpacked == UNPACK_FAILED)
        return UNPACK_FAILED;

    // The segment moves may overwrite the header's place: work on a copy.
    elf64_header header;
    if (unpacked < sizeof(header)) {
        on_error(MSG_NOT_ELF);
        return UNPACK_FAILED;
    }
    boot::memcpy(&header, request.output, sizeof(header));
    if (bytes_differ(header.ident, ELF_MAGIC, sizeof(ELF_MAGIC))) {
        on_error(MSG_NOT_ELF);
        return UNPACK_FAILED;
    }
    const u64 table_size = static_cast<u64>(header.phnum) * sizeof(elf64_program_header);
    if ((header.phnum != 0 && header.phentsize != sizeof(elf64_program_header)) ||
        !range_inside(header.phoff, table_size, unpacked) || header.entry < KERNEL_LOAD_BASE ||
        header.entry - KERNEL_LOAD_BASE >= request.buffer_size) {
        on_error(MSG_NOT_ELF);
        return UNPACK_FAILED;
    }

    auto* phdrs = static_cast<elf64_program_header*>(arena_alloc(static_cast<s32>(table_size)));
    if (!phdrs) {
        on_error(MSG_NO_PHDRS);
        return UNPACK_FAILED;
    }
    boot::memcpy(phdrs, request.output + header.phoff, table_size);

    const char* fault = check_segments(phdrs, header.phnum, unpacked, request.buffer_size);
    if (fault) {
        arena_release(phdrs);
        on_error(fault);
        return UNPACK_FAILED;
    }
    // In table order, overlap-safe: a segment may move onto bytes that an
    // earlier segment's source occupied.
    for (u32 i = 0; i < header.phnum; ++i) {
        const elf64_program_header& p = phdrs[i];
        if (p.type == PT_LOAD)
            boot::memmove(request.output + (p.paddr - KERNEL_LOAD_BASE), request.output + p.offset,
                          p.filesz);
    }
    arena_release(phdrs);
    return header.entry - KERNEL_LOAD_BASE;
}
