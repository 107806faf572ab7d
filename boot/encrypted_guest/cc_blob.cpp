// The confidential-computing blob: where it is found, the CPUID page it
// hands over, the SVSM it may describe, and its mapping into the boot map.
#include "boot/encrypted_guest/cc_blob.h"

#include "boot/core/boot_record.h"
#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/physical_memory.h"
#include "boot/encrypted_guest/boot_ghcb.h"
#include "boot/encrypted_guest/cpuid_table.h"
#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/encrypted_guest/ghcb_protocol.h"
#include "boot/core/boot_ident_map.h"
#include "boot/encrypted_guest/page_state.h"
#include "boot/encrypted_guest/sev_status.h"

BOOT_PRESERVED u64 cc_blob_address = 0;

namespace {

// RMPADJUST results (AMD64 architecture manual).
constexpr u32 RMPADJUST_SUCCESS = 0;
constexpr u32 RMPADJUST_FAIL_PERMISSION = 2;
constexpr u32 RMPADJUST_FAIL_SIZEMISMATCH = 6;

[[noreturn]] void terminate_boot(u32 code) { request_guest_termination(SEV_TERM_SET_BOOT, code); }

// Asks the processor to grant VMPL 1 nothing on a page of our own. Only a
// guest at VMPL 0 may change another VMPL's permissions, so a permission
// refusal means something runs above us: an SVSM. A size mismatch (the page
// is part of a 2 MiB RMP entry) comes after the permission test has passed
// and says nothing about an SVSM; any other result leaves the question
// open, and the guest stops rather than guess.
bool runs_at_vmpl0() {
    switch (rmpadjust(u64(reinterpret_cast<uintptr_t>(&ghcb_page)), 0, 1)) {
    case RMPADJUST_SUCCESS:
    case RMPADJUST_FAIL_SIZEMISMATCH:
        return true;
    case RMPADJUST_FAIL_PERMISSION:
        return false;
    default:
        request_guest_termination(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    }
}

void take_svsm_from_secrets_page(const cc_blob& blob) {
    if (blob.secrets_page_address == 0 || blob.secrets_page_length != SECRETS_PAGE_SIZE)
        terminate_boot(BOOT_TERM_SECRETS_PAGE);
    u64 secrets = blob.secrets_page_address;
    if (read_physical<u64>(secrets + SECRETS_SVSM_SIZE) == 0) terminate_boot(BOOT_TERM_NO_SVSM);
    u8 vmpl = read_physical<u8>(secrets + SECRETS_SVSM_GUEST_VMPL);
    if (vmpl == 0) terminate_boot(BOOT_TERM_SVSM_VMPL0);
    svsm_vmpl = vmpl;
    u64 calling_area = read_physical<u64>(secrets + SECRETS_SVSM_CALLING_AREA);
    if (calling_area & 0xfff) terminate_boot(BOOT_TERM_SVSM_CAA);
    svsm_calling_area_address = calling_area;
    cpuid_table_mark_svsm_present();
}

}  // namespace

u64 find_cc_blob(const boot_record* record) {
    u64 table = 0;
    u32 count = 0;
    if (firmware_config_table(record, &table, &count) == 0) {
        u64 blob = firmware_vendor_table(record, table, count, cc_blob_guid);
        if (blob != 0) return blob;
    }
    // Only the first node of the type counts, even when its word is 0.
    u64 node = find_setup_node(record, SETUP_NODE_CC_BLOB, sizeof(u32));
    return node == 0 ? 0 : read_physical<u32>(node + sizeof(setup_node));
}

void install_cc_blob(u64 blob_address) {
    cc_blob blob = read_physical<cc_blob>(blob_address);
    if (blob.magic != CC_BLOB_MAGIC) request_guest_termination(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    const void* cpuid_page = nullptr;
    if (blob.cpuid_page_address != 0 && blob.cpuid_page_length >= SNP_CPUID_PAGE_SIZE)
        cpuid_page = physical_bytes(blob.cpuid_page_address, sizeof(snp_cpuid_table));
    cpuid_table_install(cpuid_page, blob.cpuid_page_length);
    if (!runs_at_vmpl0()) take_svsm_from_secrets_page(blob);
}

u64 map_snp_blob_regions(u64 top_table) {
    // An SNP guest started without a blob has nothing to map.
    if ((memory_encryption_status & SEV_STATUS_SEV_SNP) && cc_blob_address != 0) {
        ensure_identity_range(cc_blob_address, cc_blob_address + sizeof(cc_blob));
        cc_blob blob = read_physical<cc_blob>(cc_blob_address);
        ensure_identity_range(blob.cpuid_page_address, blob.cpuid_page_address + blob.cpuid_page_length);
    }
    return verify_encryption_bit(top_table);
}
