// The launcher's call into a 32-bit image entry, and the way back from its
// Exit hook (launch_entry.S).
#pragma once

#include "boot/core/types.h"

extern "C" {

// Calls entry(handle, system_table, record) under the IA-32 convention
// with known values in EBX, ESI, EDI and EBP and returns its EAX (an entry
// of two parameters ignores the third). *changed gets a mask of what the
// callee failed to preserve: 1 EBX, 2 ESI, 4 EDI, 8 EBP, 16 ESP. When
// launch_exit(status) runs meanwhile, the call ends there instead: the
// result is that status, *exited is 1 and *changed 0.
u32 launch_entry(u32 entry, u32 handle, u32 system_table, u32 record, u32* changed, u32* exited);

// Abandons the entry's stack and finishes the open launch_entry.
[[noreturn]] void launch_exit(u32 status);
}
