// Device classes, class devices and their attribute files.
//
// A class device gets, when it is created, one file per attribute of the
// class's `dev_groups`: /sys/class/CLASS/DEVICE/FILE. Text files show into a
// 4096-byte zeroed buffer and return the length; stores get the written text
// (NUL-terminated, count bytes) and return count or an error. Binary files
// get offset/count reads and writes; their size comes from the group's
// `bin_size` callback or, without one, from the attribute's `size`.
#pragma once

#include "platform/module_api/types.h"

constexpr size_t PAGE_SIZE = 4096;

extern "C" {

struct device;
struct file;
struct kobject;
struct bin_attribute;

struct kobject {
    const char* name;
    kobject* parent;
    void* kernel_state;         // the kernel's own bookkeeping
};

struct attribute {
    const char* name;
    umode_t mode;
};

struct device_attribute {
    attribute attr;
    ssize_t (*show)(device* dev, device_attribute* attr, char* buffer);
    ssize_t (*store)(device* dev, device_attribute* attr, const char* buffer, size_t count);
};

struct bin_attribute {
    attribute attr;
    size_t size;
    void* priv;
    ssize_t (*read)(file* filp, kobject* kobj, const bin_attribute* attr, char* buffer, loff_t offset,
                    size_t count);
    ssize_t (*write)(file* filp, kobject* kobj, const bin_attribute* attr, char* buffer, loff_t offset,
                     size_t count);
};

struct attribute_group {
    const char* name;           // subdirectory, or NULL for the device's own directory
    umode_t (*is_visible)(kobject* kobj, attribute* attr, int index);
    umode_t (*is_bin_visible)(kobject* kobj, const bin_attribute* attr, int index);
    size_t (*bin_size)(kobject* kobj, const bin_attribute* attr, int index);
    attribute** attrs;                          // NULL-terminated
    const bin_attribute* const* bin_attrs;      // NULL-terminated
};

// The kernel's device class ("class" is a keyword in C++).
struct device_class {
    const char* name;
    const attribute_group** dev_groups;         // NULL-terminated; set before creating devices
    void* kernel_state;
};

struct device {
    kobject kobj;
    device* parent;
    device_class* owner_class;
    u32 devt;                   // device number
    void* driver_data;
    const char* driver_name;    // printed before the device name in log prefixes
    char name[64];
    void* kernel_state;
};

device_class* class_create(const char* name);       // the class or an error pointer
void class_destroy(const device_class* cls);
// Makes the device NAME (printf format) of the class with the class's files.
// Returns the device or an error pointer.
device* device_create(const device_class* cls, device* parent, u32 devt, void* driver_data,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));
// Removes the first device of the class with this device number.
void device_destroy(const device_class* cls, u32 devt);
// Removes this device and its files (waits for running file callbacks).
void device_unregister(device* dev);

}  // extern "C"

inline void* dev_get_drvdata(const device* dev) { return dev->driver_data; }
inline void dev_set_drvdata(device* dev, void* data) { dev->driver_data = data; }
inline device* kobj_to_dev(kobject* kobj) { return container_of(kobj, device, kobj); }
inline const char* dev_name(const device* dev) { return dev->name; }

// DEVICE_ATTR_RO(name) -> dev_attr_name with name_show, mode 0444, etc.
#define DEVICE_ATTR(attr_name, attr_mode, show_fn, store_fn) \
    device_attribute dev_attr_##attr_name = {{#attr_name, attr_mode}, show_fn, store_fn}
#define DEVICE_ATTR_RO(attr_name) DEVICE_ATTR(attr_name, 0444, attr_name##_show, nullptr)
#define DEVICE_ATTR_RW(attr_name) DEVICE_ATTR(attr_name, 0644, attr_name##_show, attr_name##_store)
#define DEVICE_ATTR_WO(attr_name) DEVICE_ATTR(attr_name, 0200, nullptr, attr_name##_store)
