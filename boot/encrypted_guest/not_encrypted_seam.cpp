// Answers of a guest whose memory is not encrypted, until guest detection
// and the #VC handlers exist: the boot paths call the real interface and
// boot as a plain guest.
#include "boot/encrypted_guest/encrypted_guest.h"

#include "boot/core/console.h"

void detect_encrypted_guest(boot_record*) {}
u64 verify_encryption_bit(u64 top_table) { return top_table; }
u64 map_snp_blob_regions(u64 top_table) { return top_table; }
void terminate_on_unsupported_snp_features() {}
u64 current_sev_status_msr() { return 0; }
u64 unsupported_snp_features(u64) { return 0; }
bool is_snp_guest_now() { return false; }
bool setup_boot_ghcb() { return false; }
void teardown_boot_ghcb() {}
bool is_ghcb_page(u64) { return false; }
bool require_rdrand() { return true; }

// A #VC outside an encrypted guest cannot happen; stop rather than resume.
extern "C" void vc_handler_without_ghcb(boot_register_frame*, u64) { halt_with_error("Unexpected #VC exception\n"); }
extern "C" void vc_handler_with_ghcb(boot_register_frame*, u64) { halt_with_error("Unexpected #VC exception\n"); }

void accept_memory_range(u64, u64) { halt_with_error("Cannot accept memory: unknown platform\n"); }
bool find_unaccepted_memory_table() { return false; }
void accept_pending_range(u64, u64) {}
u64 build_unaccepted_table(u32, memmap_record*) { return 0; }
void record_unaccepted_range(u64, u64) {}
