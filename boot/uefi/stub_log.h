// The UEFI stub's text output: the levelled log and the firmware console
// writers under it.
//
// A message may start with a level marker, the byte 0x01 and a digit '0'-'7'
// (lower is more severe): "\0013" errors, "\0014" warnings, "\0016"
// information. It is printed only below stub_loglevel, with "EFI stub: " in
// front. "\001c" marks a continuation (no prefix, no level); anything else
// is printed as it stands.
#pragma once

#include "boot/core/types.h"

// The log threshold: 5 at start, 4 with "quiet", 10 with "efi=debug".
extern s32 stub_loglevel;

constexpr u32 STUB_LOG_BUFFER_SIZE = 256;
// A console chunk holds at most 127 units and a terminating zero unit; it is
// handed over once more than 125 units are pending.
constexpr u32 CON_OUT_CHUNK_UNITS = 132;
constexpr u32 CON_OUT_FLUSH_AFTER = 125;

// 0 when suppressed, -1 when the message was cut at 255 bytes (and marked
// "[Message truncated]"), else the formatted length.
int stub_log(const char* format, ...);

// UTF-8 to the firmware console as UTF-16, CR before every LF; bytes that
// are not valid UTF-8 are shown as the Latin-1 characters of their values.
void con_out_utf8(const char* text);
// OutputString of the system table's ConOut; its status is ignored.
void con_out_utf16(const u16* text);
