// Stand-ins for the hand-over data steps of the boot flow (graphics output,
// measurements and event log, Secure Boot state and seed, PCI DMA
// quiescing, platform quirks) until they are written: each does nothing and
// succeeds, so the flow runs as on firmware that offers none of them.
#include "boot/uefi/graphics_output.h"
#include "boot/uefi/measurements.h"
#include "boot/uefi/pci_dma.h"
#include "boot/uefi/platform_quirks.h"
#include "boot/uefi/seed_and_secure_boot.h"

gop_request_record gop_request;

void parse_efifb_options(const char*) {}
efi_status select_graphics_output(screen_block*) { return EFI_NOT_FOUND; }

efi_status measure_tagged_data(u64, u64, u32) { return EFI_UNSUPPORTED; }
void install_event_log_table() {}

u8 query_secure_boot() { return SECURE_BOOT_UNDETERMINED; }
efi_status install_seed_table() { return EFI_NOT_FOUND; }

void quiesce_pci_dma() {}

void add_pci_rom_nodes(boot_record*) {}
void apply_apple_quirks(boot_record*) {}
void call_memory_acceptance_protocol() {}
