// The platform steps before the exit from boot services: PCI option ROMs
// and Apple device properties as setup nodes, the Apple set-OS call and the
// firmware's memory acceptance protocol. None of them can fail the boot.
#pragma once

#include "boot/core/boot_record.h"

// A setup node of type 3 per PCI device whose ROM the firmware holds.
void add_pci_rom_nodes(boot_record* record);
// On firmware whose vendor is exactly "Apple": the device-properties node
// and, on 64-bit firmware of the listed models, the set-OS strings.
void apply_apple_quirks(boot_record* record);
// Calls the firmware's memory acceptance protocol when it has one.
void call_memory_acceptance_protocol();

// ROMs larger than this are not copied.
constexpr u64 PCI_ROM_SIZE_LIMIT = 0x1000000;

// Buffers offered to the device-properties protocol; properties still too
// large for the last of them are not copied.
constexpr u32 APPLE_PROPERTIES_TRIES = 4;

// The SMBIOS product names of the models that are told the vendor and
// version of the booting system (arrays, not pointers: the stub holds no
// absolute addresses).
constexpr u32 APPLE_MODEL_COUNT = 8;
constexpr u32 APPLE_MODEL_NAME_ROOM = 16;
extern const char apple_model_list[APPLE_MODEL_COUNT][APPLE_MODEL_NAME_ROOM];

// The first SMBIOS record of a type, or 0.
u64 smbios_record_of_type(u8 type);
// The string whose number is the byte at `number` of the record, or null
// (no record, number 0, or the record's strings end before it).
const char* smbios_string_at(u64 record, const u8* number);
