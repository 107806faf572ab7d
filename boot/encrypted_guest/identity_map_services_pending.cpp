// Stand-ins for the boot identity map's page services until the boot map
// itself exists: nothing can map or change pages yet, so every request
// fails. Only an encrypted guest asks for them.
#include "boot/core/console.h"
#include "boot/encrypted_guest/identity_map_services.h"

void ensure_identity_range(u64, u64) { halt_with_error("Error: kernel_ident_mapping_init() failed\n"); }
int page_clear_encryption(u64) { return -12; }
int page_set_encryption(u64) { return -12; }
int page_unmap(u64) { return -12; }
