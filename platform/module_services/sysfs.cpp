// Device classes, class devices and the attribute-file layer.
//
// Files live in one table keyed by path. A file operation holds an active
// reference on its device while the module's callback runs; removing the
// device takes the files out of the table first and then waits until no
// callback runs any more, so no callback sees a freed device.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/module_services/internal.h"

namespace kernel::detail {
namespace {

// Builds the class and device tree a module registers and routes file operations to the module's
// callbacks. A class record owns its device records, a device record remembers the paths it
// published, and the file table maps each path to the attribute behind it. Creating a device walks
// the groups of its class to fill the table; a read or write then pins the entry, checks its kind
// and mode, and runs the callback on a scratch page. One mutex guards the tables and device lists
// but is released before read and write callbacks run. Removal therefore detaches under the mutex
// and waits outside it.
struct device_record;

// Ties the module's handle to its devices; cls->kernel_state points back here. The name is an own
// copy, so it stays readable even when the module's string is gone.
struct class_record {
    device_class* cls;
    std::string name;
    std::vector<device_record*> devices;    // creation order
};

struct device_record {
    device* dev;
    class_record* owner;
    // Raised under sysfs_mutex but lowered without it, which is why it is atomic.
    std::atomic<int> active{0};
    // Exact table keys of this device's files, so removal need not ask is_visible again and risk a
    // different answer.
    std::vector<std::string> paths;
};

// What one path leads to; exactly one of attr, bin and param is set. Operations work on a copy, so
// erasing the table entry does not disturb one already running.
struct file_record {
    device_record* owner = nullptr;                 // NULL for parameter files
    device_attribute* attr = nullptr;
    const bin_attribute* bin = nullptr;
    const attribute_group* group = nullptr;
    int index = 0;
    // The effective mode, after any visibility callback; access checks use this and not the
    // attribute's own mode.
    umode_t mode = 0;
    const kernel_param* param = nullptr;
};

// Guards both maps and the device list of every class. It is not recursive, so code that runs
// under it, visibility callbacks included, must not call anything here that locks it again.
std::mutex sysfs_mutex;
std::map<std::string, class_record*> classes;
std::map<std::string, file_record> files;
constexpr u32 GUARD_WORD = 0x5ca1ab1e;

std::string class_path(const std::string& name) { return "/sys/class/" + name; }

// Creates the files of every group of the class for a new device.
void add_device_files(device_record* record) {
    device* dev = record->dev;
    // The groups are read once, at creation: groups set on the class later add no files to devices
    // that already exist.
    const attribute_group** groups = record->owner->cls->dev_groups;
    std::string directory = class_path(record->owner->name) + "/" + dev->name;
    for (; groups && *groups; ++groups) {
        const attribute_group* group = *groups;
        // A named group becomes a subdirectory. Class "leds", device "led0", group "power" and
        // attribute "level" give /sys/class/leds/led0/power/level; without a group name the file
        // sits directly in led0.
        std::string base = directory + (group->name ? "/" + std::string(group->name) : "");
        for (int i = 0; group->attrs && group->attrs[i]; ++i) {
            attribute* attr = group->attrs[i];
            // The callback's answer replaces attr->mode entirely, and 0 hides the file. The index
            // still counts hidden entries, so it matches the position in the array.
            umode_t mode = group->is_visible ? group->is_visible(&dev->kobj, attr, i) : attr->mode;
            if (mode == 0) continue;
            file_record file;
            file.owner = record;
            // The group lists only the embedded attribute, while show and store sit in the
            // structure around it. Each entry of attrs must therefore be part of a
            // device_attribute.
            file.attr = container_of(attr, device_attribute, attr);
            file.group = group;
            file.index = i;
            file.mode = mode;
            std::string path = base + "/" + attr->name;
            // After the report the later file replaces the earlier one. The path is then listed
            // twice, and the second erase at removal simply finds nothing.
            if (files.count(path)) report_violation("duplicate attribute file %s", path.c_str());
            files[path] = file;
            record->paths.push_back(path);
        }
        // Binary attributes carry their own callbacks, so the pointer is kept as it is, without
        // container_of.
        for (int i = 0; group->bin_attrs && group->bin_attrs[i]; ++i) {
            const bin_attribute* attr = group->bin_attrs[i];
            umode_t mode = group->is_bin_visible ? group->is_bin_visible(&dev->kobj, attr, i) : attr->attr.mode;
            if (mode == 0) continue;
            file_record file;
            file.owner = record;
            file.bin = attr;
            file.group = group;
            file.index = i;
            file.mode = mode;
            std::string path = base + "/" + attr->attr.name;
            if (files.count(path)) report_violation("duplicate attribute file %s", path.c_str());
            files[path] = file;
            record->paths.push_back(path);
        }
    }
}

// Takes the device out of its class and the file table (sysfs_mutex held).
void detach_device(device_record* record) {
    // With the paths gone no new operation can find the device, so its active count can only fall
    // from here on.
    for (const std::string& path : record->paths) files.erase(path);
    auto& list = record->owner->devices;
    // The record must still be in the list, because erasing at end() is undefined.
    list.erase(std::find(list.begin(), list.end(), record));
}

// Waits for running file callbacks, then frees the device.
void finish_removal(device_record* record) {
    while (record->active.load() != 0) std::this_thread::yield();
    kernel_free(record->dev);
    delete record;
}

// The wait happens outside the mutex so that a running callback which needs it can finish. A file
// callback must not remove its own device: its own pin would keep the count above zero and the
// wait would never end.
void remove_device(device_record* record) {
    might_sleep("device removal");
    {
        std::lock_guard guard(sysfs_mutex);
        detach_device(record);
    }
    finish_removal(record);
}

device_record* record_of(const device* dev) { return static_cast<device_record*>(dev->kernel_state); }

// Looks a file up and pins its device for the duration of a callback.
struct pinned_file {
    file_record file;
    bool found = false;
    explicit pinned_file(const std::string& path) {
        std::lock_guard guard(sysfs_mutex);
        auto it = files.find(path);
        if (it == files.end()) return;
        file = it->second;
        found = true;
        // Pinning under the same lock as the lookup leaves no gap: a removal either erased the
        // path before this point or sees the raised count. Parameter files have no device to pin.
        if (file.owner) file.owner->active.fetch_add(1);
    }
    ~pinned_file() {
        if (found && file.owner) file.owner->active.fetch_sub(1);
    }
};

// A page for a callback, with a guard word behind it to catch overruns.
struct page_buffer {
    char bytes[PAGE_SIZE + sizeof(u32)];
    page_buffer() {
        // Zeroed so that a callback claiming more bytes than it wrote yields zeros instead of old
        // stack contents.
        std::memset(bytes, 0, PAGE_SIZE);
        // Copied bytewise because the position behind a char array has no guaranteed alignment for
        // a u32.
        std::memcpy(bytes + PAGE_SIZE, &GUARD_WORD, sizeof(u32));
    }
    bool overrun() const { return std::memcmp(bytes + PAGE_SIZE, &GUARD_WORD, sizeof(u32)) != 0; }
};

}  // namespace

// The owner stays null, so no device count protects a running parameter callback. Adding a path
// again replaces its entry.
void add_parameter_file(const std::string& path, const kernel_param* param) {
    std::lock_guard guard(sysfs_mutex);
    file_record file;
    file.param = param;
    file.mode = param->perm;
    files[path] = file;
}

void remove_parameter_files(const std::string& prefix) {
    std::lock_guard guard(sysfs_mutex);
    // The map is sorted, so all keys with the prefix lie in one run starting at lower_bound. The
    // match is plain text: a prefix ending in "/foo" also takes "/foobar/x", while "/foo/" does
    // not.
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = files.erase(it);
}

// Frees everything without looking at the active counts, so no file operation may be running, and
// class and device pointers handed out earlier become invalid.
void reset_sysfs() {
    std::lock_guard guard(sysfs_mutex);
    for (auto& [name, record] : classes) {
        for (device_record* dev : record->devices) {
            kernel_free(dev->dev);
            delete dev;
        }
        kernel_free(record->cls);
        delete record;
    }
    classes.clear();
    files.clear();
}

// Gives one line per class and an empty string when none is left. Devices need no search of their
// own, since destroying a class removes its devices too.
std::string sysfs_leaks() {
    std::lock_guard guard(sysfs_mutex);
    std::string report;
    for (auto& [name, record] : classes) {
        report += "class \"" + name + "\" still registered";
        if (!record->devices.empty()) report += " with " + std::to_string(record->devices.size()) + " device(s)";
        report += "\n";
    }
    return report;
}

void check_sysfs_references(const std::string& module_name, const void* begin, const void* end) {
    std::lock_guard guard(sysfs_mutex);
    for (auto& [name, record] : classes) {
        // Tests the pointers the class kept from its module against the module's address range.
        // The message prints the map's copy of the name, as the module's string may no longer be
        // readable.
        if (points_into(record->cls->dev_groups, begin, end) || points_into(record->cls->name, begin, end))
            report_violation("module %s was removed but its class \"%s\" is still registered", module_name.c_str(),
                             name.c_str());
    }
}

}  // namespace kernel::detail

