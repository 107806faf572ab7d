// The setup program's display step. For now the setup keeps the mode the
// loader left and records the screen's parameters in the boot record.
#pragma once

// Settles the display the kernel proper starts with and records it in the
// record's screen_block.
void video_mode_setup();
// Text-mode fields of the screen_block: mode, page, font, geometry, cursor.
void store_screen_params();
// Cursor position and visibility into the screen_block.
void store_cursor();
