// Fixed-width types shared by the boot stub, the setup program, host tools
// and host tests. Freestanding code has no C library, so only the compiler's
// own freestanding headers are used here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef BOOT_HOSTED
#define BOOT_HOSTED 0
#endif

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

// In the stub the C-library-named routines (memcpy, strlen, ...) must carry
// their plain symbol names, because the compiler emits calls to some of them
// for structure copies. In host builds the same routines live beside the
// host C library, so they keep their C++ names in namespace boot instead.
#if BOOT_HOSTED
#define BOOT_C_SYMBOL(name)
#else
#define BOOT_C_SYMBOL(name) __asm__(#name)
#endif

// Globals that are written before the image copies itself to its final place
// must travel with the copy, so they live in initialised data even when their
// value is zero (the zero-fill area is cleared only after the copy).
#if BOOT_HOSTED
#define BOOT_PRESERVED
#else
#define BOOT_PRESERVED __attribute__((section(".data.preserved")))
#endif
