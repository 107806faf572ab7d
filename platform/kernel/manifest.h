// Seal of the stand-in kernel: CRC-32 of every loadable segment's file bytes,
// written into the linked ELF by the kernel_seal tool and checked by the
// running kernel against its placed segments.
//
// The manifest lives inside a loadable segment itself; its own bytes count as
// zeros when that segment's CRC is computed (by the tool and by the kernel).
#pragma once

#include "boot/core/types.h"

namespace standin {

constexpr u32 MANIFEST_MAX_SEGMENTS = 8;
constexpr u8 MANIFEST_MAGIC[8] = {'S', 'T', 'D', 'K', 'S', 'E', 'A', 'L'};
constexpr u32 MANIFEST_SEALED = 0x5ea1ed01;
constexpr const char* MANIFEST_SECTION = ".kernel_manifest";

struct [[gnu::packed]] segment_seal {
    u64 paddr;   // p_paddr of the PT_LOAD
    u64 filesz;  // p_filesz: the bytes that the loader copies
    u32 crc32;   // CRC-32 of those bytes, manifest bytes read as zero
    u32 reserved;
};
static_assert(sizeof(segment_seal) == 24);
static_assert(offsetof(segment_seal, filesz) == 8);
static_assert(offsetof(segment_seal, crc32) == 16);

struct [[gnu::packed]] kernel_manifest {
    u8 magic[8];
    u32 sealed;         // MANIFEST_SEALED once the tool has filled it
    u32 segment_count;  // PT_LOADs with file bytes, in program-header order
    segment_seal segments[MANIFEST_MAX_SEGMENTS];
};
static_assert(sizeof(kernel_manifest) == 16 + 24 * MANIFEST_MAX_SEGMENTS);
static_assert(offsetof(kernel_manifest, sealed) == 8);
static_assert(offsetof(kernel_manifest, segment_count) == 12);
static_assert(offsetof(kernel_manifest, segments) == 16);

}  // namespace standin
