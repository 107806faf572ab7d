// The 64-bit #VC handlers: stage 1 (CPUID only, before the stub has a GHCB
// page) and stage 2 (CPUID, RDTSC, RDTSCP and port I/O through the GHCB
// page). Anything else ends the guest.
#include "boot/encrypted_guest/vc_handler.h"

#include "boot/core/cpu.h"
#include "boot/core/boot_idt.h"
#include "boot/core/string.h"
#include "boot/encrypted_guest/boot_ghcb.h"
#include "boot/encrypted_guest/cpuid_table.h"
#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/encrypted_guest/ghcb_protocol.h"
#include "boot/encrypted_guest/insn_decoder.h"
#include "boot/encrypted_guest/sev_detection.h"
#include "boot/encrypted_guest/sev_status.h"

namespace {

constexpr u32 OPCODE_CPUID = 0xa20f;   // 0F A2
constexpr u32 OPCODE_RDTSC = 0x310f;   // 0F 31
constexpr u32 OPCODE_GROUP7 = 0x010f;  // 0F 01 (RDTSCP with ModRM F9)
constexpr u8 MODRM_RDTSCP = 0xf9;

[[noreturn]] void refuse_exception() { request_guest_termination(SEV_TERM_SET_GEN, GHCB_TERM_GENERAL); }

u32 opcode_value(const vc_context& context) { return u32(context.insn.opcode_bytes.value); }

void set_cpuid_registers(boot_register_frame* frame, const cpuid_query& q) {
    frame->rax = q.eax;
    frame->rbx = q.ebx;
    frame->rcx = q.ecx;
    frame->rdx = q.edx;
}

// The guest relies on these answers to tell that it runs encrypted; a
// hypervisor that denies them must not be believed further.
bool sev_leaves_plausible(const cpuid_query& q) {
    if (q.leaf == 0x80000000) return q.eax >= CPUID_SEV_LEAF;
    if (q.leaf == CPUID_SEV_LEAF) return (q.eax & CPUID_SEV_SUPPORTED) != 0;
    return true;
}

// The hypervisor marks every register it answered in the valid bitmap.
template <typename... Bits>
bool returned_valid(const ghcb* page, Bits... bits) {
    return (ghcb_is_valid(page, bits) && ...);
}

vc_outcome emulate_cpuid(ghcb* page, vc_context* context) {
    boot_register_frame* frame = context->frame;
    if (opcode_value(*context) != OPCODE_CPUID) return vc_outcome::refuse;
    cpuid_query q = {u32(frame->rax), u32(frame->rcx), 0, 0, 0, 0};
    ghcb_cpuid_context callback_context = {page, context};
    int result = cpuid_from_table(cpuid_via_ghcb, &callback_context, &q);
    if (result == 0) {
        set_cpuid_registers(frame, q);
        return vc_outcome::advance;
    }
    if (result != -95) return vc_outcome::refuse;
    // No CPUID page: the hypervisor answers the whole leaf, all 64 bits of
    // each register.
    if (!ghcb_cpuid_exit(page, context, frame->rax, frame->rcx)) return vc_outcome::refuse;
    frame->rax = page->rax;
    frame->rbx = page->rbx;
    frame->rcx = page->rcx;
    frame->rdx = page->rdx;
    return vc_outcome::advance;
}

vc_outcome emulate_rdtsc(ghcb* page, vc_context* context, u64 exit_code) {
    boot_register_frame* frame = context->frame;
    bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
    if (rdtscp ? (opcode_value(*context) != OPCODE_GROUP7 || context->insn.modrm_byte.bytes[0] != MODRM_RDTSCP)
               : opcode_value(*context) != OPCODE_RDTSC)
        return vc_outcome::refuse;
    // With Secure TSC the hypervisor's view of the clock is not to be used.
    if (memory_encryption_status & SEV_STATUS_SECURE_TSC) return vc_outcome::refuse;
    if (ghcb_hypervisor_call(page, context, exit_code, 0, 0) != VC_DONE) return vc_outcome::refuse;
    if (!returned_valid(page, GHCB_VALID_RAX, GHCB_VALID_RDX)) return vc_outcome::refuse;
    if (rdtscp && !ghcb_is_valid(page, GHCB_VALID_RCX)) return vc_outcome::refuse;
    frame->rax = page->rax;
    frame->rdx = page->rdx;
    if (rdtscp) frame->rcx = page->rcx;
    return vc_outcome::advance;
}

}  // namespace

int vc_decode_faulting_instruction(vc_context* context, u8 (&bytes)[15]) {
    boot::memcpy(bytes, reinterpret_cast<const void*>(context->frame->rip), sizeof bytes);
    int result = decode_instruction(&context->insn, bytes, sizeof bytes, INSN_MODE_STUB);
    return result == INSN_OK ? VC_DONE : VC_DECODE_FAILED;
}

extern "C" void vc_handler_without_ghcb(boot_register_frame* frame, u64 exit_code) {
    const u8* ip = reinterpret_cast<const u8*>(frame->rip);
    if (exit_code != SVM_EXIT_CPUID || ip[0] != 0x0f || ip[1] != 0xa2) refuse_exception();
    cpuid_query q = {u32(frame->rax), u32(frame->rcx), 0, 0, 0, 0};
    int result = cpuid_from_table(cpuid_via_msr_or_terminate, nullptr, &q);
    if (result == -95) result = msr_protocol_cpuid(&q);
    if (result != 0) refuse_exception();
    set_cpuid_registers(frame, q);
    if (!sev_leaves_plausible(q)) refuse_exception();
    frame->rip += 2;
}

extern "C" void vc_handler_with_ghcb(boot_register_frame* frame, u64 exit_code) {
    if (active_ghcb == nullptr && !setup_boot_ghcb()) refuse_exception();
    ghcb* page = active_ghcb;
    page->sw_exit_code = 0;
    page->valid_bitmap[0] = 0;
    page->valid_bitmap[1] = 0;
    vc_context context = {};
    context.frame = frame;
    // An exception intercepted by the hypervisor is not ours to emulate.
    if (exit_code >= SVM_EXIT_EXCEPTION_BASE && exit_code < SVM_EXIT_EXCEPTION_BASE + 0x20) refuse_exception();
    u8 bytes[15];
    if (vc_decode_faulting_instruction(&context, bytes) != VC_DONE) refuse_exception();
    vc_outcome outcome = vc_outcome::refuse;
    switch (exit_code) {
    case SVM_EXIT_CPUID:
        outcome = emulate_cpuid(page, &context);
        break;
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP:
        outcome = emulate_rdtsc(page, &context, exit_code);
        break;
    case SVM_EXIT_IOIO:
        outcome = vc_emulate_port_io(page, &context);
        break;
    default:
        break;
    }
    if (outcome == vc_outcome::refuse) refuse_exception();
    if (outcome == vc_outcome::advance) frame->rip += context.insn.instruction_length;
}
