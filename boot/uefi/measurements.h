// Measurements into PCR 9 and the firmware's event log handed over as a
// configuration table.
#pragma once

#include "boot/uefi/efi.h"

// Rows of the tagged-event table: what is being measured.
constexpr u32 MEASURE_ROW_INITRD = 0;
constexpr u32 MEASURE_ROW_LOAD_OPTIONS = 1;

// Hashes [data, data + size) into PCR 9 as a tagged event of the row: 0 when
// measured, EFI_UNSUPPORTED without a measurement protocol, else the failing
// call's status.
efi_status measure_tagged_data(u64 data, u64 size, u32 row);

// Copies the firmware's event log into a configuration table.
void install_event_log_table();
