// Life of the stub's GHCB page: absent, then in use (decrypted, zeroed,
// published and, under SEV-SNP, registered with the hypervisor), then
// retired (encrypted again and unmapped) before the kernel proper starts.
#include "boot/encrypted_guest/boot_ghcb.h"

#include "boot/core/console.h"
#include "boot/core/string.h"
#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/encrypted_guest/ghcb_protocol.h"
#include "boot/core/boot_ident_map.h"
#include "boot/encrypted_guest/insn_decoder.h"
#include "boot/encrypted_guest/sev_status.h"

ghcb ghcb_page;
ghcb* active_ghcb = nullptr;

namespace {

u64 ghcb_page_address() { return u64(reinterpret_cast<uintptr_t>(&ghcb_page)); }

}  // namespace

bool setup_boot_ghcb() {
    // The hypervisor reads and writes the page, so it must be shared
    // (unencrypted) before anything is put into it.
    if (page_clear_encryption(ghcb_page_address()) != 0) return false;
    boot::memset(&ghcb_page, 0, sizeof ghcb_page);
    active_ghcb = &ghcb_page;
    init_attribute_tables();
    if (memory_encryption_status & SEV_STATUS_SEV_SNP) register_ghcb_address(ghcb_page_address());
    return true;
}

void teardown_boot_ghcb() {
    if (active_ghcb == nullptr) return;
    require_rdrand();
    active_ghcb = nullptr;
    if (page_set_encryption(ghcb_page_address()) != 0) halt_with_error("Can't map GHCB page encrypted");
    if (page_unmap(ghcb_page_address()) != 0) halt_with_error("Can't unmap GHCB page");
}

bool is_ghcb_page(u64 address) { return (address & ~u64(0xfff)) == ghcb_page_address(); }
