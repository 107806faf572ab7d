// The dispatcher's globals.
#include "boot/uefi/firmware_call.h"

// Initialised data: the image says "64-bit firmware" until a 32-bit entry
// says otherwise.
u8 fw_native64 BOOT_PRESERVED = 1;
u64 fw_systab;
