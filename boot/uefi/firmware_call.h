// The one way the UEFI stub reaches the firmware.
//
// The stub is 64-bit code. On 64-bit firmware it calls a service directly
// under the UEFI x64 convention: the first four arguments in RCX, RDX, R8
// and R9, the rest on the stack above 32 bytes of shadow space that the
// caller reserves for the callee. On 32-bit firmware
// (mixed mode) every service is reached through call_fw32, which drops to
// 32-bit protected mode for the length of one call. `fw_native64` says which;
// callers never test it themselves: they name a member of a layout of
// efi_tables.h with a selector that works on both widths, and fw_call picks
// the table form, the calling convention and the argument and status
// conversions.
//
//   fw_call<efi_boot_services_layout>(boot_services, [](auto& t) { return t.stall; }, 10);
//
// Arguments are handed over as firmware words: pointers and integers become
// one argument slot (its low 32 bits on 32-bit firmware, where every pointer
// handed over lies below 4 GiB); an `fw_u64` is a parameter that is 64 bits
// wide on every firmware (EFI_PHYSICAL_ADDRESS, UINT64) and takes two slots
// there, low half first.
#pragma once

#include "boot/core/types.h"
#include "boot/uefi/efi.h"
#include "boot/uefi/efi_tables.h"

// 1 on 64-bit firmware (the image's value); the 32-bit entries set it to 0
// before the first firmware call.
extern "C" u8 fw_native64;

// Far pointer through which 64-bit code enters the 32-bit call landing:
// offset then selector. The image holds the landing's distance from the gate;
// the 32-bit entries make it absolute.
struct [[gnu::packed]] fw32_far_pointer {
    u32 offset;
    u16 selector;
};
static_assert(sizeof(fw32_far_pointer) == 6);
extern "C" fw32_far_pointer fw32_gate;

// The firmware's EFI_SYSTEM_TABLE, stored first thing by efi_stub_entry.
extern u64 fw_systab;

// Calls the 32-bit firmware function at `function` with the low halves of
// a1..a8 as its eight 32-bit argument slots; returns its 32-bit result.
extern "C" u32 call_fw32(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8);

#if BOOT_HOSTED
// Host builds: the whole argument word each slot of the 32-bit call under
// way was cut from. In mixed mode everything the stub hands over lies below
// 4 GiB; in a host test its stack and data lie above, and a fake 32-bit
// firmware finds the memory a pointer slot names through these.
inline u64 fw32_host_argument_words[8] = {};
#endif

// A 32-bit status keeps its low 31 bits; bit 31 moves to bit 63, so that
// 0x80000005 reads as EFI_BUFFER_TOO_SMALL.
constexpr efi_status widen_status32(u32 status)
{
    return (u64(status) & 0x7fffffff) | (u64(status >> 31) << 63);
}

// A 64-bit status handed to a 32-bit service: the two halves ORed, so that
// bit 63 lands in bit 31.
constexpr u32 narrow_status64(efi_status status)
{
    return u32(status) | u32(status >> 32);
}

// A parameter that is 64 bits wide on both firmware widths.
struct fw_u64 {
    u64 value;
};

namespace fw_detail {

constexpr u32 FW32_SLOTS = 8;

inline u64 word_of(u64 value) { return value; }
inline u64 word_of(u32 value) { return value; }
inline u64 word_of(u16 value) { return value; }
inline u64 word_of(u8 value) { return value; }
inline u64 word_of(bool value) { return value ? 1 : 0; }
inline u64 word_of(int value) { return u64(s64(value)); }
inline u64 word_of(decltype(nullptr)) { return 0; }
template <typename T>
inline u64 word_of(T* pointer) { return reinterpret_cast<uintptr_t>(pointer); }
inline u64 word_of(fw_u64 value) { return value.value; }

struct fw32_slot_list {
    u64 slot[FW32_SLOTS] = {};
#if BOOT_HOSTED
    u64 whole[FW32_SLOTS] = {};
#endif
    u32 count = 0;

    void add(fw_u64 value)
    {
        add_word(value.value & 0xffffffff);
        add_word(value.value >> 32);
    }
    template <typename T>
    void add(T value)
    {
        add_word(word_of(value) & 0xffffffff);
#if BOOT_HOSTED
        if (count <= FW32_SLOTS) {
            whole[count - 1] = word_of(value);
        }
#endif
    }
    void add_word(u64 value)
    {
        if (count < FW32_SLOTS) {
            slot[count] = value;
#if BOOT_HOSTED
            whole[count] = value;
#endif
        }
        ++count;
    }
};

template <typename... A>
constexpr u32 fw32_slot_count()
{
    return (0u + ... + (__is_same(A, fw_u64) ? 2u : 1u));
}

// Firmware entries take their parameters as words of the calling
// convention; the C types behind an entry are the firmware's own, so the
// sanitizer's check of the callee's declared type does not apply here.
#if defined(__clang__)
#define FW_NATIVE_CALL_ATTRIBUTES __attribute__((no_sanitize("function")))
#else
#define FW_NATIVE_CALL_ATTRIBUTES
#endif

template <typename... A>
FW_NATIVE_CALL_ATTRIBUTES u64 call_native(u64 function, A... args)
{
    using entry = u64 (__attribute__((ms_abi)) *)(decltype(word_of(args))...);
    return reinterpret_cast<entry>(function)(word_of(args)...);
}

template <typename... A>
u32 call_32(u64 function, A... args)
{
    static_assert(fw32_slot_count<A...>() <= FW32_SLOTS, "a 32-bit firmware call takes at most eight slots");
    fw32_slot_list list;
    (list.add(args), ...);
#if BOOT_HOSTED
    for (u32 i = 0; i < FW32_SLOTS; ++i) {
        fw32_host_argument_words[i] = list.whole[i];
    }
#endif
    return call_fw32(function, list.slot[0], list.slot[1], list.slot[2], list.slot[3], list.slot[4],
                     list.slot[5], list.slot[6], list.slot[7]);
}

}  // namespace fw_detail

// A member of the firmware structure at `address`, read through its layout
// for the running firmware's width and widened to 64 bits.
template <template <typename> class Layout, typename Select>
u64 fw_member(u64 address, Select select)
{
    if (fw_native64) {
        return u64(select(*reinterpret_cast<const Layout<efi_width64>*>(address)));
    }
    return u64(select(*reinterpret_cast<const Layout<efi_width32>*>(address)));
}

// Calls the function member of the structure at `address` and returns its
// status, widened on 32-bit firmware.
template <template <typename> class Layout, typename Select, typename... A>
efi_status fw_call(u64 address, Select select, A... args)
{
    u64 function = fw_member<Layout>(address, select);
    if (fw_native64) {
        return fw_detail::call_native(function, args...);
    }
    return widen_status32(fw_detail::call_32(function, args...));
}

// As fw_call for a function whose result is a pointer or a number rather
// than a status: on 32-bit firmware the result is zero-extended.
template <template <typename> class Layout, typename Select, typename... A>
u64 fw_call_value(u64 address, Select select, A... args)
{
    u64 function = fw_member<Layout>(address, select);
    if (fw_native64) {
        return fw_detail::call_native(function, args...);
    }
    return fw_detail::call_32(function, args...);
}

// Size in bytes of a firmware word (pointer, handle, UINTN) on the running
// firmware.
inline u32 fw_word_size() { return fw_native64 ? 8 : 4; }
