// Graphics output selection: the "video=efifb:" request and the choice of a
// firmware graphics output whose framebuffer the screen_block describes.
#pragma once

#include "boot/core/boot_record.h"
#include "boot/uefi/efi.h"

// What "video=efifb:..." asks for.
struct gop_request_record {
    u32 kind;          // GOP_REQUEST_*
    u32 width;         // mode number (kind 1) or width in pixels (kind 2)
    u32 height;        // kind 2
    s32 pixel_format;  // kind 2: 0 "rgb", 1 "bgr", -1 any
    u8 depth;          // kind 2: bits per pixel, 0 any
};

constexpr u32 GOP_REQUEST_NONE = 0;
constexpr u32 GOP_REQUEST_MODE = 1;
constexpr u32 GOP_REQUEST_RESOLUTION = 2;
constexpr u32 GOP_REQUEST_AUTO = 3;
constexpr u32 GOP_REQUEST_LIST = 4;

extern gop_request_record gop_request;

// Fills gop_request from the comma-separated list after "efifb:".
void parse_efifb_options(const char* list);

// Picks an output, switches mode as requested and describes the framebuffer
// in screen (which the caller has zeroed). EFI_SUCCESS once a framebuffer
// was described, EFI_NOT_FOUND without a usable output.
efi_status select_graphics_output(screen_block* screen);
