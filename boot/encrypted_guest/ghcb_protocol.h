// Guest side of the GHCB protocol as the boot stub uses it: MSR-protocol
// exchanges (version negotiation, GHCB registration, feature query, CPUID),
// the page-based hypervisor call and guest termination.
#pragma once

#include "boot/core/types.h"
#include "boot/encrypted_guest/ghcb.h"
#include "boot/encrypted_guest/vc_context.h"

// 0 until negotiation succeeds, then 1 or 2. Set before the image's
// self-copy, so it travels in initialised data.
extern u16 ghcb_protocol_version;

// Sends the MSR termination request (reason set in bits 15:12, reason code
// in bits 23:16) and halts for ever.
[[noreturn]] void request_guest_termination(u32 reason_set, u32 reason_code);

// Termination through the GHCB page (exit 0x8000FFFE) with an additional
// value in SW_EXITINFO2; halts for ever.
[[noreturn]] void request_guest_termination_via_ghcb(ghcb* page, u32 reason_set, u32 reason_code,
                                                     u64 additional);

bool negotiate_ghcb_version();
// Returns only when the hypervisor echoed the page's frame; terminates (1, 0)
// otherwise.
void register_ghcb_address(u64 physical_address);
// 0 when the negotiated version is below 2 or the response code is wrong.
u64 query_hypervisor_features();

// 0, -22 (a subleaf leaf asked with a non-zero subleaf: the MSR protocol
// carries no subleaf) or -5 (a response with the wrong code or register).
int msr_protocol_cpuid(cpuid_query* query);

int ghcb_hypervisor_call(ghcb* page, vc_context* context, u64 exit_code, u64 exit_info_1, u64 exit_info_2);
int ghcb_result_check(ghcb* page, vc_context* context);

// One MSR-protocol exchange: write the request, VMGEXIT, read the response.
u64 ghcb_msr_exchange(u64 request);
