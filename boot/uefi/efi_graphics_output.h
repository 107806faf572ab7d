// EFI_GRAPHICS_OUTPUT_PROTOCOL and its mode records (UEFI specification),
// with the 64-bit and 32-bit layouts asserted side by side, and the console
// input pieces the mode list waits on.
#pragma once

#include "boot/uefi/efi.h"
#include "boot/uefi/efi_layout_check.h"
#include "boot/uefi/efi_tables.h"

// Installed by the firmware's console splitter on the handle of the output
// that is the console's output device.
constexpr efi_guid EFI_CONSOLE_OUT_DEVICE_GUID = make_guid("d3b36f2c-d551-11d4-9a46-0090273fc14d");

// EFI_GRAPHICS_PIXEL_FORMAT, read as a signed 32-bit number.
constexpr s32 PixelRedGreenBlueReserved8BitPerColor = 0;
constexpr s32 PixelBlueGreenRedReserved8BitPerColor = 1;
constexpr s32 PixelBitMask = 2;
constexpr s32 PixelBltOnly = 3;

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: the same 36 bytes on both widths.
struct efi_graphics_mode_information {
    u32 version;
    u32 horizontal_resolution;
    u32 vertical_resolution;
    s32 pixel_format;
    u32 red_mask;
    u32 green_mask;
    u32 blue_mask;
    u32 reserved_mask;
    u32 pixels_per_scan_line;
};
static_assert(sizeof(efi_graphics_mode_information) == 36);
static_assert(offsetof(efi_graphics_mode_information, horizontal_resolution) == 4);
static_assert(offsetof(efi_graphics_mode_information, vertical_resolution) == 8);
static_assert(offsetof(efi_graphics_mode_information, pixel_format) == 12);
static_assert(offsetof(efi_graphics_mode_information, red_mask) == 16);
static_assert(offsetof(efi_graphics_mode_information, green_mask) == 20);
static_assert(offsetof(efi_graphics_mode_information, blue_mask) == 24);
static_assert(offsetof(efi_graphics_mode_information, reserved_mask) == 28);
static_assert(offsetof(efi_graphics_mode_information, pixels_per_scan_line) == 32);

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE.
template <typename W>
struct efi_graphics_output_mode_layout {
    using word = typename W::word;
    u32 max_mode;
    u32 mode;
    word info;  // EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*
    word size_of_info;
    u64 frame_buffer_base;
    word frame_buffer_size;
};
EFI_LAYOUT_OFFSETS(efi_graphics_output_mode_layout, mode, 4, 4);
EFI_LAYOUT_OFFSETS(efi_graphics_output_mode_layout, info, 8, 8);
EFI_LAYOUT_OFFSETS(efi_graphics_output_mode_layout, size_of_info, 16, 12);
EFI_LAYOUT_OFFSETS(efi_graphics_output_mode_layout, frame_buffer_base, 24, 16);
EFI_LAYOUT_OFFSETS(efi_graphics_output_mode_layout, frame_buffer_size, 32, 24);

// EFI_GRAPHICS_OUTPUT_PROTOCOL.
template <typename W>
struct efi_graphics_output_layout {
    using word = typename W::word;
    word query_mode;  // (This, u32 mode, UINTN* size, info**)
    word set_mode;    // (This, u32 mode)
    word blt;
    word mode;        // EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE*
};
EFI_LAYOUT_OFFSETS(efi_graphics_output_layout, set_mode, 0x08, 0x04);
EFI_LAYOUT_OFFSETS(efi_graphics_output_layout, mode, 0x18, 0x0c);

// EFI_INPUT_KEY.
struct efi_input_key {
    u16 scan_code;
    u16 unicode_char;
};
static_assert(sizeof(efi_input_key) == 4);

// CreateEvent types and SetTimer delays.
constexpr u32 EVT_TIMER = 0x80000000;
constexpr u32 TimerRelative = 2;

