// The switch to 32-bit protected mode.
#include "boot/setup/mode_switch.h"

#include "boot/core/cpu.h"
#include "boot/setup/a20.h"
#include "boot/setup/console.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/setup.h"

namespace {

constexpr u16 CMOS_INDEX_PORT = 0x70;
constexpr u8 CMOS_NMI_OFF = 0x80;
constexpr u16 COPROCESSOR_CLEAR_BUSY_PORT = 0xf0;
constexpr u16 COPROCESSOR_RESET_PORT = 0xf1;
constexpr u16 PRIMARY_PIC_MASK_PORT = 0x21;
constexpr u16 SECONDARY_PIC_MASK_PORT = 0xa1;
constexpr u8 ALL_MASKED = 0xff;
constexpr u8 ALL_BUT_CASCADE_MASKED = 0xfb;  // IRQ 2 links the secondary PIC

void port_write(u8 value, u16 port) {
    setup_port_table.write8(value, port);
    port_delay();
}

// Interrupts and NMI off, unless the loader's hook does it its own way.
void quiet_interrupts() {
    const u32 hook = setup_boot_record.header.real_mode_hook;
    if (hook != 0) {
        call_real_mode_hook(hook);
        return;
    }
    interrupts_disable();
    port_write(CMOS_NMI_OFF, CMOS_INDEX_PORT);
}

}  // namespace

alignas(16) u64 boot_gdt[BOOT_GDT_ENTRIES] = {
    0,
    0,
    0x00cf9b000000ffff,  // 32-bit code, execute/read, accessed
    0x00cf93000000ffff,  // 32-bit data, read/write, accessed
    0x0000890010000067,  // 32-bit available TSS
};

void protected_mode_switch(const a20_effort& effort) {
    quiet_interrupts();

    if (a20_gate_open(effort) != 0) {
        setup_write_string("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }

    port_write(0, COPROCESSOR_CLEAR_BUSY_PORT);
    port_write(0, COPROCESSOR_RESET_PORT);

    port_write(ALL_MASKED, SECONDARY_PIC_MASK_PORT);
    port_write(ALL_BUT_CASCADE_MASKED, PRIMARY_PIC_MASK_PORT);

    // No interrupt may arrive from here on: an empty IDT makes any that does
    // a shutdown instead of a jump through a real-mode vector.
    static const table_register null_idt = {0, 0};
    load_idt_register(&null_idt);

    const table_register gdt = {sizeof(boot_gdt) - 1, setup_linear(boot_gdt)};
    load_gdt_register(&gdt);

    pm_far_jump(setup_boot_record.header.protected_entry_address, setup_linear(&setup_boot_record));
}
