// C2 wire protocol. C2CK idles high; the target latches C2D on the rising
// edge of each strobe and drives its own bits from the falling edge, so a
// bit is sent before its strobe and sampled after it. A low phase longer
// than a few microseconds would be taken for a reset, which is why the low
// half of every strobe runs with local interrupts off.
#include "drivers/c2port/c2port_wire.h"

#include "platform/module_api/delay.h"
#include "platform/module_api/errors.h"

namespace {

// INS codes as sent, least significant bit first.
constexpr u8 INS_DATA_READ = 0x0;
constexpr u8 INS_DATA_WRITE = 0x1;
constexpr u8 INS_ADDRESS_READ = 0x2;
constexpr u8 INS_ADDRESS_WRITE = 0x3;

constexpr int WAIT_ATTEMPTS = 20;
constexpr int RESET_LOW_US = 25;

enum data_direction : int { CORE_DRIVES = 0, TARGET_DRIVES = 1 };

void send_bits(c2port_instance* port, unsigned value, int count) {
    for (int i = 0; i < count; i++) {
        port->board_ops->set_data(port, (value >> i) & 1);
        c2port_strobe_ck(port);
    }
}

u8 receive_byte(c2port_instance* port) {
    u8 value = 0;
    for (int i = 0; i < 8; i++) {
        c2port_strobe_ck(port);
        value >>= 1;
        if (port->board_ops->get_data(port)) value |= 0x80;
    }
    return value;
}

// START, then the core takes C2D for the INS field.
void start_frame(c2port_instance* port, u8 ins) {
    c2port_strobe_ck(port);
    port->board_ops->set_data_direction(port, CORE_DRIVES);
    send_bits(port, ins, 2);
}

// The target holds C2D low until it has taken or produced the data byte.
int wait_for_target(c2port_instance* port) {
    for (int attempt = 0; attempt < WAIT_ATTEMPTS; attempt++) {
        c2port_strobe_ck(port);
        if (port->board_ops->get_data(port)) return 0;
        udelay(1);
    }
    return -EIO;
}

}  // namespace

void c2port_strobe_ck(c2port_instance* port) {
    local_irq_disable();
    port->board_ops->set_clock(port, 0);
    udelay(1);
    port->board_ops->set_clock(port, 1);
    local_irq_enable();
    udelay(1);
}

void c2port_reset_pulse(c2port_instance* port) {
    local_irq_disable();
    port->board_ops->set_clock(port, 0);
    udelay(RESET_LOW_US);
    port->board_ops->set_clock(port, 1);
    local_irq_enable();
    udelay(1);
}

void c2port_write_ar(c2port_instance* port, u8 address) {
    start_frame(port, INS_ADDRESS_WRITE);
    send_bits(port, address, 8);
    port->board_ops->set_data_direction(port, TARGET_DRIVES);
    c2port_strobe_ck(port);
}

int c2port_read_ar(c2port_instance* port, u8* status) {
    start_frame(port, INS_ADDRESS_READ);
    port->board_ops->set_data_direction(port, TARGET_DRIVES);
    *status = receive_byte(port);
    c2port_strobe_ck(port);
    return 0;
}

int c2port_write_dr(c2port_instance* port, u8 data) {
    start_frame(port, INS_DATA_WRITE);
    send_bits(port, 0, 2);  // LENGTH: one byte
    send_bits(port, data, 8);
    port->board_ops->set_data_direction(port, TARGET_DRIVES);
    int result = wait_for_target(port);
    if (result < 0) return result;
    c2port_strobe_ck(port);
    return 0;
}

int c2port_read_dr(c2port_instance* port, u8* data) {
    start_frame(port, INS_DATA_READ);
    send_bits(port, 0, 2);  // LENGTH: one byte
    port->board_ops->set_data_direction(port, TARGET_DRIVES);
    int result = wait_for_target(port);
    if (result < 0) return result;
    *data = receive_byte(port);
    c2port_strobe_ck(port);
    return 0;
}
