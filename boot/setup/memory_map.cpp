// The BIOS memory map (E820) and the two older memory-size queries.
#include "boot/setup/bios.h"
#include "boot/setup/bios_queries.h"
#include "boot/setup/far_memory.h"
#include "boot/setup/setup.h"

namespace {

// The entry each E820 call fills.
SETUP_DATA address_range_entry address_map_scratch;

// Entries in the order the BIOS gives them, neither sorted nor merged; a
// BIOS that stops answering with the signature yields no map at all.
void e820_map() {
    bios_registers in, out;
    init_bios_registers(&in);
    in.eax = 0xe820;
    in.ecx = sizeof(address_range_entry);
    in.edx = E820_SIGNATURE;
    in.di = setup_offset(&address_map_scratch);
    in.ebx = 0;

    u32 count = 0;
    do {
        bios_call(0x15, in, &out);
        if (carry_set(out))
            break;
        if (out.eax != E820_SIGNATURE) {
            count = 0;
            break;
        }
        setup_boot_record.address_map[count++] = address_map_scratch;
        in.ebx = out.ebx;
    } while (in.ebx != 0 && count < ADDRESS_MAP_CAPACITY);
    setup_boot_record.address_map_count = u8(count);
}

// Memory above 1 MiB in KiB: up to 15 MiB in AX (CX), the rest in 64 KiB
// units in BX (DX) when the first count is full.
void e801_size() {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ax = 0xe801;
    bios_call(0x15, regs, &regs);
    if (carry_set(regs))
        return;
    u16 below_16m = regs.ax;
    u16 above_16m = regs.bx;
    if (regs.cx != 0 || regs.dx != 0) {
        below_16m = regs.cx;
        above_16m = regs.dx;
    }
    constexpr u16 FULL_15_MIB = 0x3c00;
    if (below_16m > FULL_15_MIB)
        return;
    // 64 KiB units of up to 4 GiB overflow 16 bits: the sum is 32 bits.
    setup_boot_record.alt_memory_kib =
        below_16m == FULL_15_MIB ? u32(above_16m) * 64 + FULL_15_MIB : u32(below_16m);
}

void extended_memory_size() {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ah = 0x88;
    bios_call(0x15, regs, &regs);
    setup_boot_record.screen.extended_memory_kib = regs.ax;
}

}  // namespace

void memory_map_probe() {
    e820_map();
    e801_size();
    extended_memory_size();
}
