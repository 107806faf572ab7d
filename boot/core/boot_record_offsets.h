// Offsets of the boot_record fields that the entry assembly reads. The C++
// side asserts them against the record's layout (boot_record.h).
#pragma once

#define BOOT_RECORD_SCRATCH_WORD 0x1e4
#define BOOT_RECORD_PLACEMENT_ALIGNMENT 0x230
#define BOOT_RECORD_UNPACK_AREA_SIZE 0x260
