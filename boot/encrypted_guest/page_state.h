// SEV-SNP page validation and page-state changes: PVALIDATE at VMPL 0 or the
// core PVALIDATE call of an SVSM otherwise, the page-state change through the
// GHCB MSR protocol, and acceptance of a range page by page.
#pragma once

#include "boot/core/types.h"

// Set by guest detection before the image's self-copy (initialised data).
// 0 = the stub runs at VMPL 0; else an SVSM validates for it.
extern u8 svsm_vmpl;
// Physical (= virtual, identity-mapped) address of the SVSM calling area.
extern u64 svsm_calling_area_address;
// 1 when validated pages must have their first and last byte read.
extern u8 evict_after_validate;

// The SVSM calling area: byte 0 is the call-pending flag; from offset 8 the
// request of the core PVALIDATE call (SVSM specification layout).
constexpr u32 SVSM_CAA_PENDING = 0;
constexpr u32 SVSM_CAA_PVALIDATE_REQUEST = 8;
constexpr u32 SVSM_CAA_PVALIDATE_ENTRIES = 16;
constexpr u64 SVSM_CORE_PVALIDATE = 1;  // protocol 0, call 1
constexpr u64 SVSM_PVALIDATE_ENTRY_VALIDATE = 1ull << 2;

// SVSM results as read from RAX.
constexpr u64 SVSM_SUCCESS = 0;
constexpr u64 SVSM_ERR_INCOMPLETE = 0x80000000;
constexpr u64 SVSM_ERR_BUSY = 0x80000007;

struct page_state_request {
    u32 operation;  // 1 private, 2 shared
    u64 calling_area;
    u64 calling_area_physical;
};

struct svsm_request_record {
    u64 calling_area;
    u64 rax, rcx, rdx, r8, r9;                                // passed to the SVSM
    u64 returned_rax, returned_rcx, returned_rdx, returned_r8, returned_r9;
};
static_assert(sizeof(svsm_request_record) == 11 * 8);

// Validates (1) or rescinds (0) one 4 KiB page; terminates (1, 2) on failure.
void validate_guest_page(u64 virtual_address, u64 physical_address, u32 validate, u64 calling_area,
                         u64 calling_area_physical);
// 0, -11 (the SVSM asks to try again) or -22.
int svsm_call_via_msr(svsm_request_record* record);
int svsm_result_to_errno(const svsm_request_record* record);
// An SVSM call by a bare VMGEXIT under whatever the GHCB MSR holds; *pending
// holds the value to exchange with the call-pending byte and receives its
// previous value.
void svsm_call_via_ghcb_exit(svsm_request_record* record, u8* pending);
void change_page_state_msr(u64 virtual_address, u64 physical_address, const page_state_request* request);
void page_make_private(u64 physical_address);
void page_make_shared(u64 physical_address);
void accept_range_snp(u64 start, u64 end);
