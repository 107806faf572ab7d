// GHCB MSR protocol, page-based hypervisor call and guest termination.
#include "boot/encrypted_guest/ghcb_protocol.h"

#include "boot/core/cpu.h"

BOOT_PRESERVED u16 ghcb_protocol_version = 0;

u64 ghcb_msr_exchange(u64 request) {
    write_msr(MSR_GHCB, request);
    vmgexit();
    return read_msr(MSR_GHCB);
}

void request_guest_termination(u32 reason_set, u32 reason_code) {
    u64 request = GHCB_MSR_TERMINATE_REQUEST | ((u64(reason_set) << 12) & 0xf000) |
                  ((u64(reason_code) << 16) & 0xff0000);
    write_msr(MSR_GHCB, request);
    vmgexit();
    // The hypervisor may ignore the request; the guest must not go on.
    for (;;) cpu_halt();
}

void request_guest_termination_via_ghcb(ghcb* page, u32 reason_set, u32 reason_code, u64 additional) {
    // A hypervisor that checks the GHCB drops a page whose usage or version it
    // does not know, and the reason would be lost; stamp both like every call.
    page->ghcb_usage = GHCB_USAGE_STANDARD;
    page->protocol_version = ghcb_protocol_version;
    page->sw_exit_code = 0;
    page->valid_bitmap[0] = 0;
    page->valid_bitmap[1] = 0;
    page->sw_exit_code = SVM_VMGEXIT_TERM_REQUEST;
    page->sw_exit_info_1 = (reason_set & 0xf) | ((reason_code & 0xff) << 4);
    page->sw_exit_info_2 = additional;
    ghcb_mark_valid(page, GHCB_VALID_EXIT_CODE);
    ghcb_mark_valid(page, GHCB_VALID_EXIT_INFO_1);
    ghcb_mark_valid(page, GHCB_VALID_EXIT_INFO_2);
    write_msr(MSR_GHCB, u64(reinterpret_cast<uintptr_t>(page)));
    vmgexit();
    for (;;) cpu_halt();
}

bool negotiate_ghcb_version() {
    u64 response = ghcb_msr_exchange(GHCB_MSR_SEV_INFO_REQUEST);
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_SEV_INFO_RESPONSE) return false;
    u16 highest = u16(response >> 48);
    u16 lowest = u16(response >> 32);
    if (highest < GHCB_PROTOCOL_MIN || lowest > GHCB_PROTOCOL_MAX) return false;
    ghcb_protocol_version = highest < GHCB_PROTOCOL_MAX ? highest : GHCB_PROTOCOL_MAX;
    return true;
}

void register_ghcb_address(u64 physical_address) {
    u64 frame = physical_address >> 12;
    u64 response = ghcb_msr_exchange((frame << 12) | GHCB_MSR_REGISTER_GPA_REQUEST);
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_REGISTER_GPA_RESPONSE || (response >> 12) != frame)
        request_guest_termination(SEV_TERM_SET_BOOT, BOOT_TERM_REGISTER);
}

u64 query_hypervisor_features() {
    if (ghcb_protocol_version < 2) return 0;
    u64 response = ghcb_msr_exchange(GHCB_MSR_FEATURES_REQUEST);
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_FEATURES_RESPONSE) return 0;
    return response >> 12;
}

int msr_protocol_cpuid(cpuid_query* query) {
    if (cpuid_leaf_takes_subleaf(query->leaf) && query->subleaf != 0) return -22;
    u32* registers[4] = {&query->eax, &query->ebx, &query->ecx, &query->edx};
    for (u32 index = 0; index < 4; index++) {
        u64 request = (u64(query->leaf) << 32) | (u64(index) << 30) | GHCB_MSR_CPUID_REQUEST;
        u64 response = ghcb_msr_exchange(request);
        if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_CPUID_RESPONSE) return -5;
        // An answer for another register than the one asked would land in
        // the wrong field.
        if (((response >> 30) & 3) != index) return -5;
        *registers[index] = u32(response >> 32);
    }
    return 0;
}

int ghcb_result_check(ghcb* page, vc_context* context) {
    u32 result = u32(page->sw_exit_info_1);
    if (result == 0) return VC_DONE;
    if (result != 1) return VC_HYPERVISOR_ERROR;
    // Event injection: vector 7:0, type 10:8, error-code valid 11, valid 31,
    // error code 63:32. Only #GP and #UD exceptions are forwarded.
    u64 event = page->sw_exit_info_2;
    u32 vector = event & 0xff;
    u32 type = (event >> 8) & 7;
    if ((event & (1ull << 31)) && type == 3 && (vector == 13 || vector == 6)) {
        context->exception_vector = vector;
        if (event & (1ull << 11)) context->exception_error_code = event >> 32;
        return VC_FORWARD_EXCEPTION;
    }
    return VC_HYPERVISOR_ERROR;
}

int ghcb_hypervisor_call(ghcb* page, vc_context* context, u64 exit_code, u64 exit_info_1, u64 exit_info_2) {
    page->ghcb_usage = GHCB_USAGE_STANDARD;
    page->protocol_version = ghcb_protocol_version;
    page->sw_exit_code = exit_code;
    page->sw_exit_info_1 = exit_info_1;
    page->sw_exit_info_2 = exit_info_2;
    ghcb_mark_valid(page, GHCB_VALID_EXIT_CODE);
    ghcb_mark_valid(page, GHCB_VALID_EXIT_INFO_1);
    ghcb_mark_valid(page, GHCB_VALID_EXIT_INFO_2);
    // The page is identity-mapped, so its address is its physical address.
    write_msr(MSR_GHCB, u64(reinterpret_cast<uintptr_t>(page)));
    vmgexit();
    return ghcb_result_check(page, context);
}
