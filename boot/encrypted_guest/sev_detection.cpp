// Detection of an AMD SEV, SEV-ES or SEV-SNP guest and the checks that
// decide whether the stub may run in it.
#include "boot/encrypted_guest/sev_detection.h"

#include "boot/core/boot_record.h"
#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/core/cpu_features.h"
#include "boot/core/ident_map.h"
#include "boot/encrypted_guest/boot_ghcb.h"
#include "boot/encrypted_guest/cc_blob.h"
#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/encrypted_guest/ghcb_protocol.h"
#include "boot/encrypted_guest/page_state.h"
#include "boot/encrypted_guest/sev_status.h"

u8 snp_active_cache = 0;

namespace {

constexpr u32 MSR_SVSM_CALLING_AREA = 0xc001f000;
constexpr u32 FEATURE_RDRAND = 4 * 32 + 30;  // feature word 4 (CPUID 1 ECX), bit 30
// Below bit 32 the encryption bit would fall on a flag or a low address bit
// of every page-table entry. The 32-bit entry's tables carry it in their
// high half and stop for such a position; the 64-bit paths stop alike.
constexpr u32 LOWEST_ENCRYPTION_BIT = 32;

// The 32-bit entry's halt: interrupts off, no message, HLT for ever.
[[noreturn]] void stop_silently() {
    interrupts_disable();
    for (;;) cpu_halt();
}

void update_evict_after_validate() {
    evict_after_validate = (raw_cpuid(CPUID_SEV_LEAF, 0).ebx & CPUID_COHERENT_EVICTION) ? 0 : 1;
}

// The SNP requirements of the hypervisor: protocol version 2, the SNP
// feature, and the multi-VMPL feature when an SVSM serves the guest.
void check_snp_hypervisor() {
    if (ghcb_protocol_version < 2) request_guest_termination(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    u64 features = query_hypervisor_features();
    if (!(features & HV_FEATURE_SNP)) request_guest_termination(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    if (svsm_vmpl != 0 && !(features & HV_FEATURE_SNP_MULTI_VMPL))
        request_guest_termination(SEV_TERM_SET_BOOT, BOOT_TERM_SVSM_FEATURE);
}

}  // namespace

bool sev_reported_by_cpuid() {
    if (raw_cpuid(0x80000000, 0).eax < CPUID_SEV_LEAF) return false;
    return (raw_cpuid(CPUID_SEV_LEAF, 0).eax & CPUID_SEV_SUPPORTED) != 0;
}

void detect_encrypted_guest(boot_record* record) {
    if (record != nullptr) record->cc_blob_pointer = 0;
    // Without the SEV leaf the SEV MSRs may not exist at all.
    if (!sev_reported_by_cpuid()) return;
    update_evict_after_validate();
    u64 blob = record != nullptr ? find_cc_blob(record) : 0;
    // The status comes first: taking a blob into use runs SEV-SNP
    // instructions (RMPADJUST) and may end the guest through the GHCB MSR,
    // both of which fail without SNP.
    u64 status = read_msr(MSR_SEV_STATUS);
    if (blob != 0) {
        if (!(status & SEV_STATUS_SEV_SNP))
            halt_with_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
        install_cc_blob(blob);
        cc_blob_address = blob;
        // The record's field has 32 bits; a blob above 4 GiB would be named
        // by a wrong address there, so the kernel is told of none instead.
        record->cc_blob_pointer = blob >> 32 ? 0 : u32(blob);
        // In an SNP guest this CPUID is answered from the CPUID page now.
        if (!sev_reported_by_cpuid()) halt_with_error("SEV-SNP support indicated by CC blob, but not CPUID.");
    } else if (!sev_reported_by_cpuid()) {
        return;
    }
    update_evict_after_validate();
    memory_encryption_status = status;
    if (!(status & SEV_STATUS_SEV)) return;
    if ((status & SEV_STATUS_SEV_ES) && !negotiate_ghcb_version())
        request_guest_termination(SEV_TERM_SET_GEN, GHCB_TERM_UNSUPPORTED_PROTOCOL);
    if (status & SEV_STATUS_SEV_SNP) check_snp_hypervisor();
    const u32 position = raw_cpuid(CPUID_SEV_LEAF, 0).ebx & CPUID_ENCRYPTION_BIT_MASK;
    if (position < LOWEST_ENCRYPTION_BIT) stop_silently();
    memory_encryption_mask = 1ull << position;
}

u64 current_sev_status_msr() {
    if (!sev_reported_by_cpuid()) return 0;
    update_evict_after_validate();
    return read_msr(MSR_SEV_STATUS);
}

u64 unsupported_snp_features(u64 status) {
    if (!(status & SEV_STATUS_SEV_SNP)) return 0;
    return status & ~SNP_ACCEPTED_FEATURES;
}

bool is_snp_guest_now() {
    if (snp_active_cache == 1) return true;
    if (!sev_reported_by_cpuid()) return false;
    update_evict_after_validate();
    if (!(read_msr(MSR_SEV_STATUS) & SEV_STATUS_SEV_SNP)) return false;
    snp_active_cache = 1;
    // On the UEFI path no blob was read: an SVSM shows only in CPUID, and
    // its calling area only in its MSR.
    if (svsm_vmpl == 0 && (raw_cpuid(CPUID_SEV_LEAF, 0).eax & CPUID_SVSM_PRESENT)) {
        svsm_calling_area_address = read_msr(MSR_SVSM_CALLING_AREA);
        svsm_vmpl = 0xff;
    }
    return true;
}

void terminate_on_unsupported_snp_features() {
    u64 unsupported = unsupported_snp_features(memory_encryption_status);
    if (unsupported == 0) return;
    if (ghcb_protocol_version <= 1) request_guest_termination(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    if (active_ghcb == nullptr && !setup_boot_ghcb())
        request_guest_termination(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    // Through the page the hypervisor also learns which features it was.
    request_guest_termination_via_ghcb(active_ghcb, SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED, unsupported);
}

bool require_rdrand() {
    if (cpu_feature_present(FEATURE_RDRAND)) return true;
    halt_with_error("RDRAND instruction not supported - no trusted source of randomness available\n");
}

u64 verify_encryption_bit(u64 top_table) {
    if (memory_encryption_mask == 0 || memory_encryption_status == 0) return top_table;
    constexpr u64 CR4_GLOBAL_PAGES = 1ull << 7;
    // Global pages would keep translations of the old tables alive across
    // the CR3 load, and the read-back would not go through the new tables.
    u64 cr4 = read_cr4();
    write_cr4(cr4 & ~CR4_GLOBAL_PAGES);
    u64 value;
    while (!rdrand64(&value)) {
    }
    *static_cast<volatile u64*>(&cbit_check_scratch) = value;
    u64 seen = read_through_table(top_table, &cbit_check_scratch);
    write_cr4(cr4);
    if (seen != value) halt_with_unusable_stack();
    return top_table;
}
