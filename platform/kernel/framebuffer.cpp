/*
 * Packs 8-bit colours into pixel values by the screen block's channel widths and shifts, and
 * paints the bars with them byte by byte. The geometry is checked before the first write, so a
 * refused block leaves the framebuffer untouched.
 */
#include "platform/kernel/framebuffer.h"

namespace standin {

namespace {

// Scales to the channel's width by dropping or adding low bits: 0xff with 5 bits at shift 11 gives
// 0x1f << 11 = 0xf800. A channel of 0 bits adds nothing.
u32 channel(u8 value, u8 bits, u8 shift)
{
    if (bits == 0 || shift >= 32) return 0;
    u32 scaled = bits >= 8 ? u32(value) << (bits - 8) : u32(value) >> (8 - bits);
    return scaled << shift;
}

constexpr u8 BAR_COLOURS[4][3] = {{0xff, 0, 0}, {0, 0xff, 0}, {0, 0, 0xff}, {0xff, 0xff, 0xff}};

}  // namespace

u32 framebuffer_pixel(const screen_block& screen, u8 red, u8 green, u8 blue)
{
    return channel(red, screen.red_bits, screen.red_shift) | channel(green, screen.green_bits, screen.green_shift) |
           channel(blue, screen.blue_bits, screen.blue_shift);
}

bool draw_screen_bars(const screen_block& screen, u8* framebuffer)
{
    const u32 depth = screen.fb_depth;
    const u32 pixel_bytes = depth / 8;
    if ((depth != 16 && depth != 24 && depth != 32) || u32(screen.fb_line_bytes) < u32(screen.fb_width) * pixel_bytes ||
        screen.fb_height < 4 * SCREEN_BAR_LINES) {
        return false;
    }
    for (u32 bar = 0; bar < 4; ++bar) {
        const u32 pixel = framebuffer_pixel(screen, BAR_COLOURS[bar][0], BAR_COLOURS[bar][1], BAR_COLOURS[bar][2]);
        for (u32 line = bar * SCREEN_BAR_LINES; line < (bar + 1) * SCREEN_BAR_LINES; ++line) {
            // Rows are stepped by fb_line_bytes, which may exceed the visible width; the padding
            // is left alone.
            volatile u8* row = framebuffer + u64(line) * screen.fb_line_bytes;
            for (u32 x = 0; x < screen.fb_width; ++x) {
                for (u32 b = 0; b < pixel_bytes; ++b) {
                    row[x * pixel_bytes + b] = u8(pixel >> (8 * b));
                }
            }
        }
    }
    return true;
}

}  // namespace standin
