// The main line of the UEFI path, from an entry point to the kernel proper.
#pragma once

#include "boot/core/boot_record.h"
#include "boot/uefi/efi.h"

// The stub's loaded-image protocol (PE entries only; 0 on the handover
// entries).
extern u64 loaded_image;

// Builds the boot record when the entry gave none, unpacks the kernel proper,
// gathers what it needs from the firmware, leaves boot services and jumps to
// the kernel. Failures before boot services are left return to the firmware
// with a message on its console; later ones report on the boot console (the
// serial port) and halt.
extern "C" [[noreturn]] void efi_stub_entry(efi_handle image, u64 system_table, boot_record* record);

// The unpacker's error callback on this path: logs and returns.
void report_unpack_failure(const char* message);

// Jumps (no return address) to the kernel proper's entry with RSI = record.
extern "C" [[noreturn]] void enter_kernel(u64 entry, u64 record);

// For failures once ExitBootServices has been called: the firmware's console
// and Exit may be gone, so the message goes to the serial console (the port
// "earlyprintk"/"console" name, else the first serial port, which firmware
// consoles use) and the processor halts.
[[noreturn]] void halt_on_boot_console(const char* step, efi_status status);
