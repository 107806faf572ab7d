// The 64-bit entry's work before the self-copy (see long_mode_setup.h).
#include "boot/core/long_mode_setup.h"

#include "boot/core/boot_idt.h"
#include "boot/core/cpu.h"
#include "boot/core/paging_switch.h"
#include "boot/encrypted_guest/encrypted_guest.h"

extern "C" void prepare_self_copy(boot_record* record, u64 top_page)
{
    // The detection executes CPUID, which raises #VC in an SEV-ES guest.
    install_first_idt();
    detect_encrypted_guest(record);
    write_cr4(read_cr4() & CR4_KEPT_BITS);
    switch_paging_mode(record, top_page);
}
