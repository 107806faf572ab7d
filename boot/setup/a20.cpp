// Opening the A20 gate: the BIOS service, the keyboard controller's output
// port and the fast gate, each checked by the wrap test.
#include "boot/setup/a20.h"

#include "boot/setup/bios.h"
#include "boot/setup/console.h"
#include "boot/setup/far_memory.h"

namespace {

// Interrupt vector 0x80 at 0000:0200 is unused this early; with A20 off its
// bytes also appear at FFFF:0210 (linear 0x100200 wraps to 0x200).
constexpr u16 LOW_SEGMENT = 0x0000;
constexpr u16 LOW_OFFSET = 0x0200;
constexpr u16 HIGH_SEGMENT = 0xffff;
constexpr u16 HIGH_OFFSET = 0x0210;

constexpr u32 KBC_POLLS = 100000;
constexpr u32 KBC_ABSENT_READS = 32;
constexpr u8 KBC_OUTPUT_FULL = 0x01;
constexpr u8 KBC_INPUT_FULL = 0x02;
constexpr u8 KBC_WRITE_OUTPUT_PORT = 0xd1;
constexpr u8 KBC_OUTPUT_PORT_A20_ON = 0xdf;
constexpr u8 KBC_NULL_COMMAND = 0xff;
constexpr u8 FAST_A20_ON = 0x02;
constexpr u8 FAST_A20_RESET = 0x01;

u8 port_read(u16 port) { return setup_port_table.read8(port); }
void port_write(u8 value, u16 port) { setup_port_table.write8(value, port); }

void bios_a20_enable() {
    bios_registers regs;
    init_bios_registers(&regs);
    regs.ax = 0x2401;
    bios_call(0x15, regs, nullptr);
}

void kbc_a20_enable() {
    kbc_wait_input_empty();
    port_write(KBC_WRITE_OUTPUT_PORT, KBC_STATUS_PORT);
    kbc_wait_input_empty();
    port_write(KBC_OUTPUT_PORT_A20_ON, KBC_DATA_PORT);
    kbc_wait_input_empty();
    // Some controllers apply the output port only after a further command.
    port_write(KBC_NULL_COMMAND, KBC_STATUS_PORT);
    kbc_wait_input_empty();
}

void fast_a20_enable() {
    // The reset bit must stay clear, or the write resets the machine.
    const u8 value = port_read(FAST_A20_PORT);
    port_write(u8((value & ~FAST_A20_RESET) | FAST_A20_ON), FAST_A20_PORT);
}

}  // namespace

u32 a20_is_on(u32 tries) {
    const u32 saved = far_read32(LOW_SEGMENT, LOW_OFFSET);
    u32 value = saved;
    u32 on = 0;
    while (tries-- != 0) {
        far_write32(LOW_SEGMENT, LOW_OFFSET, ++value);
        port_delay();
        if (far_read32(HIGH_SEGMENT, HIGH_OFFSET) != value) {
            on = 1;
            break;
        }
    }
    far_write32(LOW_SEGMENT, LOW_OFFSET, saved);
    return on;
}

int kbc_wait_input_empty() {
    u32 absent_reads = KBC_ABSENT_READS;
    for (u32 poll = 0; poll < KBC_POLLS; ++poll) {
        port_delay();
        const u8 status = port_read(KBC_STATUS_PORT);
        // A floating bus reads 0xff: after enough of them there is no
        // controller. Until then the byte counts as a full output buffer.
        if (status == 0xff && --absent_reads == 0)
            return -1;
        if (status & KBC_OUTPUT_FULL) {
            port_delay();
            port_read(KBC_DATA_PORT);
        } else if (!(status & KBC_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

int a20_gate_open(const a20_effort& effort) {
    for (u32 attempt = 0; attempt < effort.attempts; ++attempt) {
        if (a20_is_on(effort.quick_tries))
            return 0;
        bios_a20_enable();
        if (a20_is_on(effort.quick_tries))
            return 0;
        const int kbc = kbc_wait_input_empty();
        // The BIOS may have switched the line on late.
        if (a20_is_on(effort.quick_tries))
            return 0;
        if (kbc == 0) {
            kbc_a20_enable();
            if (a20_is_on(effort.slow_tries))
                return 0;
        }
        fast_a20_enable();
        if (a20_is_on(effort.slow_tries))
            return 0;
    }
    return -1;
}
