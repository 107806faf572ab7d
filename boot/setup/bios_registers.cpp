// The register block every BIOS call of the setup starts from.
#include "boot/core/string.h"
#include "boot/setup/bios.h"
#include "boot/setup/far_memory.h"

void init_bios_registers(bios_registers* regs) {
    boot::memset(regs, 0, sizeof(*regs));
    regs->eflags = EFLAGS_CARRY;
    regs->ds = setup_segment();
    regs->es = setup_segment();
    regs->fs = current_fs();
    regs->gs = current_gs();
}
