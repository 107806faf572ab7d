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
