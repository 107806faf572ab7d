// The call into the trampoline copy. It keeps the callee-saved registers and
// the stack and changes only RAX, RCX, RDX and RDI, all of which the calling
// convention already treats as clobbered, so a plain call is enough.
#include "boot/core/paging_switch.h"

void run_paging_trampoline(u64 code_address, u64 top_table)
{
    reinterpret_cast<void (*)(u64)>(code_address)(top_table);
}
