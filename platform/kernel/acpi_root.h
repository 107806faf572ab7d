// Finding and checking the ACPI root system description pointer (ACPI
// specification, "Root System Description Pointer (RSDP) Structure").
#pragma once

#include "boot/core/acpi.h"
#include "boot/core/types.h"
#include "platform/kernel/physical_window.h"

namespace standin {

// A revision-2 pointer's length field beyond this is taken as corrupt.
constexpr u32 RSDP_MAX_LENGTH = 4096;

// BIOS areas where the pointer lies on machines without EFI: the first KiB of
// the extended BIOS data area (segment in the BIOS data area at 0x40e) and
// the read-only BIOS space 0xe0000-0xfffff, on 16-byte boundaries.
constexpr u64 BDA_EBDA_SEGMENT = 0x40e;
constexpr u64 EBDA_SEARCH_LENGTH = 1024;
constexpr u64 BIOS_AREA_START = 0xe0000;
constexpr u64 BIOS_AREA_END = 0x100000;

enum class rsdp_state {
    valid,
    unreadable,     // the address is outside readable memory
    no_signature,   // the bytes there are not an RSDP
    bad_checksum,   // first 20 bytes do not sum to 0
    bad_extended,   // revision >= 2 and the extended checksum or length is wrong
};

struct rsdp_check {
    rsdp_state state;
    u8 revision;
    u32 length;      // bytes covered by the checks
    u8 oem_id[6];
};

rsdp_check check_rsdp(const physical_window& memory, u64 address);

// First RSDP with a valid first checksum in the BIOS areas, 0 when none.
u64 scan_bios_areas_for_rsdp(const physical_window& memory);

}  // namespace standin
