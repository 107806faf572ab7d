// The multiboot (version 1) information a multiboot loader hands to the test
// programs (Multiboot specification 0.6.96, section 3.3), as far as they
// read it.
#pragma once

#include "boot/core/types.h"

constexpr u32 MULTIBOOT_LOADER_MAGIC = 0x2badb002;
constexpr u32 MULTIBOOT_INFO_CMDLINE = 1u << 2;
constexpr u32 MULTIBOOT_INFO_MODULES = 1u << 3;
constexpr u32 MULTIBOOT_INFO_MEMORY_MAP = 1u << 6;

struct [[gnu::packed]] multiboot_info {
    u32 flags;
    u32 mem_lower;
    u32 mem_upper;
    u32 boot_device;
    u32 cmdline;
    u32 mods_count;
    u32 mods_addr;
    u32 syms[4];
    u32 mmap_length;
    u32 mmap_addr;
};
static_assert(offsetof(multiboot_info, cmdline) == 16);
static_assert(offsetof(multiboot_info, mods_addr) == 24);
static_assert(offsetof(multiboot_info, mmap_length) == 44);
static_assert(offsetof(multiboot_info, mmap_addr) == 48);

struct [[gnu::packed]] multiboot_module {
    u32 start;
    u32 end;
    u32 string;
    u32 reserved;
};
static_assert(sizeof(multiboot_module) == 16);

struct [[gnu::packed]] multiboot_mmap_entry {
    u32 size;  // of the rest of the entry
    u64 address;
    u64 length;
    u32 type;
};
static_assert(sizeof(multiboot_mmap_entry) == 24);
