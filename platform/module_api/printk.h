// Text: formatting, bounded copies and the kernel log.
//
// A kernel-log format starts with a level marker: the byte 0x01 and a digit
// (KERN_ERR = "\0013"). Device loggers prefix the message with the device.
#pragma once

#include "platform/module_api/types.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

constexpr int LOGLEVEL_ERR = 3;
constexpr int LOGLEVEL_WARNING = 4;
constexpr int LOGLEVEL_NOTICE = 5;
constexpr int LOGLEVEL_INFO = 6;
constexpr int LOGLEVEL_DEBUG = 7;

extern "C" {

struct device;
struct net_device;

// One dynamic-debug call site: off until switched on through the kernel.
struct _ddebug {
    const char* modname;
    const char* function;
    const char* filename;
    const char* format;
    u32 lineno;
    u32 flags;          // DDEBUG_FLAG_PRINT: the site prints
};
static_assert(sizeof(_ddebug) == 40);
constexpr u32 DDEBUG_FLAG_PRINT = 1;

int _printk(const char* format, ...) __attribute__((format(printf, 1, 2)));
void _dev_err(const device* dev, const char* format, ...) __attribute__((format(printf, 2, 3)));
void _dev_info(const device* dev, const char* format, ...) __attribute__((format(printf, 2, 3)));
void netdev_err(const net_device* dev, const char* format, ...) __attribute__((format(printf, 2, 3)));
void netdev_warn(const net_device* dev, const char* format, ...) __attribute__((format(printf, 2, 3)));
void netdev_notice(const net_device* dev, const char* format, ...) __attribute__((format(printf, 2, 3)));
void __dynamic_netdev_dbg(_ddebug* site, const net_device* dev, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Copies at most count - 1 characters and always terminates (count > 0).
// Returns the length copied, or -E2BIG when src did not fit.
ssize_t sized_strscpy(char* dest, const char* src, size_t count);

#if MODULE_SIDE_ONLY
int sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int sscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));
// The compiler emits calls to these for structure copies and clears.
void* memcpy(void* dest, const void* src, size_t count);
void* memmove(void* dest, const void* src, size_t count);
void* memset(void* dest, int value, size_t count);
int memcmp(const void* a, const void* b, size_t count);
size_t strlen(const char* text);
#endif

}  // extern "C"

#define pr_err(format, ...) _printk(KERN_ERR format, ##__VA_ARGS__)
#define pr_warn(format, ...) _printk(KERN_WARNING format, ##__VA_ARGS__)
#define pr_notice(format, ...) _printk(KERN_NOTICE format, ##__VA_ARGS__)
#define pr_info(format, ...) _printk(KERN_INFO format, ##__VA_ARGS__)
#define printk(format, ...) _printk(format, ##__VA_ARGS__)

#define dev_err(dev, format, ...) _dev_err(dev, format, ##__VA_ARGS__)
#define dev_info(dev, format, ...) _dev_info(dev, format, ##__VA_ARGS__)

#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "unknown"
#endif
#ifndef KBUILD_MODFILE
#define KBUILD_MODFILE __FILE__
#endif

// netdev_dbg: prints only when its call site was switched on.
#define netdev_dbg(dev, format, ...)                                                       \
    do {                                                                                   \
        [[gnu::used, gnu::section("__dyndbg"), gnu::aligned(8)]] static _ddebug ddebug_site_ = \
            {KBUILD_MODNAME, __func__, KBUILD_MODFILE, format, __LINE__, 0};               \
        if (__atomic_load_n(&ddebug_site_.flags, __ATOMIC_RELAXED) & DDEBUG_FLAG_PRINT)    \
            __dynamic_netdev_dbg(&ddebug_site_, dev, format, ##__VA_ARGS__);               \
    } while (0)

// strscpy(dest, src): bounded by the size of the array dest.
template <size_t N>
inline ssize_t strscpy(char (&dest)[N], const char* src) { return sized_strscpy(dest, src, N); }
