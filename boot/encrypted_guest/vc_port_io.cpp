// #VC emulation of port I/O (exit 0x7B): IN, OUT and their string forms,
// with or without REP, through the GHCB page. The exit information word is
// the GHCB specification's (SW_EXITINFO1 of an IOIO exit).
#include "boot/core/boot_idt.h"
#include "boot/core/physical_memory.h"
#include "boot/core/string.h"
#include "boot/encrypted_guest/ghcb_protocol.h"
#include "boot/encrypted_guest/insn_decoder.h"
#include "boot/encrypted_guest/vc_handler.h"

namespace {

constexpr u64 IOIO_TYPE_IN = 1ull << 0;
constexpr u64 IOIO_STRING = 1ull << 2;
constexpr u64 IOIO_REP = 1ull << 3;
constexpr u32 IOIO_DATA_SHIFT = 4;  // 0x10, 0x20, 0x40: one, two, four bytes
constexpr u32 IOIO_SEGMENT_SHIFT = 10;
constexpr u64 IOIO_SEGMENT_DS = 3;
constexpr u32 IOIO_PORT_SHIFT = 16;
constexpr u64 RFLAGS_DIRECTION = 1ull << 10;

struct port_access_form {
    bool in;
    bool string;
    bool port_in_immediate;
    bool byte_wide;
};

bool port_access_of(u8 opcode, port_access_form* form) {
    switch (opcode) {
    case 0xe4: *form = {true, false, true, true}; return true;     // IN AL, imm8
    case 0xe5: *form = {true, false, true, false}; return true;    // IN eAX, imm8
    case 0xe6: *form = {false, false, true, true}; return true;    // OUT imm8, AL
    case 0xe7: *form = {false, false, true, false}; return true;   // OUT imm8, eAX
    case 0xec: *form = {true, false, false, true}; return true;    // IN AL, DX
    case 0xed: *form = {true, false, false, false}; return true;   // IN eAX, DX
    case 0xee: *form = {false, false, false, true}; return true;   // OUT DX, AL
    case 0xef: *form = {false, false, false, false}; return true;  // OUT DX, eAX
    case 0x6c: *form = {true, true, false, true}; return true;     // INSB
    case 0x6d: *form = {true, true, false, false}; return true;    // INSW, INSD
    case 0x6e: *form = {false, true, false, true}; return true;    // OUTSB
    case 0x6f: *form = {false, true, false, false}; return true;   // OUTSW, OUTSD
    default: return false;
    }
}

u64 address_size_bits(u8 address_size) {
    switch (address_size) {
    case 2: return 0x80;
    case 4: return 0x100;
    case 8: return 0x200;
    default: return 0;
    }
}

u64 address_mask(u8 address_size) {
    if (address_size == 2) return 0xffff;
    if (address_size == 4) return 0xffffffff;
    return ~0ull;
}

// A register that a string instruction updates at the given address size:
// a 16-bit update keeps the bits above, a 32-bit one zero-extends like every
// 32-bit register write in 64-bit mode.
u64 updated_register(u64 old_value, u64 new_value, u8 address_size) {
    if (address_size == 2) return (old_value & ~0xffffull) | (new_value & 0xffff);
    return new_value & address_mask(address_size);
}

vc_outcome move_string(ghcb* page, vc_context* context, const port_access_form& form, u64 info, u32 size) {
    boot_register_frame* frame = context->frame;
    u8 address_size = context->insn.address_size;
    u64 mask = address_mask(address_size);
    bool rep = (info & IOIO_REP) != 0;
    // The count register is CX, ECX or RCX by address size; the element
    // count comes from those bits only, and completion is judged on them.
    u64 remaining = rep ? (frame->rcx & mask) : 1;
    u64 capacity = GHCB_SHARED_BUFFER_SIZE / size;
    u64 count = remaining < capacity ? remaining : capacity;
    bool down = (frame->rflags & RFLAGS_DIRECTION) != 0;
    u64* index_register = form.in ? &frame->rdi : &frame->rsi;
    u64 start = *index_register & mask;
    // Every element's address wraps at the address size, as (E)SI and (E)DI
    // do on the processor: a 32-bit walk that crosses 0 or 4 GiB continues
    // at the other end of the 4 GiB space.
    auto element = [&](u64 i) {
        u64 address = (down ? start - i * size : start + i * size) & mask;
        return static_cast<u8*>(physical_bytes(address, size));
    };
    if (!form.in)
        for (u64 i = 0; i < count; i++) boot::memcpy(page->shared_buffer + i * size, element(i), size);
    page->sw_scratch = u64(reinterpret_cast<uintptr_t>(page->shared_buffer));
    ghcb_mark_valid(page, GHCB_VALID_SCRATCH);
    if (ghcb_hypervisor_call(page, context, SVM_EXIT_IOIO, info, count) != VC_DONE) return vc_outcome::refuse;
    if (form.in)
        for (u64 i = 0; i < count; i++) boot::memcpy(element(i), page->shared_buffer + i * size, size);
    u64 moved = count * size;
    *index_register = updated_register(*index_register, down ? start - moved : start + moved, address_size);
    if (!rep) return vc_outcome::advance;
    frame->rcx = updated_register(frame->rcx, remaining - count, address_size);
    // The rest moves in the next #VC of the same instruction.
    return remaining - count != 0 ? vc_outcome::repeat : vc_outcome::advance;
}

}  // namespace

vc_outcome vc_emulate_port_io(ghcb* page, vc_context* context) {
    boot_register_frame* frame = context->frame;
    decoded_instruction* insn = &context->insn;
    port_access_form form;
    if (!port_access_of(insn->opcode_bytes.bytes[0], &form)) return vc_outcome::refuse;
    // The immediate port is the raw byte: the decoder sign-extends
    // immediates, and OUT 0x80 must not become port 0xFF80.
    u16 port = form.port_in_immediate ? u16(insn->immediate_1.bytes[0]) : u16(frame->rdx);
    u32 size = form.byte_wide ? 1 : (insn->operand_size == 2 ? 2 : 4);
    u64 info = (form.in ? IOIO_TYPE_IN : 0) | (u64(size) << IOIO_DATA_SHIFT) | address_size_bits(insn->address_size) |
               (u64(port) << IOIO_PORT_SHIFT);
    if (form.string) info |= IOIO_STRING;
    if (form.string && !form.in) info |= IOIO_SEGMENT_DS << IOIO_SEGMENT_SHIFT;
    if (rep_prefix_present(insn)) info |= IOIO_REP;
    if (form.string) return move_string(page, context, form, info, size);

    u64 value_mask = size == 4 ? 0xffffffffull : (1ull << (8 * size)) - 1;
    page->rax = form.in ? 0 : frame->rax & value_mask;
    ghcb_mark_valid(page, GHCB_VALID_RAX);
    if (ghcb_hypervisor_call(page, context, SVM_EXIT_IOIO, info, 0) != VC_DONE) return vc_outcome::refuse;
    if (form.in) {
        if (!ghcb_is_valid(page, GHCB_VALID_RAX)) return vc_outcome::refuse;
        // The whole of RAX takes the value: bits above the access width are
        // cleared, not kept.
        frame->rax = page->rax & value_mask;
    }
    return vc_outcome::advance;
}
