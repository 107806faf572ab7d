// C2 port core: board drivers register ports here; each port becomes the
// class device "c2port%d" with the attribute files of c2port_files.cpp.
#include "drivers/c2port/c2port.h"

#include "drivers/c2port/c2port_files.h"
#include "platform/module_api/errors.h"
#include "platform/module_api/idr.h"
#include "platform/module_api/module.h"
#include "platform/module_api/printk.h"
#include "platform/module_api/slab.h"

#define C2PORT_VERSION "0.51.0"

namespace {

device_class* c2port_class;
DEFINE_IDR(c2port_idr);
DEFINE_SPINLOCK(c2port_idr_lock);

// C2 flash addresses are 16 bits wide: a larger flash could not be reached
// past 64 KiB, and its writes would wrap onto the low addresses.
constexpr u64 FLASH_ADDRESS_SPACE = 0x10000;

bool has_line_callbacks(const c2port_board_ops* ops) {
    return ops && ops->set_access && ops->set_data_direction && ops->set_clock && ops->get_data &&
           ops->set_data;
}

void release_id(int id) {
    spin_lock_irq(&c2port_idr_lock);
    idr_remove(&c2port_idr, unsigned(id));
    spin_unlock_irq(&c2port_idr_lock);
}

}  // namespace

extern "C" c2port_instance* c2port_device_register(const char* name, c2port_board_ops* ops) {
    if (!has_line_callbacks(ops)) return ERR_PTR_AS<c2port_instance>(-EINVAL);
    u64 flash_bytes = u64(ops->flash_block_bytes) * ops->flash_block_count;
    if (flash_bytes == 0 || flash_bytes > FLASH_ADDRESS_SPACE) return ERR_PTR_AS<c2port_instance>(-EINVAL);

    auto* c2dev = static_cast<c2port_instance*>(kzalloc(sizeof(c2port_instance), GFP_KERNEL));
    if (!c2dev) return ERR_PTR_AS<c2port_instance>(-ENOMEM);

    idr_preload(GFP_KERNEL);
    spin_lock_irq(&c2port_idr_lock);
    int id = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT);
    spin_unlock_irq(&c2port_idr_lock);
    idr_preload_end();
    if (id < 0) {
        kfree(c2dev);
        return ERR_PTR_AS<c2port_instance>(id);
    }

    // The record is complete before its files exist.
    c2dev->port_id = id;
    c2dev->board_ops = ops;
    strscpy(c2dev->port_name, name);
    mutex_init(&c2dev->mutex);
    c2dev->flags = 0;
    ops->set_access(c2dev, 0);

    c2dev->class_dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", id);
    if (IS_ERR(c2dev->class_dev)) {
        long error = PTR_ERR(c2dev->class_dev);
        release_id(id);
        kfree(c2dev);
        return ERR_PTR_AS<c2port_instance>(error);
    }

    dev_info(c2dev->class_dev, "C2 port %s added\n", name);
    dev_info(c2dev->class_dev, "%s flash has %d blocks x %d bytes (%d bytes total)\n", name,
             ops->flash_block_count, ops->flash_block_bytes, int(flash_bytes));
    return c2dev;
}
EXPORT_SYMBOL(c2port_device_register);

extern "C" void c2port_device_unregister(c2port_instance* c2dev) {
    if (IS_ERR_OR_NULL(c2dev)) return;
    dev_info(c2dev->class_dev, "C2 port %s removed\n", c2dev->port_name);
    // Every port's device carries device number 0, so the port's own device
    // is removed, not a lookup by number. The id goes back only after the
    // name "c2port<id>" is free again.
    device_unregister(c2dev->class_dev);
    release_id(c2dev->port_id);
    kfree(c2dev);
}
EXPORT_SYMBOL(c2port_device_unregister);

static int c2port_init(void) {
    pr_info("Silicon Labs C2 port support v. " C2PORT_VERSION " - bit-banged C2 flash programming\n");
    c2port_class = class_create("c2port");
    if (IS_ERR(c2port_class)) {
        pr_err("c2port: failed to allocate class\n");
        return int(PTR_ERR(c2port_class));
    }
    c2port_class->dev_groups = c2port_groups;
    return 0;
}

static void c2port_exit(void) { class_destroy(c2port_class); }

module_init(c2port_init);
module_exit(c2port_exit);

MODULE_DESCRIPTION("Silicon Labs C2 port support v. " C2PORT_VERSION);
