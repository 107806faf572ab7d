// Basic types of the kernel's module interface, shared by modules (built
// freestanding) and by the host-side stand-in that provides the services.
#pragma once

#include <stdarg.h>
#include <stdbool.h>

#include "boot/core/types.h"

// Names that the module build and the host C library both define (sprintf,
// memcpy, inb, ...) are declared for modules only; the stand-in provides them
// under its own names and exports them under these.
#if BOOT_HOSTED
#define MODULE_SIDE_ONLY 0
#else
#define MODULE_SIDE_ONLY 1
#endif

using ssize_t = long;
using loff_t = long;
using umode_t = unsigned short;
using gfp_t = unsigned int;
using be16 = u16;
using netdev_features_t = u64;

// Memory obtained from the kernel may sleep unless the flags say otherwise.
constexpr gfp_t GFP_FLAG_HIGH = 0x20;
constexpr gfp_t GFP_FLAG_IO = 0x40;
constexpr gfp_t GFP_FLAG_FS = 0x80;
constexpr gfp_t GFP_FLAG_ZERO = 0x100;
constexpr gfp_t GFP_FLAG_DIRECT_RECLAIM = 0x400;  // the allocation may sleep
constexpr gfp_t GFP_FLAG_KSWAPD_RECLAIM = 0x800;
constexpr gfp_t GFP_FLAG_NOWARN = 0x2000;
constexpr gfp_t GFP_KERNEL = GFP_FLAG_DIRECT_RECLAIM | GFP_FLAG_KSWAPD_RECLAIM | GFP_FLAG_IO | GFP_FLAG_FS;
constexpr gfp_t GFP_ATOMIC = GFP_FLAG_HIGH | GFP_FLAG_KSWAPD_RECLAIM;
constexpr gfp_t GFP_NOWAIT = GFP_FLAG_KSWAPD_RECLAIM;

constexpr bool gfp_may_sleep(gfp_t flags) { return (flags & GFP_FLAG_DIRECT_RECLAIM) != 0; }

#define container_of(pointer, type, member) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(pointer) - offsetof(type, member)))

template <typename T, size_t N>
constexpr size_t ARRAY_SIZE(const T (&)[N]) { return N; }
