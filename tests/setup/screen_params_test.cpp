// The screen's parameters as the setup records them when the loader asks to
// keep the current video mode.
#include "boot/setup/far_memory.h"
#include "boot/setup/video.h"
#include "tests/setup/setup_fixture.h"

namespace {

using setup_test::SetupMachine;

using ScreenParams = SetupMachine;

TEST_F(ScreenParams, ModePageFontGeometryAndCursor) {
    struct Case {
        u8 mode;     // AL of function 0x0f, bit 7 set when the BIOS kept the screen
        u8 ch, cl;   // cursor shape
        bool no_cursor;
    };
    const Case cases[] = {
        {0x03, 0x06, 0x07, false},
        {0x83, 0x06, 0x07, false},
        {0x07, 0x20, 0x07, true},   // CH bit 5: cursor off
        {0x03, 0x0e, 0x0d, true},   // end line above the start line
    };
    for (const Case& c : cases) {
        SetUp();
        far_write16(0, 0x44a, 80);
        far_write16(0, 0x485, 16);
        pc.serve(0x10, 0x03, [&c](bios_registers& r) {
            EXPECT_EQ(r.bh, 0);
            r.dx = 0x0a05;  // row 10, column 5
            r.ch = c.ch;
            r.cl = c.cl;
        });
        pc.serve(0x10, 0x0f, [&c](bios_registers& r) {
            r.al = c.mode;
            r.bh = 1;
        });
        record.header.video_mode_request = VIDEO_MODE_CURRENT;
        video_mode_setup();
        const screen_block& s = record.screen;
        EXPECT_EQ(s.video_mode, c.mode & 0x7f);
        EXPECT_EQ(s.video_page, 1);
        EXPECT_EQ(s.font_height, 16);
        EXPECT_EQ(s.text_columns, 80);
        EXPECT_EQ(s.text_rows, 25);
        EXPECT_EQ(s.cursor_column, 5);
        EXPECT_EQ(s.cursor_row, 10);
        EXPECT_EQ((s.video_flags & VIDEO_FLAG_NO_CURSOR) != 0, c.no_cursor) << int(c.ch) << "," << int(c.cl);
        // The mode is kept: nothing is set.
        EXPECT_EQ(pc.calls_to(0x10, 0x00), 0u);
    }
}

}  // namespace
