// The host stand-in for the 32-bit call gate (host builds only).
#pragma once

#include "boot/uefi/firmware_call.h"

// Receives the 32-bit function address and the eight 32-bit argument slots
// exactly as the gate would push them; returns the 32-bit result.
using fw32_call_handler = u32 (*)(u32 function, const u32 slots[8]);
extern fw32_call_handler fw32_host_handler;
