// Sysfs files of a C2 port. The port record is the class device's driver
// data. Everything that touches the lines runs under the port's mutex, and
// the access flags are tested under it too, so that a concurrent "access" 0
// or "reset" cannot slip in between the test and the exchange.
#include "drivers/c2port/c2port_files.h"

#include "drivers/c2port/c2port_flash.h"
#include "drivers/c2port/c2port_wire.h"
#include "platform/module_api/errors.h"
#include "platform/module_api/printk.h"

namespace {

// Turns reads and writes of a port's sysfs files into geometry reports or exchanges with the
// target chip. The attribute groups at the end attach the files to the class device, and a handler
// gets back from that device to the port record by casting its driver data. The files build on one
// another: a non-zero write to "access" takes the lines, which the ID files, "reset" and
// "flash_access" need; "flash_access" then unlocks programming, and "flash_erase" and "flash_data"
// need both flags. A reset drops flash access but keeps line access, so only the unlock has to be
// repeated.
c2port_instance* port_of(device* dev) { return static_cast<c2port_instance*>(dev_get_drvdata(dev)); }

// True only when every requested bit is set: with flags 0x01 and a request for 0x03, the masked
// value 0x01 differs from 0x03 and the answer is false.
bool has_flags(const c2port_instance* port, u8 flags) { return (port->flags & flags) == flags; }

// A plain read-modify-write of the shared flags byte, so callers hold the port's mutex; otherwise
// two updates could lose one of the bits.
void set_flag(c2port_instance* port, u8 flag, bool on) {
    if (on)
        port->flags |= flag;
    else
        port->flags &= u8(~flag);
}

// Board geometry is checked at registration: the product fits the 16-bit
// flash address space.
long flash_size(const c2port_instance* port) {
    // The largest product, 65536 (for example 512 x 128), fits a long of any width.
    return long(port->board_ops->flash_block_bytes) * long(port->board_ops->flash_block_count);
}

// Length of one transfer: the smallest of the request, C2PORT_BLOCK_MAX and the bytes left in the
// flash. Callers first make sure that offset lies in [0, flash size), since a larger one would
// make the difference negative and wrap to a huge size_t. With a 65536-byte flash and offset 65530
// at most 6 bytes remain, whatever the count.
size_t block_length(const c2port_instance* port, loff_t offset, size_t count) {
    size_t left = size_t(flash_size(port) - offset);
    size_t n = count < C2PORT_BLOCK_MAX ? count : C2PORT_BLOCK_MAX;
    return n < left ? n : left;
}

// Reads one register of the target and prints it in decimal. The value lands in a local variable,
// so logging and formatting can wait until the mutex is released.
ssize_t show_id_register(device* dev, char* buffer, u8 reg) {
    c2port_instance* c2dev = port_of(dev);
    mutex_lock(&c2dev->mutex);
    if (!has_flags(c2dev, C2PORT_ACCESS_ENABLED)) {
        mutex_unlock(&c2dev->mutex);
        return -EBUSY;
    }
    // Selecting the register and reading its data are two exchanges; both stay under one hold of
    // the mutex so that no other file can select a different register in between.
    c2port_write_ar(c2dev, reg);
    u8 value = 0;
    int result = c2port_read_dr(c2dev, &value);
    mutex_unlock(&c2dev->mutex);
    if (result < 0) {
        dev_err(dev, "cannot read from %s\n", c2dev->port_name);
        return result;
    }
    return sprintf(buffer, "%d\n", value);
}

// ---------------------------------------------------------------- geometry

ssize_t c2port_show_name(device* dev, device_attribute*, char* buffer) {
    return sprintf(buffer, "%s\n", port_of(dev)->port_name);
}

ssize_t c2port_show_flash_blocks_num(device* dev, device_attribute*, char* buffer) {
    // The geometry files take no lock: they read the board's ops structure, which registration
    // stores before the device exists, and touch neither lines nor flags.
    return sprintf(buffer, "%d\n", port_of(dev)->board_ops->flash_block_count);
}

ssize_t c2port_show_flash_block_size(device* dev, device_attribute*, char* buffer) {
    return sprintf(buffer, "%d\n", port_of(dev)->board_ops->flash_block_bytes);
}

ssize_t c2port_show_flash_size(device* dev, device_attribute*, char* buffer) {
    return sprintf(buffer, "%d\n", int(flash_size(port_of(dev))));
}

// ---------------------------------------------------------------- line access

ssize_t access_show(device* dev, device_attribute*, char* buffer) {
    // Read without the mutex, so the answer is a snapshot that a concurrent write may already have
    // changed.
    return sprintf(buffer, "%d\n", has_flags(port_of(dev), C2PORT_ACCESS_ENABLED));
}

ssize_t access_store(device* dev, device_attribute*, const char* buffer, size_t count) {
    c2port_instance* c2dev = port_of(dev);
    int value;
    // Parsed before the lock is taken, so input that is not a number leaves flags and lines
    // untouched. Any non-zero number, negative ones included, means on.
    if (sscanf(buffer, "%d", &value) != 1) return -EINVAL;
    mutex_lock(&c2dev->mutex);
    set_flag(c2dev, C2PORT_ACCESS_ENABLED, value != 0);
    if (value != 0) {
        // Clock latch high before the board turns the driver on, so taking
        // the lines makes no clock edge; then C2D is left to the target.
        c2dev->board_ops->set_clock(c2dev, 1);
        c2dev->board_ops->set_access(c2dev, 1);
        c2dev->board_ops->set_data_direction(c2dev, 1);
    } else {
        c2dev->board_ops->set_access(c2dev, 0);
    }
    mutex_unlock(&c2dev->mutex);
    // Reporting the whole count as consumed keeps the writer from sending the rest again as a
    // second command.
    return ssize_t(count);
}

// The written bytes are ignored: any write to the file triggers the pulse.
ssize_t c2port_store_reset(device* dev, device_attribute*, const char*, size_t count) {
    c2port_instance* c2dev = port_of(dev);
    mutex_lock(&c2dev->mutex);
    if (!has_flags(c2dev, C2PORT_ACCESS_ENABLED)) {
        mutex_unlock(&c2dev->mutex);
        return -EBUSY;
    }
    c2port_reset_pulse(c2dev);
    // The reset locks the target's flash programming interface again.
    set_flag(c2dev, C2PORT_FLASH_ACCESS_ENABLED, false);
    mutex_unlock(&c2dev->mutex);
    return ssize_t(count);
}

ssize_t c2port_show_dev_id(device* dev, device_attribute*, char* buffer) {
    return show_id_register(dev, buffer, C2PORT_DEVICEID);
}

ssize_t c2port_show_rev_id(device* dev, device_attribute*, char* buffer) {
    return show_id_register(dev, buffer, C2PORT_REVID);
}

// ---------------------------------------------------------------- flash

ssize_t c2port_show_flash_access(device* dev, device_attribute*, char* buffer) {
    return sprintf(buffer, "%d\n", has_flags(port_of(dev), C2PORT_FLASH_ACCESS_ENABLED));
}

// Line access is required for both directions, so even writing 0 gives -EBUSY while "access" is
// off. Writing 0 then only clears the flag, without an exchange with the target.
ssize_t c2port_store_flash_access(device* dev, device_attribute*, const char* buffer, size_t count) {
    c2port_instance* c2dev = port_of(dev);
    int value;
    if (sscanf(buffer, "%d", &value) != 1) return -EINVAL;
    mutex_lock(&c2dev->mutex);
    if (!has_flags(c2dev, C2PORT_ACCESS_ENABLED)) {
        mutex_unlock(&c2dev->mutex);
        dev_err(dev, "cannot enable %s flash programming\n", c2dev->port_name);
        return -EBUSY;
    }
    // Set ahead of the unlock and taken back if that fails; the mutex is held throughout, so
    // erase, read and write cannot act on the flag before the outcome is known.
    set_flag(c2dev, C2PORT_FLASH_ACCESS_ENABLED, value != 0);
    if (value == 0) {
        mutex_unlock(&c2dev->mutex);
        return ssize_t(count);
    }
    int result = c2port_flash_unlock(c2dev);
    // A target that did not take the unlock is still locked.
    if (result < 0) set_flag(c2dev, C2PORT_FLASH_ACCESS_ENABLED, false);
    mutex_unlock(&c2dev->mutex);
    if (result < 0) {
        dev_err(dev, "cannot enable %s flash programming\n", c2dev->port_name);
        return result;
    }
    return ssize_t(count);
}

ssize_t c2port_store_flash_erase(device* dev, device_attribute*, const char*, size_t count) {
    c2port_instance* c2dev = port_of(dev);
    mutex_lock(&c2dev->mutex);
    // Both bits must be set; line access alone still gives -EBUSY.
    if (!has_flags(c2dev, C2PORT_ACCESS_ENABLED | C2PORT_FLASH_ACCESS_ENABLED)) {
        mutex_unlock(&c2dev->mutex);
        return -EBUSY;
    }
    int result = c2port_flash_erase(c2dev);
    mutex_unlock(&c2dev->mutex);
    if (result < 0) {
        dev_err(dev, "cannot erase %s flash\n", c2dev->port_name);
        return result;
    }
    return ssize_t(count);
}

ssize_t c2port_read_flash_data(file*, kobject* kobj, const bin_attribute*, char* buffer, loff_t offset,
                               size_t count) {
    device* dev = kobj_to_dev(kobj);
    c2port_instance* c2dev = port_of(dev);
    if (offset < 0) return -EINVAL;
    mutex_lock(&c2dev->mutex);
    if (!has_flags(c2dev, C2PORT_ACCESS_ENABLED | C2PORT_FLASH_ACCESS_ENABLED)) {
        mutex_unlock(&c2dev->mutex);
        return -EBUSY;
    }
    // Reading at or past the end returns 0, the usual end of file. This check also gives
    // block_length an offset inside the flash.
    if (offset >= flash_size(c2dev) || count == 0) {
        mutex_unlock(&c2dev->mutex);
        return 0;
    }
    size_t n = block_length(c2dev, offset, count);
    // The cast loses nothing: offset is below the flash size, hence at most 65535.
    int result = c2port_flash_read_block(c2dev, u16(offset), reinterpret_cast<u8*>(buffer), n);
    mutex_unlock(&c2dev->mutex);
    if (result < 0) dev_err(dev, "cannot read %s flash\n", c2dev->port_name);
    return result;
}

ssize_t c2port_write_flash_data(file*, kobject* kobj, const bin_attribute*, char* buffer, loff_t offset,
                                size_t count) {
    device* dev = kobj_to_dev(kobj);
    c2port_instance* c2dev = port_of(dev);
    mutex_lock(&c2dev->mutex);
    if (!has_flags(c2dev, C2PORT_ACCESS_ENABLED | C2PORT_FLASH_ACCESS_ENABLED)) {
        mutex_unlock(&c2dev->mutex);
        return -EBUSY;
    }
    // Unlike a read, a write past the end is an error, because a result of 0 could make a writer
    // retry forever. The test comes before the empty-write test, so an empty write there fails
    // too.
    if (offset < 0 || offset >= flash_size(c2dev)) {
        mutex_unlock(&c2dev->mutex);
        dev_err(dev, "cannot write %s flash\n", c2dev->port_name);
        return -EINVAL;
    }
    if (count == 0) {
        mutex_unlock(&c2dev->mutex);
        return 0;
    }
    // A write that runs over the end of the flash is shortened, not refused.
    size_t n = block_length(c2dev, offset, count);
    int result = c2port_flash_write_block(c2dev, u16(offset), reinterpret_cast<const u8*>(buffer), n);
    mutex_unlock(&c2dev->mutex);
    if (result < 0) dev_err(dev, "cannot write %s flash\n", c2dev->port_name);
    return result;
}

// ---------------------------------------------------------------- tables

DEVICE_ATTR(name, 0444, c2port_show_name, nullptr);
DEVICE_ATTR(flash_blocks_num, 0444, c2port_show_flash_blocks_num, nullptr);
DEVICE_ATTR(flash_block_size, 0444, c2port_show_flash_block_size, nullptr);
DEVICE_ATTR(flash_size, 0444, c2port_show_flash_size, nullptr);
// The macro finds its handlers by name, which is why access_show and access_store must keep
// exactly these names.
DEVICE_ATTR_RW(access);
DEVICE_ATTR(reset, 0200, nullptr, c2port_store_reset);
DEVICE_ATTR(dev_id, 0444, c2port_show_dev_id, nullptr);
DEVICE_ATTR(rev_id, 0444, c2port_show_rev_id, nullptr);
DEVICE_ATTR(flash_access, 0644, c2port_show_flash_access, c2port_store_flash_access);
DEVICE_ATTR(flash_erase, 0200, nullptr, c2port_store_flash_erase);

// The null entry ends the list; a new attribute must be added before it to appear in sysfs.
attribute* c2port_attrs[] = {
    &dev_attr_name.attr,         &dev_attr_flash_blocks_num.attr, &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,   &dev_attr_access.attr,           &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,       &dev_attr_rev_id.attr,           &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr,  nullptr,
};

// One constant object serves every port, so it cannot hold a port's flash size; the size of 0 here
// is replaced per device by c2port_bin_attr_size.
const bin_attribute bin_attr_flash_data = {
    {"flash_data", 0644}, 0, nullptr, c2port_read_flash_data, c2port_write_flash_data,
};

const bin_attribute* const c2port_bin_attrs[] = {&bin_attr_flash_data, nullptr};

// "flash_data" is as long as the port's flash; other binary files keep
// their own size.
size_t c2port_bin_attr_size(kobject* kobj, const bin_attribute* attr, int) {
    // Matched by address, so the group must list this very object, not a copy.
    if (attr == &bin_attr_flash_data) return size_t(flash_size(port_of(kobj_to_dev(kobj))));
    return attr->size;
}

// The first null leaves the group unnamed, so its files sit directly in the device's directory,
// not in a subdirectory.
const attribute_group c2port_group = {
    nullptr, nullptr, nullptr, c2port_bin_attr_size, c2port_attrs, c2port_bin_attrs,
};

}  // namespace

// Has external linkage because c2port_init hands it to the class as dev_groups; device_create then
// creates the files itself, so the port record must be filled in before that call.
const attribute_group* c2port_groups[] = {&c2port_group, nullptr};
