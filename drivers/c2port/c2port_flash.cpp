// Flash programming interface exchanges. Each command starts with an
// address write of FPDAT; after every byte written to FPDAT the target sets
// InBusy until it has taken the byte, and it sets OutReady when it has a
// byte (a status or flash data) for the core to read.
#include "drivers/c2port/c2port_flash.h"

#include "drivers/c2port/c2port_wire.h"
#include "platform/module_api/delay.h"
#include "platform/module_api/errors.h"

namespace {

constexpr u8 FPCTL_UNLOCK_FIRST = 0x02;
constexpr u8 FPCTL_UNLOCK_SECOND = 0x01;
// The interface takes commands only after this settle time.
constexpr int UNLOCK_SETTLE_MS = 25;

constexpr u8 FPI_DEVICE_ERASE = 0x03;
constexpr u8 FPI_BLOCK_READ = 0x06;
constexpr u8 FPI_BLOCK_WRITE = 0x07;
constexpr u8 FPI_COMMAND_OK = 0x0d;
constexpr u8 ERASE_ARMING[] = {0xde, 0xad, 0xa5};

constexpr int BUSY_POLLS = 20;
constexpr int READY_POLLS = 10000;

int wait_in_busy_clear(c2port_instance* port) {
    for (int poll = 0; poll < BUSY_POLLS; poll++) {
        u8 status;
        c2port_read_ar(port, &status);
        if (!(status & C2PORT_STATUS_IN_BUSY)) return 0;
        udelay(1);
    }
    return -EIO;
}

int wait_out_ready(c2port_instance* port) {
    for (int poll = 0; poll < READY_POLLS; poll++) {
        u8 status;
        c2port_read_ar(port, &status);
        if (status & C2PORT_STATUS_OUT_READY) return 0;
        udelay(1);
    }
    return -EIO;
}

int read_command_status(c2port_instance* port) {
    u8 status;
    int result = c2port_read_dr(port, &status);
    if (result < 0) return result;
    return status == FPI_COMMAND_OK ? 0 : -EBUSY;
}

// Every byte written to FPDAT goes through here: command, parameter,
// arming or data byte. A WAIT the target never finished means it did not
// take the byte, and the waits after it cannot tell: InBusy was never set,
// and OutReady may still be up from an earlier status nobody read, while
// the target takes the next bytes as a different command.
int put_byte(c2port_instance* port, u8 byte) {
    int result = c2port_write_dr(port, byte);
    if (result < 0) return result;
    return wait_in_busy_clear(port);
}

// Issues a command and checks that the target accepted it.
int start_command(c2port_instance* port, u8 command) {
    c2port_write_ar(port, C2PORT_FPDAT);
    int result = put_byte(port, command);
    if (result < 0) return result;
    result = wait_out_ready(port);
    if (result < 0) return result;
    return read_command_status(port);
}

// Block commands take the flash address high byte first, then the length.
int start_block_command(c2port_instance* port, u8 command, u16 address, size_t count) {
    int result = start_command(port, command);
    if (result < 0) return result;
    const u8 parameters[] = {u8(address >> 8), u8(address), u8(count)};
    for (u8 parameter : parameters) {
        result = put_byte(port, parameter);
        if (result < 0) return result;
    }
    result = wait_out_ready(port);
    if (result < 0) return result;
    return read_command_status(port);
}

}  // namespace

int c2port_flash_unlock(c2port_instance* port) {
    c2port_write_ar(port, C2PORT_FPCTL);
    int result = c2port_write_dr(port, FPCTL_UNLOCK_FIRST);
    if (result < 0) return result;
    result = c2port_write_dr(port, FPCTL_UNLOCK_SECOND);
    if (result < 0) return result;
    mdelay(UNLOCK_SETTLE_MS);
    return 0;
}

int c2port_flash_erase(c2port_instance* port) {
    int result = start_command(port, FPI_DEVICE_ERASE);
    if (result < 0) return result;
    for (u8 arming : ERASE_ARMING) {
        result = put_byte(port, arming);
        if (result < 0) return result;
    }
    // OutReady comes back when the erase has finished.
    return wait_out_ready(port);
}

int c2port_flash_read_block(c2port_instance* port, u16 address, u8* buffer, size_t count) {
    int result = start_block_command(port, FPI_BLOCK_READ, address, count);
    if (result < 0) return result;
    for (size_t i = 0; i < count; i++) {
        result = wait_out_ready(port);
        if (result < 0) return result;
        result = c2port_read_dr(port, &buffer[i]);
        if (result < 0) return result;
    }
    return int(count);
}

int c2port_flash_write_block(c2port_instance* port, u16 address, const u8* buffer, size_t count) {
    int result = start_block_command(port, FPI_BLOCK_WRITE, address, count);
    if (result < 0) return result;
    for (size_t i = 0; i < count; i++) {
        result = put_byte(port, buffer[i]);
        if (result < 0) return result;
    }
    // OutReady comes back when the last byte has been programmed.
    result = wait_out_ready(port);
    if (result < 0) return result;
    return int(count);
}
