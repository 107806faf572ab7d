// The Secure Boot state for the boot record and the random seed handed over
// as a configuration table.
#pragma once

#include "boot/uefi/efi.h"

// 1 undetermined, 2 disabled, 3 enabled (boot_record secure_boot_state).
u8 query_secure_boot();

// Collects random bytes and installs them as the seed table; the status is
// for the log only.
efi_status install_seed_table();