namespace kernel {

using namespace detail;

// Returns the byte count or a negative error; text is changed only on success and may be null.
ssize_t file_read(const std::string& path, std::string* text) {
    might_sleep("file read");
    // Lives until the function returns, so every exit path drops the pin, and only after the
    // callback is done.
    pinned_file pinned(path);
    if (!pinned.found) return -ENOENT;
    const file_record& file = pinned.file;
    if (file.bin) return -EINVAL;
    // Any one of the three read bits is enough, as there is no notion of a user: mode 0200 gives
    // -EACCES, 0400 passes.
    if (!(file.mode & 0444)) return -EACCES;
    page_buffer page;
    ssize_t result;
    if (file.param) {
        result = file.param->ops->get ? file.param->ops->get(page.bytes, file.param) : -EIO;
    } else {
        if (!file.attr->show) return -EIO;
        result = file.attr->show(file.owner->dev, file.attr, page.bytes);
    }
    // Checked before the copy, so an excessive length never reaches assign. A result of exactly
    // PAGE_SIZE is accepted.
    if (page.overrun() || result > static_cast<ssize_t>(PAGE_SIZE)) {
        report_violation("show of %s wrote past its %zu-byte page", path.c_str(), PAGE_SIZE);
        return -EFAULT;
    }
    if (result >= 0 && text) text->assign(page.bytes, static_cast<size_t>(result));
    return result;
}

ssize_t file_write(const std::string& path, std::string_view text) {
    might_sleep("file write");
    pinned_file pinned(path);
    if (!pinned.found) return -ENOENT;
    const file_record& file = pinned.file;
    if (file.bin) return -EINVAL;
    if (!(file.mode & 0222)) return -EACCES;
    // One byte must remain for the terminating zero: with a 4096-byte page, 4095 bytes pass and
    // 4096 are refused.
    if (text.size() >= PAGE_SIZE) return -EINVAL;
    page_buffer page;
    std::memcpy(page.bytes, text.data(), text.size());
    page.bytes[text.size()] = '\0';
    if (file.param) {
        if (!file.param->ops->set) return -EIO;
        int error = file.param->ops->set(page.bytes, file.param);
        // set reports a status and no length, so success counts as the whole text consumed. store
        // below returns its own count, which is passed on unchanged.
        return error < 0 ? error : static_cast<ssize_t>(text.size());
    }
    if (!file.attr->store) return -EIO;
    return file.attr->store(file.owner->dev, file.attr, page.bytes, text.size());
}

ssize_t bin_file_read(const std::string& path, void* buffer, loff_t offset, size_t count) {
    might_sleep("file read");
    pinned_file pinned(path);
    if (!pinned.found) return -ENOENT;
    const file_record& file = pinned.file;
    if (!file.bin || offset < 0) return -EINVAL;
    if (!(file.mode & 0444)) return -EACCES;
    if (!file.bin->read) return -EIO;
    // One call moves at most one page, like a single read of the real file.
    count = std::min(count, PAGE_SIZE);
    page_buffer page;
    // The file argument is null, so callbacks cannot use it. The owner is set, because binary
    // files are created only for devices.
    ssize_t result = file.bin->read(nullptr, &file.owner->dev->kobj, file.bin, page.bytes, offset, count);
    if (page.overrun() || result > static_cast<ssize_t>(count)) {
        report_violation("read of %s returned or wrote more than the %zu bytes asked", path.c_str(), count);
        return -EFAULT;
    }
    // Nothing is copied on an error or at the end of the data, so the caller's buffer then keeps
    // its contents.
    if (result > 0) std::memcpy(buffer, page.bytes, static_cast<size_t>(result));
    return result;
}

ssize_t bin_file_write(const std::string& path, const void* data, loff_t offset, size_t count) {
    might_sleep("file write");
    pinned_file pinned(path);
    if (!pinned.found) return -ENOENT;
    const file_record& file = pinned.file;
    if (!file.bin || offset < 0) return -EINVAL;
    if (!(file.mode & 0222)) return -EACCES;
    if (!file.bin->write) return -EIO;
    // Callers with more data must loop on the returned count: of 5000 bytes with a 4096-byte page,
    // the first call offers 4096 and the next starts at the offset reached.
    count = std::min(count, PAGE_SIZE);
    page_buffer page;
    std::memcpy(page.bytes, data, count);
    ssize_t result = file.bin->write(nullptr, &file.owner->dev->kobj, file.bin, page.bytes, offset, count);
    if (result > static_cast<ssize_t>(count)) {
        report_violation("write of %s reported more than the %zu bytes given", path.c_str(), count);
        return -EFAULT;
    }
    return result;
}

bool file_exists(const std::string& path) {
    std::lock_guard guard(sysfs_mutex);
    return files.count(path) != 0;
}

int file_mode(const std::string& path) {
    std::lock_guard guard(sysfs_mutex);
    auto it = files.find(path);
    return it == files.end() ? -ENOENT : it->second.mode;
}

// Pins the device instead of holding the mutex, because bin_size is a module callback. It takes
// precedence over the static size.
long bin_file_size(const std::string& path) {
    pinned_file pinned(path);
    if (!pinned.found) return -ENOENT;
    const file_record& file = pinned.file;
    if (!file.bin) return -EINVAL;
    if (file.group && file.group->bin_size)
        return static_cast<long>(file.group->bin_size(&file.owner->dev->kobj, file.bin, file.index));
    return static_cast<long>(file.bin->size);
}

std::vector<std::string> list_directory(const std::string& path) {
    std::lock_guard guard(sysfs_mutex);
    std::string prefix = path.back() == '/' ? path : path + "/";
    std::set<std::string> names;
    // Cuts each key after its first component: below "/sys/class/leds/", the key
    // "/sys/class/leds/led0/power/level" gives "led0", and the set merges repeats. When no slash
    // follows, find gives npos and substr takes the rest.
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        names.insert(it->first.substr(prefix.size(), it->first.find('/', prefix.size()) - prefix.size()));
    // Classes without devices and devices without files have no key in the table, so their names
    // come from the records.
    if (prefix == "/sys/class/") {
        for (auto& [name, record] : classes) names.insert(name);
    } else if (prefix.compare(0, 11, "/sys/class/") == 0) {
        // 11 is the length of "/sys/class/", and the 12th character dropped is the final slash:
        // "/sys/class/leds/" has 16, leaving the 4 of "leds".
        std::string cls = prefix.substr(11, prefix.size() - 12);
        auto found = classes.find(cls);
        if (found != classes.end())
            for (device_record* dev : found->second->devices) names.insert(dev->dev->name);
    }
    return {names.begin(), names.end()};
}

}  // namespace kernel

