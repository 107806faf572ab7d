// The kernel log (captured for tests), device prefixes, dynamic debug, and
// the text routines modules call.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/module_services/internal.h"

namespace kernel::detail {
namespace {

// Keeps the kernel log in memory, builds device prefixes, switches debug call sites and supplies
// the formatting and memory routines that modules call. Log calls format their text first and then
// meet in append, which stores an entry under log_mutex and echoes it to stderr if KERNEL_LOG_ECHO
// was set at start-up. Debug sites live in a separate table under ddebug_mutex, keyed by module
// name. That table points into descriptors owned by the caller, so a module's sites must be
// unregistered before its memory goes away.
std::mutex log_mutex;
std::vector<log_entry> entries;
const bool echo_log = std::getenv("KERNEL_LOG_ECHO") != nullptr;

struct ddebug_range {
    _ddebug* first;
    size_t count;
};
std::mutex ddebug_mutex;
// A multimap, because one module name may register several ranges; unregistering the name drops
// them all.
std::multimap<std::string, ddebug_range> ddebug_sites;

// "\001" followed by a level digit or 'c' (continuation of the last line).
int split_level(const char*& format, bool& continuation) {
    // Moves the caller's format pointer past the two marker bytes, so they never reach the
    // formatter. For "\0013text" it returns 3 and leaves "text"; without a marker, or with one it
    // does not know, the level is LOGLEVEL_WARNING.
    continuation = false;
    if (format[0] == '\001' && format[1] != '\0') {
        char marker = format[1];
        format += 2;
        if (marker >= '0' && marker <= '7') return marker - '0';
        if (marker == 'c') continuation = true;
    }
    return LOGLEVEL_WARNING;
}

// Formats in two passes: the first only measures, the second writes into a string of that length.
// The first pass runs on a copy because a va_list cannot be read twice.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return "(bad format)";
    std::string text(static_cast<size_t>(length), '\0');
    // The extra byte lets vsnprintf write its terminator over the one the string already has; with
    // size() alone the last character would be cut.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void append(int level, const std::string& prefix, const std::string& text, bool continuation) {
    std::lock_guard guard(log_mutex);
    // A continuation keeps the level and prefix of the entry it extends, and its own level shows
    // only in the echo. With an empty log there is nothing to extend, so it becomes an entry of
    // its own.
    if (continuation && !entries.empty()) {
        entries.back().text += text;
    } else {
        entries.push_back({level, prefix, text});
    }
    if (echo_log) std::fprintf(stderr, "<%d>%s%s", level, prefix.c_str(), text.c_str());
}

}  // namespace

void log_line(int level, const std::string& prefix, const char* format, va_list args) {
    append(level, prefix, vformat(format, args), false);
}

void log_text(int level, const std::string& prefix, const std::string& text) { append(level, prefix, text, false); }

std::string device_prefix(const device* dev) {
    if (!dev) return "(NULL device *): ";
    std::string driver = dev->driver_name ? dev->driver_name : "";
    // The driver name and its space are left out when there is no driver, so driver "drv" and
    // device "dev0" give "drv dev0: " but without a driver just "dev0: ".
    return (driver.empty() ? "" : driver + " ") + dev->name + ": ";
}

std::string netdev_prefix(const net_device* dev) {
    if (!dev) return "(NULL net_device): ";
    // A name that is empty or still holds a "%d" pattern has not been assigned yet, so a fixed
    // text stands in for it.
    std::string name = std::strchr(dev->name, '%') || dev->name[0] == '\0' ? "(unnamed net_device)" : dev->name;
    std::string state = dev->reg_state == 0 ? " (uninitialized)" : "";
    // The parent's prefix ends in ": ", and those two characters are cut so that the interface
    // name can follow. Parent prefix "drv dev0: " and interface "eth0" give "drv dev0 eth0: ".
    if (dev->dev.parent) return device_prefix(dev->dev.parent).substr(0, device_prefix(dev->dev.parent).size() - 2) +
                               " " + name + state + ": ";
    return name + state + ": ";
}

void register_ddebug_sites(const std::string& module_name, _ddebug* first, size_t count) {
    std::lock_guard guard(ddebug_mutex);
    ddebug_sites.insert({module_name, {first, count}});
}

void unregister_ddebug_sites(const std::string& module_name) {
    std::lock_guard guard(ddebug_mutex);
    ddebug_sites.erase(module_name);
}

void reset_log() {
    {
        std::lock_guard guard(log_mutex);
        entries.clear();
    }
    std::lock_guard guard(ddebug_mutex);
    ddebug_sites.clear();
}

}  // namespace kernel::detail

