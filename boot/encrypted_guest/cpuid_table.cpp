// SEV-SNP CPUID table lookup and its fix-ups.
#include "boot/encrypted_guest/cpuid_table.h"

#include "boot/core/cpu.h"
#include "boot/encrypted_guest/ghcb_protocol.h"

// Answers CPUID from the stub's own copy of the firmware's table. cpuid_table_install fills the
// copy and the three range maxima; until then the count is 0 and cpuid_from_table refuses with
// -95. A lookup takes the first matching entry, or zeros, and then overlays the fields that depend
// on the running processor, read from its registers or fetched through the caller's callback. Two
// such callbacks are here, one using the MSR protocol and one the GHCB page, and both terminate
// the guest on failure, so the fix-ups need no error path for them.
BOOT_PRESERVED snp_cpuid_table cpuid_page_copy = {};
BOOT_PRESERVED u32 cpuid_std_max = 0;
BOOT_PRESERVED u32 cpuid_hyp_max = 0;
BOOT_PRESERVED u32 cpuid_ext_max = 0;

namespace {

constexpr u64 CR4_OSXSAVE = 1ull << 18;
constexpr u64 CR4_PKE = 1ull << 22;
constexpr u32 MSR_IA32_XSS = 0xda0;

// Entries of the copy that hold values: the count, never more than the copy
// has room for.
u32 entry_count() {
    return cpuid_page_copy.count < SNP_CPUID_ENTRIES_MAX ? cpuid_page_copy.count : SNP_CPUID_ENTRIES_MAX;
}

// XSAVE-managed features enabled in the running processor: XCR0 when the OS
// has enabled XSAVE, else only x87.
u64 enabled_xcr0() { return (read_cr4() & CR4_OSXSAVE) ? xgetbv(0) : 1; }

// The subleaf counts only for leaves that depend on it. For the XSAVE size entries, masking bit 1
// accepts an xcr0_in of 1 or 3, while 7 leaves 5 and is passed over.
bool entry_matches(const snp_cpuid_entry& e, const cpuid_query& q) {
    if (e.leaf != q.leaf) return false;
    if (cpuid_leaf_takes_subleaf(q.leaf) && e.subleaf != q.subleaf) return false;
    // The XSAVE size entries are only meaningful for the x87-only baseline
    // (XCR0 input 1 or 3, no supervisor state): sizes for other feature sets
    // are computed from the per-feature entries.
    if (e.leaf == 0xd && (e.subleaf == 0 || e.subleaf == 1))
        return (e.xcr0_in & ~2ull) == 1 && e.xss_in == 0;
    return true;
}

// Each of the three leaf ranges has its own maximum. One that the table never supplied stays 0,
// which puts every hypervisor or extended leaf out of range.
bool leaf_within_range(u32 leaf) {
    if (leaf < 0x40000000) return leaf <= cpuid_std_max;
    if (leaf < 0x80000000) return leaf <= cpuid_hyp_max;
    return leaf <= cpuid_ext_max;
}

// XSAVE area size for the enabled features: the standard format ends where
// its last enabled component ends, the compacted format (subleaf 1) packs
// the components one after the other.
int xsave_area_size(cpuid_query* query) {
    bool compacted = query->subleaf == 1;
    u64 enabled = enabled_xcr0();
    if (compacted) {
        // EAX already holds the table's feature bits: bit 1 is XSAVEC, bit 3 XSAVES. Without
        // either there is no compacted format to size, and XSS is read only when XSAVES exists.
        u32 e = query->eax;
        u64 xss = (e & (1u << 3)) ? read_msr(MSR_IA32_XSS) : 0;
        if (!(e & ((1u << 1) | (1u << 3)))) return -22;
        enabled |= xss;
    }
    u32 size = 576;  // legacy area and XSAVE header
    u64 found = 0;
    // Example: features 0, 1, 2 and 9 enabled, with entries of 256 bytes at offset 576 and 8 bytes
    // at 2688. The standard size is 2688 + 8 = 2696, the compacted one 576 + 256 + 8 = 840.
    for (u32 i = 0; i < entry_count(); i++) {
        const snp_cpuid_entry& e = cpuid_page_copy.entries[i];
        u32 n = e.subleaf;
        // Components 0 and 1 are already in the 576 bytes, and the upper bound keeps the shifts
        // below within 64 bits.
        if (e.leaf != 0xd || n < 2 || n > 63) continue;
        // The found mask stops a duplicate entry from being added twice to the compacted size.
        if (!((enabled >> n) & 1) || ((found >> n) & 1)) continue;
        found |= 1ull << n;
        if (compacted) {
            size += e.eax;
        } else {
            u32 end = e.eax + e.ebx;
            if (end > size) size = end;
        }
    }
    // An enabled component without an entry would make the size too small, so the query fails
    // instead.
    if (found != (enabled & ~3ull)) return -22;
    query->ebx = size;
    return 0;
}

int apply_fixups(hypervisor_cpuid_callback callback, void* context, cpuid_query* query) {
    // The hypervisor answers into a separate copy, so only the fields picked out below reach the
    // result.
    cpuid_query hv = *query;
    switch (query->leaf) {
    case 0x1:
        callback(context, &hv);
        // The top byte is the initial APIC ID, which differs per processor: table 0x00100800 and
        // hypervisor 0x05000000 give 0x05100800. EDX bit 9 (APIC present) also comes from the
        // hypervisor, ECX bit 27 (OSXSAVE) from CR4.
        query->ebx = (query->ebx & 0x00ffffff) | (hv.ebx & 0xff000000);
        query->edx = (query->edx & ~(1u << 9)) | (hv.edx & (1u << 9));
        if (read_cr4() & CR4_OSXSAVE) query->ecx |= 1u << 27;
        break;
    case 0x7:
        // OSPKE lives in subleaf 0 only; other subleaves keep their bit 4.
        if (query->subleaf == 0) {
            query->ecx &= ~(1u << 4);
            if (read_cr4() & CR4_PKE) query->ecx |= 1u << 4;
        }
        break;
    case 0xb:
        // EDX is the x2APIC ID, the same for every subleaf, so subleaf 0 is enough to ask for.
        hv.subleaf = 0;
        callback(context, &hv);
        query->edx = hv.edx;
        break;
    case 0xd:
        if (query->subleaf == 0 || query->subleaf == 1) return xsave_area_size(query);
        break;
    case 0x8000001e:
        callback(context, &hv);
        // These fields hold the extended APIC ID, the core ID and the node ID.
        query->eax = hv.eax;
        query->ebx = (query->ebx & ~0xffu) | (hv.ebx & 0xff);
        query->ecx = (query->ecx & ~0xffu) | (hv.ecx & 0xff);
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

int cpuid_from_table(hypervisor_cpuid_callback callback, void* context, cpuid_query* query) {
    if (cpuid_page_copy.count == 0) return -95;
    const snp_cpuid_entry* found = nullptr;
    for (u32 i = 0; i < entry_count(); i++) {
        if (entry_matches(cpuid_page_copy.entries[i], *query)) {
            found = &cpuid_page_copy.entries[i];
            break;
        }
    }
    if (found) {
        query->eax = found->eax;
        query->ebx = found->ebx;
        query->ecx = found->ecx;
        query->edx = found->edx;
    } else {
        query->eax = query->ebx = query->ecx = query->edx = 0;
        // A leaf beyond its range stays all zero. One within range but missing from the table
        // still gets its fix-ups, so leaf 0xB can return an APIC ID without an entry.
        if (!leaf_within_range(query->leaf)) return 0;
    }
    return apply_fixups(callback, context, query);
}

void cpuid_via_msr_or_terminate(void*, cpuid_query* query) {
    if (msr_protocol_cpuid(query) != 0) request_guest_termination(SEV_TERM_SET_BOOT, BOOT_TERM_CPUID_HYPERVISOR);
}

bool ghcb_cpuid_exit(ghcb* page, vc_context* context, u64 rax, u64 rcx) {
    page->rax = rax;
    page->rcx = rcx;
    ghcb_mark_valid(page, GHCB_VALID_RAX);
    ghcb_mark_valid(page, GHCB_VALID_RCX);
    // The size answers of leaf 0xD depend on XCR0, so the hypervisor is told the guest's value.
    page->xcr0 = enabled_xcr0();
    ghcb_mark_valid(page, GHCB_VALID_XCR0);
    if (ghcb_hypervisor_call(page, context, SVM_EXIT_CPUID, 0, 0) != VC_DONE) return false;
    return ghcb_is_valid(page, GHCB_VALID_RAX) && ghcb_is_valid(page, GHCB_VALID_RBX) &&
           ghcb_is_valid(page, GHCB_VALID_RCX) && ghcb_is_valid(page, GHCB_VALID_RDX);
}

void cpuid_via_ghcb(void* context, cpuid_query* query) {
    // The cast is unchecked: the context must be a ghcb_cpuid_context, not the bare page.
    auto* c = static_cast<ghcb_cpuid_context*>(context);
    ghcb* page = c->page;
    if (!ghcb_cpuid_exit(page, c->context, query->leaf, query->subleaf))
        request_guest_termination(SEV_TERM_SET_BOOT, BOOT_TERM_CPUID_HYPERVISOR);
    query->eax = u32(page->rax);
    query->ebx = u32(page->rbx);
    query->ecx = u32(page->rcx);
    query->edx = u32(page->rdx);
}

u64 cpuid_page_copy_address() { return u64(reinterpret_cast<uintptr_t>(&cpuid_page_copy)); }

void cpuid_table_install(const void* page, u64 page_length) {
    if (!page || page_length < SNP_CPUID_PAGE_SIZE)
        request_guest_termination(SEV_TERM_SET_BOOT, BOOT_TERM_CPUID_PAGE);
    u32 count = static_cast<const snp_cpuid_table*>(page)->count;
    if (count < 1 || count > SNP_CPUID_ENTRIES_MAX)
        request_guest_termination(SEV_TERM_SET_BOOT, BOOT_TERM_CPUID_PAGE);
    cpuid_page_copy = *static_cast<const snp_cpuid_table*>(page);
    for (u32 i = 0; i < count; i++) {
        const snp_cpuid_entry& e = cpuid_page_copy.entries[i];
        // EAX of the first leaf in each range gives the highest leaf of that range.
        if (e.leaf == 0) cpuid_std_max = e.eax;
        else if (e.leaf == 0x40000000) cpuid_hyp_max = e.eax;
        else if (e.leaf == 0x80000000) cpuid_ext_max = e.eax;
    }
}

// Must run after cpuid_table_install, which overwrites the whole copy and would lose the bit.
void cpuid_table_mark_svsm_present() {
    for (u32 i = 0; i < entry_count(); i++)
        if (cpuid_page_copy.entries[i].leaf == 0x8000001f) cpuid_page_copy.entries[i].eax |= 1u << 28;
}
