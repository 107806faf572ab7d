// The small BIOS queries of the setup program: the long-mode hint, the
// keyboard and the SpeedStep interface.
#include "boot/setup/bios.h"
#include "boot/setup/bios_queries.h"
#include "boot/setup/setup.h"

void long_mode_bios_hint() {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ax = 0xec00;
    regs.bx = 2;  // long mode only
    bios_call(0x15, regs, nullptr);
}

void keyboard_rate_setup() {
    bios_registers regs, out;
    init_bios_registers(&regs);
    regs.ah = 0x02;
    bios_call(0x16, regs, &out);
    setup_boot_record.keyboard_status = out.al;

    init_bios_registers(&regs);
    regs.ax = 0x0305;
    regs.bx = 0;  // shortest delay, fastest repeat
    bios_call(0x16, regs, nullptr);
}

void speedstep_query() {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ax = 0xe980;
    regs.edx = SPEEDSTEP_SIGNATURE;
    bios_call(0x15, regs, &regs);
    setup_boot_record.speedstep_info[0] = regs.eax;
    setup_boot_record.speedstep_info[1] = regs.ebx;
    setup_boot_record.speedstep_info[2] = regs.ecx;
    setup_boot_record.speedstep_info[3] = regs.edx;
}