namespace kernel {

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<log_entry> log_entries() {
    std::lock_guard guard(detail::log_mutex);
    return detail::entries;
}

void clear_log() {
    std::lock_guard guard(detail::log_mutex);
    detail::entries.clear();
}

// A negative level matches entries of every level, and an empty fragment matches every text. The
// prefix is not searched.
std::vector<log_entry> find_log(std::string_view fragment, int level) {
    std::lock_guard guard(detail::log_mutex);
    std::vector<log_entry> found;
    for (const log_entry& entry : detail::entries)
        if ((level < 0 || entry.level == level) && entry.text.find(fragment) != std::string::npos)
            found.push_back(entry);
    return found;
}

// An empty fragment places no condition, while a site without a file name or format fails a
// non-empty one. The result counts the sites that matched, including those whose flag already had
// the wanted value.
int set_dynamic_debug(const std::string& module_name, const std::string& file_fragment,
                      const std::string& format_fragment, bool enable) {
    std::lock_guard guard(detail::ddebug_mutex);
    int changed = 0;
    auto [begin, end] = detail::ddebug_sites.equal_range(module_name);
    for (auto it = begin; it != end; ++it) {
        for (size_t i = 0; i < it->second.count; ++i) {
            _ddebug& site = it->second.first[i];
            if (!file_fragment.empty() && (!site.filename || !std::strstr(site.filename, file_fragment.c_str())))
                continue;
            if (!format_fragment.empty() && (!site.format || !std::strstr(site.format, format_fragment.c_str())))
                continue;
            u32 flags = enable ? (site.flags | DDEBUG_FLAG_PRINT) : (site.flags & ~DDEBUG_FLAG_PRINT);
            // The mutex keeps two switches from losing each other's change; the atomic store
            // serves code that reads the flags without the mutex.
            __atomic_store_n(&site.flags, flags, __ATOMIC_RELAXED);
            ++changed;
        }
    }
    return changed;
}

}  // namespace kernel

using namespace kernel::detail;

namespace kernel::detail {

// Exported under the C library's names (see exports.cpp).
int module_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsprintf(buffer, format, args);
    va_end(args);
    return length;
}

// Returns the length the full text would need, so a result of size or more means the output was
// cut.
int module_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

int module_sscanf(const char* text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int fields = std::vsscanf(text, format, args);
    va_end(args);
    // vsscanf returns a negative value when the input ends before the first conversion; callers
    // here get 0 fields instead.
    return fields < 0 ? 0 : fields;
}

void* module_memcpy(void* dest, const void* src, size_t count) { return std::memcpy(dest, src, count); }
void* module_memmove(void* dest, const void* src, size_t count) { return std::memmove(dest, src, count); }
void* module_memset(void* dest, int value, size_t count) { return std::memset(dest, value, count); }
int module_memcmp(const void* a, const void* b, size_t count) { return std::memcmp(a, b, count); }
size_t module_strlen(const char* text) { return std::strlen(text); }

}  // namespace kernel::detail

extern "C" {

int _printk(const char* format, ...) {
    bool continuation;
    int level = split_level(format, continuation);
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    append(level, "", text, continuation);
    // The count covers the formatted text only, not the level marker that split_level removed.
    return static_cast<int>(text.size());
}

// Each logger needs its own variadic body because a va_list must be started and ended in the
// function that received the arguments.
#define DEVICE_LOGGER(function, object_type, level, prefix_of)  \
    void function(const object_type* dev, const char* format, ...) { \
        va_list args;                                           \
        va_start(args, format);                                 \
        log_line(level, prefix_of(dev), format, args);          \
        va_end(args);                                           \
    }

DEVICE_LOGGER(_dev_err, device, LOGLEVEL_ERR, device_prefix)
DEVICE_LOGGER(_dev_info, device, LOGLEVEL_INFO, device_prefix)
DEVICE_LOGGER(netdev_err, net_device, LOGLEVEL_ERR, netdev_prefix)
DEVICE_LOGGER(netdev_warn, net_device, LOGLEVEL_WARNING, netdev_prefix)
DEVICE_LOGGER(netdev_notice, net_device, LOGLEVEL_NOTICE, netdev_prefix)
#undef DEVICE_LOGGER

void __dynamic_netdev_dbg(_ddebug*, const net_device* dev, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The descriptor is not consulted here, so a disabled site is silent only if its caller tests
    // the flag first.
    log_line(LOGLEVEL_DEBUG, netdev_prefix(dev), format, args);
    va_end(args);
}

// Copies at most count - 1 characters and always terminates a non-empty buffer. With count 4,
// "eth" returns 3, while "eth0" leaves "eth" in dest and returns -E2BIG. A count of 0 writes
// nothing, as there is no room even for the terminator.
ssize_t sized_strscpy(char* dest, const char* src, size_t count) {
    if (count == 0) return -E2BIG;
    size_t length = 0;
    while (length + 1 < count && src[length] != '\0') {
        dest[length] = src[length];
        ++length;
    }
    dest[length] = '\0';
    return src[length] == '\0' ? static_cast<ssize_t>(length) : -E2BIG;
}

}  // extern "C"
