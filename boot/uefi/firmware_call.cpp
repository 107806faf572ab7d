// The dispatcher's globals.
#include "boot/uefi/firmware_call.h"

// In the stub fw_native64 lives beside the 32-bit gate (uefi_entries.S),
// whose entries clear it; host builds define it here. It starts as 1: the
// image says "64-bit firmware" until a 32-bit entry says otherwise.
#if BOOT_HOSTED
u8 fw_native64 = 1;
#endif
u64 fw_systab;
