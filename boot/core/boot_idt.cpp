// The boot interrupt tables (see boot_idt.h).
#include "boot/core/boot_idt.h"

#include "boot/core/cpu.h"
#include "boot/core/string.h"
#include "boot/encrypted_guest/encrypted_guest.h"
#include "boot/encrypted_guest/sev_status.h"

// Exceptions and NMIs during boot are routed through one gate table that is filled in two stages.
// Its gates hold absolute handler addresses, so after the image copies itself the second stage
// must rewrite the inherited ones before reloading the IDTR; retirement finally loads an empty
// descriptor.
idt_gate stub_idt[BOOT_IDT_GATES] BOOT_PRESERVED = {};
idt_descriptor stub_idt_descriptor BOOT_PRESERVED = {u16(sizeof(stub_idt) - 1), 0};
u32 ignored_nmi_count BOOT_PRESERVED = 0;

namespace {

u64 stub_address(void (*stub)()) { return reinterpret_cast<u64>(stub); }

void load_stub_idt()
{
    // Both fields are set on each load, because a descriptor carried along by the self-copy still
    // holds the old image's table address.
    stub_idt_descriptor.limit = u16(sizeof(stub_idt) - 1);
    stub_idt_descriptor.base = reinterpret_cast<u64>(stub_idt);
    load_idt(&stub_idt_descriptor);
}

}  // namespace

void write_boot_idt_gate(idt_gate* table, u32 vector, u64 handler)
{
    idt_gate gate;
    boot::memset(&gate, 0, sizeof(gate));
    // The handler address is split over three fields: 0x102345678 gives low 0x5678, middle 0x0234
    // and high 0x1.
    gate.offset_low = u16(handler);
    gate.selector = GATE_CODE_SELECTOR;
    gate.type_attributes = GATE_PRESENT_TRAP;
    gate.offset_middle = u16(handler >> 16);
    gate.offset_high = u32(handler >> 32);
    boot::memcpy(&table[vector], &gate, sizeof(gate));
}

extern "C" void install_first_idt()
{
    write_boot_idt_gate(stub_idt, VECTOR_VMM_COMMUNICATION, stub_address(vc_entry_stub_first));
    // An NMI during the self-copy or the paging switch would otherwise find
    // no gate and shut the processor down.
    write_boot_idt_gate(stub_idt, VECTOR_NMI, stub_address(nmi_entry_stub));
    load_stub_idt();
}

extern "C" void install_second_idt()
{
    write_boot_idt_gate(stub_idt, VECTOR_PAGE_FAULT, stub_address(page_fault_entry_stub));
    write_boot_idt_gate(stub_idt, VECTOR_NMI, stub_address(nmi_entry_stub));
    // The copied gate 29 still names the stub in the image left behind.
    const u64 vc_handler =
        (memory_encryption_status & SEV_STATUS_SEV_ES) != 0 ? stub_address(vc_entry_stub_second) : 0;
    write_boot_idt_gate(stub_idt, VECTOR_VMM_COMMUNICATION, vc_handler);
    load_stub_idt();
}

void retire_boot_idt()
{
    teardown_boot_ghcb();
    // With limit 0 no 16-byte gate fits, so an exception or NMI after this load cannot be
    // delivered.
    stub_idt_descriptor.limit = 0;
    stub_idt_descriptor.base = 0;
    load_idt(&stub_idt_descriptor);
}

// Leaves the frame untouched, so the interrupted code resumes with its registers unchanged.
extern "C" void count_early_nmi(boot_register_frame*, u64) { ++ignored_nmi_count; }
