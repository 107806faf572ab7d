// SEV-SNP page validation, SVSM calls and page-state changes.
#include "boot/encrypted_guest/page_state.h"

#include "boot/core/cpu.h"
#include "boot/encrypted_guest/ghcb.h"
#include "boot/encrypted_guest/ghcb_protocol.h"
#include "boot/encrypted_guest/sev_status.h"

BOOT_PRESERVED u8 svsm_vmpl = 0;
BOOT_PRESERVED u64 svsm_calling_area_address = 0;
BOOT_PRESERVED u8 evict_after_validate = 0;

namespace {

constexpr u64 PAGE_SIZE = 4096;
constexpr u64 PAGE_FRAME_MASK = 0x000ffffffffff000ull;  // bits 51:12

volatile u8* at(u64 address) { return reinterpret_cast<volatile u8*>(static_cast<uintptr_t>(address)); }

void write32(u64 address, u32 value) { *reinterpret_cast<volatile u32*>(static_cast<uintptr_t>(address)) = value; }
void write64(u64 address, u64 value) { *reinterpret_cast<volatile u64*>(static_cast<uintptr_t>(address)) = value; }

void svsm_validate(u64 physical_address, u32 validate, u64 calling_area, u64 calling_area_physical) {
    svsm_request_record record = {};
    record.calling_area = calling_area;
    bool interrupts_were_enabled = interrupts_enabled();
    interrupts_disable();
    // One entry: count 1, next index 0, then the 4 KiB page with the action
    // in bit 2 (bit 3, "ignore no-update", stays clear).
    write32(calling_area + SVSM_CAA_PVALIDATE_REQUEST, 1);
    write64(calling_area + SVSM_CAA_PVALIDATE_ENTRIES,
            (physical_address & ~(PAGE_SIZE - 1)) | (u64(validate & 1) << 2));
    record.rax = SVSM_CORE_PVALIDATE;
    record.rcx = calling_area_physical + SVSM_CAA_PVALIDATE_REQUEST;
    int result;
    do {
        result = svsm_call_via_msr(&record);
    } while (result == -11);
    if (result != 0) request_guest_termination(SEV_TERM_SET_BOOT, BOOT_TERM_PVALIDATE);
    if (interrupts_were_enabled) interrupts_enable();
}

// One page-state exchange that leaves the GHCB MSR as it found it.
void send_page_state_change(u64 physical_address, u32 operation) {
    u64 saved = read_msr(MSR_GHCB);
    u64 request = ((u64(operation) << 52) & 0x00f0000000000000ull) | (physical_address & PAGE_FRAME_MASK) |
                  GHCB_MSR_PAGE_STATE_REQUEST;
    u64 response = ghcb_msr_exchange(request);
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_PAGE_STATE_RESPONSE || (response >> 32) != 0)
        request_guest_termination(SEV_TERM_SET_BOOT, BOOT_TERM_PAGE_STATE);
    write_msr(MSR_GHCB, saved);
}

}  // namespace

void validate_guest_page(u64 virtual_address, u64 physical_address, u32 validate, u64 calling_area,
                         u64 calling_area_physical) {
    if (svsm_vmpl == 0) {
        pvalidate_result r = pvalidate(virtual_address, 0, validate);
        // Carry set: the page already was in the requested state, which means
        // someone else validated it behind our back.
        if (r.status != 0 || r.unchanged) request_guest_termination(SEV_TERM_SET_BOOT, BOOT_TERM_PVALIDATE);
    } else {
        svsm_validate(physical_address, validate, calling_area, calling_area_physical);
    }
    // Without the processor's cache coherence for encrypted pages, touching
    // the first and last byte pushes out stale lines of the page.
    if (validate && evict_after_validate) {
        (void)*at(virtual_address);
        (void)*at(virtual_address + PAGE_SIZE - 1);
    }
}

int svsm_result_to_errno(const svsm_request_record* record) {
    switch (record->returned_rax) {
    case SVSM_SUCCESS:
        return 0;
    case SVSM_ERR_INCOMPLETE:
    case SVSM_ERR_BUSY:
        return -11;
    default:
        return -22;
    }
}

int svsm_call_via_msr(svsm_request_record* record) {
    u64 saved = read_msr(MSR_GHCB);
    write_msr(MSR_GHCB, GHCB_MSR_RUN_VMPL_REQUEST);  // target VMPL 0 in bits 39:32
    svsm_call_registers regs = {record->rax, record->rcx, record->rdx, record->r8, record->r9};
    u8 pending_before = svsm_vmgexit(&regs, at(record->calling_area + SVSM_CAA_PENDING), 0);
    record->returned_rax = regs.rax;
    record->returned_rcx = regs.rcx;
    record->returned_rdx = regs.rdx;
    record->returned_r8 = regs.r8;
    record->returned_r9 = regs.r9;
    u64 response = read_msr(MSR_GHCB);
    write_msr(MSR_GHCB, saved);
    // A pending byte still set means the SVSM never looked at the call.
    if (pending_before != 0) return -22;
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_RUN_VMPL_RESPONSE || (response >> 32) != 0) return -22;
    return svsm_result_to_errno(record);
}

void svsm_call_via_ghcb_exit(svsm_request_record* record, u8* pending) {
    svsm_call_registers regs = {record->rax, record->rcx, record->rdx, record->r8, record->r9};
    *pending = svsm_vmgexit(&regs, at(record->calling_area + SVSM_CAA_PENDING), *pending);
    record->returned_rax = regs.rax;
    record->returned_rcx = regs.rcx;
    record->returned_rdx = regs.rdx;
    record->returned_r8 = regs.r8;
    record->returned_r9 = regs.r9;
}

void change_page_state_msr(u64 virtual_address, u64 physical_address, const page_state_request* request) {
    // A page turns shared only after it was rescinded, and private pages are
    // validated only after the hypervisor assigned them.
    if (request->operation == PAGE_STATE_SHARED)
        validate_guest_page(virtual_address, physical_address, 0, request->calling_area,
                            request->calling_area_physical);
    send_page_state_change(physical_address, request->operation);
    if (request->operation == PAGE_STATE_PRIVATE)
        validate_guest_page(virtual_address, physical_address, 1, request->calling_area,
                            request->calling_area_physical);
}

void page_make_private(u64 physical_address) {
    page_state_request request = {PAGE_STATE_PRIVATE, svsm_calling_area_address, svsm_calling_area_address};
    if (memory_encryption_status & SEV_STATUS_SEV_SNP) change_page_state_msr(physical_address, physical_address, &request);
}

void page_make_shared(u64 physical_address) {
    page_state_request request = {PAGE_STATE_SHARED, svsm_calling_area_address, svsm_calling_area_address};
    if (memory_encryption_status & SEV_STATUS_SEV_SNP) change_page_state_msr(physical_address, physical_address, &request);
}

void accept_range_snp(u64 start, u64 end) {
    u64 calling_area = svsm_calling_area_address;
    if (start >= end) return;
    // Every page the range touches is accepted, also the partial first and
    // last ones: a half-accepted page would fault on first use.
    u64 first = start & ~(PAGE_SIZE - 1);
    u64 last = (end - 1) & ~(PAGE_SIZE - 1);
    for (u64 address = first;; address += PAGE_SIZE) {
        send_page_state_change(address, PAGE_STATE_PRIVATE);
        validate_guest_page(address, address, 1, calling_area, calling_area);
        if (address == last) break;
    }
}
