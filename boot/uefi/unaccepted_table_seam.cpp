// Stand-in for building the unaccepted-memory table on the UEFI path until
// the table builder exists: it builds nothing and succeeds, as on firmware
// whose memory map holds no unaccepted memory.
#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/uefi/efi.h"

u64 build_unaccepted_table(u32, memmap_record*) { return EFI_SUCCESS; }
