// Graphics output selection: the "video=efifb:" request and the choice of a
// firmware graphics output whose framebuffer the screen_block describes.
#pragma once

#include "boot/core/boot_record.h"
#include "boot/uefi/efi.h"
#include "boot/uefi/efi_graphics_output.h"

// What "video=efifb:..." asks for.
struct gop_request_record {
    u32 kind;          // GOP_REQUEST_*
    u32 width;         // mode number (kind 1) or width in pixels (kind 2)
    u32 height;        // kind 2
    s32 pixel_format;  // kind 2: 0 "rgb", 1 "bgr", -1 any
    u8 depth;          // kind 2: bits per pixel, 0 any
    // The mode number, width or height given needs more than 32 bits: no
    // mode can be it, so the request is never met.
    u8 too_large;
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

// ---- the pieces of the choice ----

// The test scan_modes applies to each mode.
using mode_predicate = bool (*)(const efi_graphics_mode_information* info, u32 mode, u64 context);

// The first mode (0 to MaxMode - 1) whose predicate is true, else the
// context's low 32 bits. Modes whose QueryMode fails are passed over.
u32 scan_modes(u64 graphics_output, mode_predicate predicate, u64 context);

// The state of "auto": the largest usable mode so far.
struct largest_mode_pick {
    u32 mode;
    u32 area;
    u8 depth;
};

// True when the mode matches gop_request.
bool match_resolution(const efi_graphics_mode_information* info, u32 mode, u64 context);
// Always false; replaces the pick at the largest_mode_pick the context
// points to by a larger (or equally large and deeper) usable mode.
bool prefer_largest(const efi_graphics_mode_information* info, u32 mode, u64 context);
// Always false; prints the mode's line of the list, '*' at the mode the
// context names.
bool print_mode_line(const efi_graphics_mode_information* info, u32 mode, u64 context);

// Bits per pixel: 32, or for bit-mask modes the span of the union of the
// four masks.
u8 mode_pixel_depth(s32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved);
// Lowest set bit and width (highest - lowest + 1) of a mask; both 0 for 0.
void mask_span(u32 mask, u8* lowest, u8* width);

// A key from ConIn or the timeout (microseconds), whichever comes first:
// EFI_SUCCESS with the key, EFI_TIMEOUT, EFI_UNSUPPORTED without ConIn, or
// the status of a failed event service or ReadKeyStroke.
efi_status wait_key_or_timeout(u64 timeout_us, efi_input_key* key);