using namespace kernel;
using namespace kernel::detail;

extern "C" {

device_class* class_create(const char* name) {
    might_sleep("class_create");
    // Injected failures come before any allocation, so there is nothing to undo.
    if (int error = failure_point(fault_point::class_create)) return ERR_PTR_AS<device_class>(error);
    std::lock_guard guard(sysfs_mutex);
    if (classes.count(name)) return ERR_PTR_AS<device_class>(-EEXIST);
    auto* cls = static_cast<device_class*>(kernel_alloc(sizeof(device_class), true));
    auto* record = new class_record{cls, name, {}};
    // Keeps the caller's pointer, so the string must outlive the class.
    cls->name = name;
    cls->kernel_state = record;
    classes[name] = record;
    return cls;
}

void class_destroy(const device_class* cls) {
    // Error pointers are accepted too, so cleanup code can pass on the result of a failed
    // class_create.
    if (IS_ERR_OR_NULL(cls)) return;
    might_sleep("class_destroy");
    auto* record = static_cast<class_record*>(cls->kernel_state);
    std::vector<device_record*> leftovers;
    {
        std::lock_guard guard(sysfs_mutex);
        auto found = classes.find(record->name);
        if (found == classes.end() || found->second != record) {
            report_violation("class_destroy of a class that is not registered");
            return;
        }
        if (!record->devices.empty())
            report_violation("class \"%s\" destroyed with %zu device(s) left", record->name.c_str(),
                             record->devices.size());
        // Newest device first. Each record is saved before detach_device shrinks the list, because
        // it still has to be waited for and freed once the mutex is released.
        while (!record->devices.empty()) {
            leftovers.push_back(record->devices.back());
            detach_device(record->devices.back());
        }
        classes.erase(found);
    }
    for (device_record* dev : leftovers) finish_removal(dev);
    kernel_free(record->cls);
    delete record;
}

device* device_create(const device_class* cls, device* parent, u32 devt, void* driver_data, const char* format, ...) {
    might_sleep("device_create");
    if (IS_ERR_OR_NULL(cls)) return ERR_PTR_AS<device>(-EINVAL);
    if (int error = failure_point(fault_point::device_create)) return ERR_PTR_AS<device>(error);
    auto* owner = static_cast<class_record*>(cls->kernel_state);
    auto* dev = static_cast<device*>(kernel_alloc(sizeof(device), true));
    va_list args;
    va_start(args, format);
    // Longer names are cut to the buffer, and the duplicate check below compares the cut names.
    std::vsnprintf(dev->name, sizeof dev->name, format, args);
    va_end(args);
    dev->kobj.name = dev->name;
    dev->parent = parent;
    dev->owner_class = const_cast<device_class*>(cls);
    dev->devt = devt;
    dev->driver_data = driver_data;
    dev->driver_name = owner->cls->name;

    auto* record = new device_record;
    record->dev = dev;
    record->owner = owner;
    dev->kernel_state = record;
    std::lock_guard guard(sysfs_mutex);
    // Equal names would give equal file paths. The new device is not yet visible to anyone, so it
    // can be freed without waiting.
    for (device_record* other : owner->devices) {
        if (std::strcmp(other->dev->name, dev->name) == 0) {
            delete record;
            kernel_free(dev);
            return ERR_PTR_AS<device>(-EEXIST);
        }
    }
    // Check and insertion share one lock, so two threads cannot both add the same name. The device
    // is completely filled in by now, as visibility callbacks may look at it.
    owner->devices.push_back(record);
    add_device_files(record);
    return dev;
}

void device_unregister(device* dev) {
    if (IS_ERR_OR_NULL(dev)) return;
    remove_device(record_of(dev));
}

void device_destroy(const device_class* cls, u32 devt) {
    if (IS_ERR_OR_NULL(cls)) return;
    auto* owner = static_cast<class_record*>(cls->kernel_state);
    device_record* victim = nullptr;
    {
        std::lock_guard guard(sysfs_mutex);
        for (device_record* record : owner->devices) {
            // If several devices share a number, the one created first is taken; without a match
            // nothing happens.
            if (record->dev->devt == devt) {
                victim = record;
                break;
            }
        }
    }
    // Called after the lock is released, since remove_device takes the same mutex.
    if (victim) remove_device(victim);
}

}  // extern "C"
