// The boot-loader path's driver around the unpacker: finishes the boot
// record, brings up the port console, finds the ACPI root pointer, checks
// and accepts the output, unpacks the kernel proper and retires the boot
// interrupt table.
#pragma once

#include "boot/core/boot_record.h"

// The kernel proper's entry address (output + its entry offset). Called once
// by the relocated continuation, on the boot identity map.
extern "C" u64 boot_unpack_main(boot_record* record, u64 output);

// ---- Its steps ----

// "mem_encrypt=on" occurs and comes before any "mem_encrypt=off"; false
// without a command line.
bool memory_encryption_requested();

// The text screen from the record's screen block, the plain port
// instructions in port_access_table, no VGA output in an SEV-ES guest, then
// the early serial console from the command line.
void setup_boot_console(const boot_record* record);

// Halts with the first rule the output breaks: not 2 MiB aligned, the image
// (whose arena lies above the output) at or above 64 TiB, or a kernel of
// `needed` bytes ending above the kernel mapping area.
void check_output_address(u64 output, u64 needed, u64 arena_address);

// "Spurious early NMIs ignored: N" when NMIs were counted. Port output
// would raise #VC in an SEV-ES guest, where no table handles it any more.
void report_ignored_nmis();

// The limit above which the image may not lie.
constexpr u64 IMAGE_ADDRESS_LIMIT = 1ull << 46;
