/*
 * Stores the guest's encryption state; while the status is zero, verify_encryption_bit skips its
 * check.
 */
#include "boot/encrypted_guest/sev_status.h"

BOOT_PRESERVED u64 memory_encryption_status = 0;
BOOT_PRESERVED u64 cbit_check_scratch = 0;
