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

// One tagged event: the PCR, the tagged-event identifier and the
// description (its length counts the terminator).
struct tagged_event_row {
    u32 pcr;
    u32 event_id;
    u32 description_length;
    char description[52];
};
static_assert(sizeof(tagged_event_row) == 64);
extern const tagged_event_row tagged_event_rows[2];

// Size of the crypto-agile record at `event`, measured against the spec ID
// record that opens the log at `first`; 0 when the layout is not
// recognised.
u32 crypto_agile_event_size(u64 event, u64 first);
