// The version key the stand-in kernel accepts: its release word and a
// configuration word that changes with the layouts modules compile against,
// so a module built for other headers is refused instead of misreading them.
#pragma once

#include "platform/module_api/module.h"
#include "platform/module_api/netdevice.h"
#include "platform/module_api/skbuff.h"
#include "platform/module_api/device.h"
#include "platform/module_api/locks.h"

constexpr u32 MODULE_VERSION_MAGIC = 0x4b4d5631;      // "1VMK"
constexpr u32 KERNEL_RELEASE_WORD = 0x00060c00;       // release 6.12.0

constexpr u32 mix_configuration(u32 hash, u32 value) {
    return (hash ^ value) * 16777619u;
}

constexpr u32 KERNEL_CONFIGURATION_WORD =
    mix_configuration(mix_configuration(mix_configuration(mix_configuration(mix_configuration(
    mix_configuration(mix_configuration(2166136261u, NR_CPUS), sizeof(net_device)),
    sizeof(sk_buff)), sizeof(device)), sizeof(mutex)), sizeof(spinlock_t)), sizeof(kernel_param));
