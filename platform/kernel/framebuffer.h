// Drawing into the linear framebuffer a boot record's screen block
// describes: four bars (red, green, blue, white) across the top, each
// SCREEN_BAR_LINES lines tall, in the described channel layout, so that a
// screen dump shows whether the description was right.
#pragma once

#include "boot/core/boot_record.h"

namespace standin {

constexpr u32 SCREEN_BAR_LINES = 32;

// The pixel value of an 8-bit-per-channel colour in the block's layout.
u32 framebuffer_pixel(const screen_block& screen, u8 red, u8 green, u8 blue);

// False, drawing nothing, when the block does not describe a drawable
// framebuffer (depth other than 16, 24 or 32, lines shorter than the width,
// fewer lines than the bars need).
bool draw_screen_bars(const screen_block& screen, u8* framebuffer);

}  // namespace standin
