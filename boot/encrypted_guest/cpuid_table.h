// The SEV-SNP CPUID table: the stub's copy of the firmware's CPUID page
// (SEV-SNP firmware ABI layout) and the lookup that answers CPUID from it,
// with the few fix-ups only the running processor or the hypervisor can
// supply.
#pragma once

#include "boot/core/types.h"
#include "boot/encrypted_guest/ghcb.h"
#include "boot/encrypted_guest/vc_context.h"

struct snp_cpuid_entry {
    u32 leaf;      // EAX input
    u32 subleaf;   // ECX input
    u64 xcr0_in;
    u64 xss_in;
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
    u64 reserved;
};
static_assert(sizeof(snp_cpuid_entry) == 48);
static_assert(offsetof(snp_cpuid_entry, subleaf) == 4);
static_assert(offsetof(snp_cpuid_entry, xcr0_in) == 8);
static_assert(offsetof(snp_cpuid_entry, xss_in) == 16);
static_assert(offsetof(snp_cpuid_entry, eax) == 24);
static_assert(offsetof(snp_cpuid_entry, ebx) == 28);
static_assert(offsetof(snp_cpuid_entry, ecx) == 32);
static_assert(offsetof(snp_cpuid_entry, edx) == 36);
static_assert(offsetof(snp_cpuid_entry, reserved) == 40);

constexpr u32 SNP_CPUID_ENTRIES_MAX = 64;

struct snp_cpuid_table {
    u32 count;  // 0 = no CPUID page
    u32 reserved[3];
    snp_cpuid_entry entries[SNP_CPUID_ENTRIES_MAX];
};
static_assert(sizeof(snp_cpuid_table) == 3088);
static_assert(offsetof(snp_cpuid_table, entries) == 16);

// The page the firmware hands over must be at least this long.
constexpr u32 SNP_CPUID_PAGE_SIZE = 4096;

// Written before the image's self-copy, so they live in initialised data.
extern snp_cpuid_table cpuid_page_copy;
extern u32 cpuid_std_max;
extern u32 cpuid_hyp_max;
extern u32 cpuid_ext_max;

// Asks the hypervisor for the query's leaf and subleaf and fills the four
// registers; terminates the guest (1, 5) when it cannot.
using hypervisor_cpuid_callback = void (*)(void* context, cpuid_query* query);

// The context of cpuid_via_ghcb.
struct ghcb_cpuid_context {
    ghcb* page;
    vc_context* context;
};

// 0 (answered), -95 (no CPUID page; nothing written) or -22 (the XSAVE area
// size of leaf 0xD cannot be computed).
int cpuid_from_table(hypervisor_cpuid_callback callback, void* context, cpuid_query* query);
// One CPUID exit through the GHCB page: RAX and RCX as given, XCR0 as the
// processor has it enabled. True when the hypervisor answered and marked
// RAX, RBX, RCX and RDX valid; the answer is in the page.
bool ghcb_cpuid_exit(ghcb* page, vc_context* context, u64 rax, u64 rcx);
void cpuid_via_msr_or_terminate(void* context, cpuid_query* query);
void cpuid_via_ghcb(void* context, cpuid_query* query);
u64 cpuid_page_copy_address();

// Set-up of the copy from the firmware's page: the page must exist, be at
// least 4096 bytes long and hold 1 to 64 entries, else the guest is
// terminated (1, 4). Copies the table and records the range maxima.
void cpuid_table_install(const void* page, u64 page_length);
// Under an SVSM: sets EAX bit 28 (SVSM present) in every 0x8000001F entry.
void cpuid_table_mark_svsm_present();
