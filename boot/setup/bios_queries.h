// What the setup program asks the BIOS before it leaves real mode: the memory
// map and sizes, the keyboard, the SpeedStep interface and the disks. Every
// answer goes into setup_boot_record.
#pragma once

#include "boot/core/boot_record.h"
#include "boot/core/types.h"

constexpr u32 E820_SIGNATURE = 0x534d4150;  // "SMAP"
constexpr u32 SPEEDSTEP_SIGNATURE = 0x47534943;  // "GSIC"

// Tells the BIOS that the operating system will run in long mode.
void long_mode_bios_hint();
// E820, then E801, then function 0x88; all three always run.
void memory_map_probe();
// Keyboard shift state, then the fastest typematic rate.
void keyboard_rate_setup();
// The SpeedStep query; the main sequence calls it only above cpu level 5.
void speedstep_query();
// Enhanced disk information and MBR signatures, governed by "edd" and "quiet".
void disk_info_probe();

// Bytes per sector in an enhanced drive parameter table.
constexpr u32 DRIVE_PARAMETERS_SECTOR_BYTES = 24;
constexpr u16 DRIVE_PARAMETERS_SIZE = sizeof(disk_info_record::drive_parameters);
constexpr u8 FIRST_HARD_DISK = 0x80;
constexpr u32 HARD_DISKS_PROBED = 16;
// Where the disk signature and the boot signature lie in an MBR.
constexpr u32 MBR_DISK_SIGNATURE_OFFSET = 0x1b8;
constexpr u32 MBR_BOOT_SIGNATURE_OFFSET = 0x1fe;
