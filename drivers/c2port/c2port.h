// C2 ports: what a board driver that has wired a Silicon Labs
// microcontroller's C2 clock (C2CK) and data (C2D) lines to two of its
// signals hands to the C2 port core, and what it gets back.
#pragma once

#include "platform/module_api/device.h"
#include "platform/module_api/locks.h"
#include "platform/module_api/types.h"

extern "C" {

struct c2port_instance;

// Owned by the board driver; must outlive the port. The line callbacks are
// called with the port's mutex held. Within a clock strobe set_clock is
// called with local interrupts off, so it must not sleep.
struct c2port_board_ops {
    u16 flash_block_bytes;
    u16 flash_block_count;
    // 1: hand both lines to the core; 0: take them back.
    void (*set_access)(c2port_instance* port, int on);
    // 0: the core drives C2D; 1: the target drives it.
    void (*set_data_direction)(c2port_instance* port, int dir);
    // Level on C2D; any non-zero value reads as 1.
    int (*get_data)(c2port_instance* port);
    void (*set_data)(c2port_instance* port, int level);
    void (*set_clock)(c2port_instance* port, int level);
};
static_assert(offsetof(c2port_board_ops, set_access) == 8);
static_assert(offsetof(c2port_board_ops, set_clock) == 40);

constexpr u8 C2PORT_ACCESS_ENABLED = 1u << 0;
constexpr u8 C2PORT_FLASH_ACCESS_ENABLED = 1u << 1;
constexpr size_t C2PORT_NAME_LEN = 32;

// One registered port: the handle the board driver gets back and that its
// callbacks receive.
struct c2port_instance {
    u8 flags;                       // C2PORT_ACCESS_ENABLED, C2PORT_FLASH_ACCESS_ENABLED
    int port_id;                    // N of "c2port%d"
    char port_name[C2PORT_NAME_LEN];
    c2port_board_ops* board_ops;
    struct mutex mutex;             // serialises every exchange with the target
    device* class_dev;
};

// Returns the port, or an error pointer: -EINVAL for missing callbacks or a
// flash geometry the 16-bit C2 flash address cannot cover, -ENOMEM, or the
// error of the id allocator or of the device creation.
c2port_instance* c2port_device_register(const char* name, c2port_board_ops* ops);
// NULL and error pointers are ignored.
void c2port_device_unregister(c2port_instance* port);

}  // extern "C"
