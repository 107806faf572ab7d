// The memory-map side of the UEFI hand-over: the memory-map and
// initrd configuration tables, and the address map as the firmware's final
// memory map describes it.
//
// Output (after the record's own keys):
//   efi.memmap_table         the memory-map table (or "none")
//   efi.initrd_table         base,size of the initrd table (or "none")
//   efi.firmware_usable_bytes   usable bytes of the firmware's memory map
//   efi.address_map_usable_bytes  usable bytes of the address map, the
//                            extension nodes included
//   efi.memmap_table_check, efi.usable_bytes_check  "ok" when they hold
// Checked only when the memory-map table is there (a boot through the UEFI
// stub): the table is the map firmware_info names, the initrd table agrees
// with the record, and both usable totals are equal.
#pragma once

#include "boot/core/boot_record.h"
#include "platform/kernel/efi_system_table.h"
#include "platform/kernel/hand_over.h"

namespace standin {

// True when the UEFI stub unpacked the kernel itself, into a buffer the
// firmware allocated for it: the firmware's system table holds the
// memory-map table that the stub installs as it leaves boot services, and
// it is the map firmware_info names. The stub writes both in one step on
// every one of its entries, the PE and the handover ones alike, and only
// after its own unpack; the protected-mode entries touch no firmware table,
// and a table left by an earlier boot names another map than the record's.
bool uefi_stub_unpacked(const physical_window& memory, const boot_record& record,
                        const efi_system_table_view& efi, bool native64);

void report_efi_map_tables(report_writer& out, const physical_window& memory, const boot_record& record,
                          const efi_system_table_view& efi, bool native64, verdict& result);

}  // namespace standin
