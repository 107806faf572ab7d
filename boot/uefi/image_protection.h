// Read-only, executable protection of code the stub placed: the unpacked
// kernel's text and init code, and the paging-switch trampoline page.
//
// The firmware's EFI_MEMORY_ATTRIBUTE_PROTOCOL is used when it has one;
// else the PI DXE services table, through which the stub can only remove
// the read-only and no-execute attributes; without either nothing changes.
#pragma once

#include "boot/uefi/efi.h"

// Looked up once by efi_stub_entry; 0 when absent (the DXE table also when
// its signature is not "DXE_SERV").
extern u64 mem_attr_proto;
extern u64 dxe_services;

// The pages of [start, start + size) become read-only and executable. Only
// the memory-attribute protocol can fail (its status, after a warning); the
// DXE path always succeeds. Pages the memory-attribute protocol was asked to
// change are held (hold_protection) with their no-execute attribute as
// GetMemoryAttributes reported it before; the DXE path makes nothing
// read-only and holds nothing.
efi_status protect_range_rx(u64 start, u64 size);

// xp_before of a range whose attributes GetMemoryAttributes did not report.
constexpr u64 XP_BEFORE_UNKNOWN = ~0ull;

// Pages protect_range_rx changed, made as they were before: read-only
// cleared, and no-execute set again when xp_before holds it. False, with
// nothing done, when that cannot be: the earlier attributes are unknown,
// or the protocol that changed them is no longer the one installed; false
// too when the firmware refuses a step.
bool restore_range_attributes(u64 start, u64 length, u64 xp_before);

// For an image whose first code_size bytes are code and whose rest is data:
// code read-only and executable, data no-execute, through the
// memory-attribute protocol looked up anew. Failures are logged only.
void remap_stub_image(u64 base, u32 image_size, u64 code_size);
