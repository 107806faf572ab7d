// The setup's display step on the modelled PC: what each loader request
// sets, the screen saved and put back, the menu, its keys and its timeout.
#include <string>

#include "boot/setup/far_memory.h"
#include "tests/setup/video_fixture.h"

namespace {

using setup_test::VideoMachine;

using VideoModeSetup = VideoMachine;

// Every way of naming a mode, on a VGA, with what the BIOS then shows: text
// geometry in the record, the font, and the scan lines the CRTC displays.
TEST_F(VideoModeSetup, RequestsSetTheModeTheyName) {
    struct Case {
        u16 request;
        u8 columns;
        u8 rows;
        u16 font;
        u32 lines;
    };
    const Case cases[] = {
        {0xffff, 80, 25, 16, 400},  // normal
        {0xfffe, 80, 50, 8, 400},   // extended
        {0x0f00, 80, 25, 16, 400},
        {0x0f01, 80, 50, 8, 400},
        {0x0f02, 80, 43, 8, 350},   // this BIOS honours the 350-line choice
        {0x0f03, 80, 28, 14, 400},
        {0x0f05, 80, 30, 16, 480},
        {0x0f06, 80, 34, 14, 476},
        {0x0f07, 80, 60, 8, 480},
        {0x0f04, 80, 25, 16, 400},  // keep
        {0x0001, 80, 50, 8, 400},   // menu position 1
        {0x3250, 80, 50, 8, 400},   // 50 rows, 80 columns
        {0x8f01, 80, 50, 8, 400},   // display end recalculated: 50 * 8 lines
        {0x8f02, 80, 43, 8, 344},   // 43 * 8 lines instead of the 350 shown
        {0x0203, 80, 25, 16, 400},  // VESA text mode 3
        {0x0101, 40, 25, 16, 400},  // BIOS mode 1, from the BIOS card's range
    };
    for (const Case& c : cases) {
        SetUp();
        run(c.request);
        SCOPED_TRACE(testing::Message() << std::hex << "request 0x" << c.request);
        EXPECT_EQ(screen.text_columns, c.columns);
        EXPECT_EQ(screen.text_rows, c.rows);
        EXPECT_EQ(screen.font_height, c.font);
        EXPECT_EQ(adapter.displayed_lines(), c.lines);
        EXPECT_EQ(adapter.locked_crtc_writes, 0u);
        // The number as requested stays in the record.
        EXPECT_EQ(record.header.video_mode_request, c.request);
        EXPECT_EQ(screen.display_kind, DISPLAY_KIND_VGA_TEXT);
        EXPECT_EQ(adapter.graphics_mode(), false);
    }
}

TEST_F(VideoModeSetup, KeepingTheModeReprogramsNothing) {
    run(VIDEO_MODE_CURRENT);
    EXPECT_EQ(adapter.mode_sets, 0u);
    EXPECT_EQ(calls_of(0x10, 0x00).size(), 0u);
    EXPECT_EQ(calls_of(0x10, 0x11).size(), 0u);
    for (const auto& access : fake_cpu::cpu().port_log)
        EXPECT_FALSE(access.is_write) << "port 0x" << std::hex << access.port;
    EXPECT_EQ(record.header.video_mode_request, VIDEO_MODE_CURRENT);
}

// The loader's text comes back after a mode change: rows cut to the new width
// or padded with blanks, rows beyond the saved ones blank, the cursor kept
// inside the new screen.
TEST_F(VideoModeSetup, ScreenIsRestoredIntoTheNewMode) {
    struct Case {
        u16 request;
        u8 columns, rows;
        std::string row3;  // what row 3 shows afterwards
        u8 cursor_column, cursor_row;
    };
    const std::string full = "row 3" + std::string(65, ' ') + "end of row";
    const Case cases[] = {
        {0x0f01, 80, 50, full, 60, 24},
        {0x0f07, 80, 60, full, 60, 24},
        {0x0101, 40, 25, "row 3", 39, 24},  // 40 columns: cut, cursor clamped
        {0x0156, 132, 20, full, 60, 19},    // 132x20: padded, rows cut
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(testing::Message() << std::hex << "request 0x" << c.request);
        adapter.extra_text_modes[0x56] = {132, 20};
        for (u32 row = 0; row < 25; ++row)
            pc_bios::put_text(0, row, ("row " + std::to_string(row)).c_str(), 0x1e);
        pc_bios::put_text(70, 3, "end of row");
        adapter.cursor_column = 60;
        adapter.cursor_row = 24;

        run(c.request);
        ASSERT_EQ(screen.text_columns, c.columns);
        ASSERT_EQ(screen.text_rows, c.rows);
        EXPECT_EQ(text_row(0, c.columns), "row 0");
        EXPECT_EQ(text_row(3, c.columns), c.row3);
        EXPECT_EQ(pc_bios::text_cell(0, 0), 0x1e00 | 'r');  // attributes too
        const u32 saved_rows = c.rows < 25 ? c.rows : 25;
        EXPECT_EQ(text_row(saved_rows - 1, c.columns), "row " + std::to_string(saved_rows - 1));
        for (u32 row = saved_rows; row < c.rows; ++row)
            for (u32 x = 0; x < c.columns; ++x)
                ASSERT_EQ(pc_bios::text_cell(x, row), 0x0720) << x << "," << row;
        for (u32 x = 80; x < c.columns; ++x)
            ASSERT_EQ(pc_bios::text_cell(x, 0), 0x0720) << x;
        EXPECT_EQ(adapter.cursor_column, c.cursor_column);
        EXPECT_EQ(adapter.cursor_row, c.cursor_row);
        EXPECT_EQ(screen.cursor_column, c.cursor_column);
        EXPECT_EQ(screen.cursor_row, c.cursor_row);
    }
}

// The screen is copied only when the heap keeps 512 bytes beside the copy
// (for the mode lists that follow it).
TEST_F(VideoModeSetup, ScreenCopyLeavesRoomForTheModeLists) {
    for (const u32 spare : {511u, 512u}) {
        SetUp();
        SCOPED_TRACE(spare);
        setup_heap_end = setup_heap_start() + 80 * 25 * 2 + spare;
        pc_bios::put_text(0, 0, "loader text");
        run(0x0f01);
        EXPECT_EQ(saved_screen.cells != nullptr, spare == 512);
        EXPECT_EQ(text_row(0, 80), spare == 512 ? "loader text" : "");
    }
}

TEST_F(VideoModeSetup, WithoutHeapNothingIsSavedOrListed) {
    setup_heap_reset();  // a loader that gives no heap
    pc_bios::put_text(0, 0, "loader text");
    run(0x0f01);
    EXPECT_EQ(screen.text_rows, 50);
    EXPECT_EQ(text_row(0, 80), "");  // the BIOS cleared it; no copy to put back
    EXPECT_EQ(video_cards[VIDEO_CARD_VESA].mode_count, 0);
    EXPECT_EQ(saved_screen.cells, nullptr);
}

// A monochrome adapter: text at B000, BIOS mode 7 kept by the VGA card's
// 80x25 mode, and its text put back there.
TEST_F(VideoModeSetup, MonochromeAdapterKeepsModeSevenAndItsSegment) {
    use_adapter(pc_bios::adapter_type::mda);
    pc_bios::put_text(0, 2, "mono text");
    run(VIDEO_MODE_NORMAL);
    EXPECT_EQ(adapter.mode, 7);
    EXPECT_EQ(adapter.mode_sets, 1u);
    EXPECT_EQ(screen.video_mode, 7);
    EXPECT_EQ(video_segment, 0xb000);
    EXPECT_EQ(screen.text_columns, 80);
    EXPECT_EQ(screen.text_rows, 25);
    EXPECT_EQ(text_row(2, 80), "mono text");
    EXPECT_EQ(pc.low_memory[0xb0000 + 2 * 160], 'm');
    EXPECT_EQ(std::string(video_cards[VIDEO_CARD_VGA].name), "CGA/MDA/HGC");
    EXPECT_EQ(screen.display_kind, 0);
    // No VBE: no EDID either.
    EXPECT_EQ(record.edid_block[0], 0x13);
}

TEST_F(VideoModeSetup, CursorVisibility) {
    struct Case {
        u16 shape;
        bool hidden;
    };
    const Case cases[] = {{0x0607, false}, {0x0e0f, false}, {0x2607, true}, {0x0706, true}, {0x0000, false}};
    for (const Case& c : cases) {
        SetUp();
        adapter.cursor_shape = c.shape;
        store_cursor();
        EXPECT_EQ((screen.video_flags & VIDEO_FLAG_NO_CURSOR) != 0, c.hidden) << std::hex << c.shape;
    }
}

// ---- the menu ----

const char* const PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
const char* const ENTER_MODE = "Enter a video mode or \"scan\" to scan for additional modes: ";

TEST_F(VideoModeSetup, MenuListsEveryVisibleModeAndTakesAPosition) {
    keys.type(1, "\r");
    keys.type(2, "a\r");
    run(VIDEO_MODE_ASK);
    const std::string menu =
        "Mode: Resolution:  Type: \r\n"
        "0 F00   80x25      VGA   \r\n"
        "1 F01   80x50      VGA   \r\n"
        "2 F02   80x43      VGA   \r\n"
        "3 F03   80x28      VGA   \r\n"
        "4 F05   80x30      VGA   \r\n"
        "5 F06   80x34      VGA   \r\n"
        "6 F07   80x60      VGA   \r\n"
        "7 203   80x25      VESA  \r\n"
        "8 301  640x480x8   VESA  \r\n"
        "9 311  640x480x16  VESA  \r\n"
        "a 318 1024x768x24  VESA  \r\n";
    EXPECT_EQ(pc.teletype, PROMPT + menu + ENTER_MODE + "a\r\n");
    // Position 10 is the 1024x768 graphics mode.
    EXPECT_EQ(adapter.vbe_mode, 0x4118);
    EXPECT_EQ(screen.display_kind, DISPLAY_KIND_VESA_LFB);
    EXPECT_EQ(record.header.video_mode_request, 0x000a);
}

// Past 19 modes the menu goes three to a line; past 36 shown modes the keys
// run out, and a mode without a key is still taken by its position.
TEST_F(VideoModeSetup, LongMenuThreeToALineAndKeysRunOut) {
    for (u16 n = 0x140; n < 0x15e; ++n)
        adapter.vbe_modes.push_back({n, pc_bios::VBE_LFB_ATTRIBUTES, u16(n), 200, 16, 6, 1, 1, {}});
    keys.type(1, "\r");
    keys.type(2, "28\r");  // position 40: the last mode
    run(VIDEO_MODE_ASK);
    const std::string& out = pc.teletype;
    EXPECT_NE(out.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"),
              std::string::npos);
    EXPECT_NE(out.find("0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"),
              std::string::npos);
    // The 36th shown mode gets 'z', the five after it a space; 41 modes end
    // a line short, so the menu ends that line itself.
    EXPECT_NE(out.find("x 356  342x200x16  VESA  y 357  343x200x16  VESA  z 358  344x200x16  VESA  \r\n"
                       "  359  345x200x16  VESA    35A  346x200x16  VESA    35B  347x200x16  VESA  \r\n"
                       "  35C  348x200x16  VESA    35D  349x200x16  VESA  \r\n" +
                       std::string(ENTER_MODE)),
              std::string::npos)
        << out;
    EXPECT_EQ(adapter.vbe_mode, 0x415d);
    EXPECT_EQ(screen.fb_width, 349);
}

// From 20 modes on, counted over every card's list with the hidden ones,
// the menu goes three to a line; with 19 it stays one to a line.
TEST_F(VideoModeSetup, MenuGoesThreeToALineFromTwentyModes) {
    struct Case {
        const char* name;
        u16 shown;   // VESA modes added to the 11 of the VGA and VESA cards
        u16 hidden;  // added without a width
        u32 per_line;
    };
    const Case cases[] = {{"19 modes", 8, 0, 1}, {"20 modes", 9, 0, 3}, {"19 shown, 1 hidden", 8, 1, 3}};
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.name);
        for (u16 i = 0; i < c.shown + c.hidden; ++i)
            adapter.vbe_modes.push_back(
                {u16(0x140 + i), pc_bios::VBE_LFB_ATTRIBUTES, u16(i < c.shown ? 320 : 0), 200, 16, 6, 1, 1, {}});
        keys.type(1, "\r");
        keys.type(2, "\r");
        run(VIDEO_MODE_ASK);
        std::string header;
        for (u32 i = 0; i < c.per_line; ++i)
            header += "Mode: Resolution:  Type: ";
        const std::string first_mode = "0 F00   80x25      VGA   ";
        const std::string start = PROMPT + header + "\r\n" + first_mode + (c.per_line == 1 ? "\r\n1 F01" : "1 F01");
        EXPECT_EQ(pc.teletype.rfind(start, 0), 0u) << pc.teletype;
    }
}

// The menu shows a mode only when it has both a width and a height, but a
// position counts every mode with either: the numbering stays the one the
// position look-up uses, so a key can name a mode the menu does not show.
TEST_F(VideoModeSetup, HiddenModeKeepsItsPosition) {
    adapter.vbe_modes.insert(adapter.vbe_modes.begin(),
                             {0x0100, pc_bios::VBE_LFB_ATTRIBUTES, 0, 400, 8, 4, 1, 1, {}});
    keys.type(1, "\r");
    keys.type(2, "7\r");
    run(VIDEO_MODE_ASK);
    EXPECT_NE(pc.teletype.find("6 F07   80x60      VGA   \r\n7 203   80x25      VESA  \r\n"), std::string::npos);
    EXPECT_EQ(adapter.vbe_mode, 0x4100);
}

// Backspace on nothing is ignored, a fifth character too, other keys as
// well; backspace takes back the last one.
TEST_F(VideoModeSetup, TypedModeNumberKeepsFourCharacters) {
    keys.type(1, "\r");
    keys.type(2, "\b-f01x9\b\r");
    run(VIDEO_MODE_ASK);
    EXPECT_NE(pc.teletype.find(std::string(ENTER_MODE) + "f01x\b \b\r\n"), std::string::npos);
    EXPECT_EQ(record.header.video_mode_request, 0x0f01);
    EXPECT_EQ(screen.text_rows, 50);
}

TEST_F(VideoModeSetup, EmptyEntryKeepsTheMode) {
    keys.type(1, "\r");
    keys.type(2, "\r");
    run(VIDEO_MODE_ASK);
    EXPECT_EQ(record.header.video_mode_request, VIDEO_MODE_CURRENT);
    EXPECT_EQ(adapter.mode_sets, 0u);
}

// "scan" adds the BIOS card's modes once; asking again only redraws.
TEST_F(VideoModeSetup, ScanProbesTheBiosModesOnce) {
    adapter.extra_text_modes[0x54] = {132, 43};
    adapter.extra_text_modes[0x55] = {132, 25};
    keys.type(1, "\r");
    keys.type(2, "scan\r");
    keys.type(3, "SCAN\r");
    keys.type(4, "154\r");
    run(VIDEO_MODE_ASK);
    const std::string bios_lines = "b 154  132x43      BIOS  \r\nc 155  132x25      BIOS  \r\n";
    const std::string& out = pc.teletype;
    const size_t first = out.find(bios_lines);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(out.find(bios_lines, first + 1), std::string::npos);  // shown again
    EXPECT_EQ(video_cards[VIDEO_CARD_BIOS].mode_count, 2);
    EXPECT_EQ(screen.text_columns, 132);
    EXPECT_EQ(screen.text_rows, 43);
    EXPECT_EQ(adapter.mode, 0x54);
    // One scan only: each of 0x14-0x7f tried once, the kept mode 3 set back
    // after 0x56 (unknown, so the BIOS stayed in 0x55) and at the end, then
    // the chosen mode.
    EXPECT_EQ(calls_of(0x10, 0x00).size(), 0x6cu + 2 + 1);
}

// The prompt waits for 30 changes of the clock's seconds; a space or the
// timeout keeps the mode, Enter opens the menu, anything else rings the
// bell and starts the wait again. Keys typed before the prompt are dropped.
TEST_F(VideoModeSetup, PromptWaitsThirtySecondsForAKey) {
    struct Case {
        const char* name;
        std::vector<pc_bios::timed_key> keys;
        u32 seconds_passed;
        const char* after_prompt;
        u32 keys_left;
    };
    const Case cases[] = {
        {"nothing typed", {}, 30, "", 0},
        {"space in time", {{29, ' '}}, 29, "", 0},
        {"space too late", {{31, ' '}}, 30, "", 1},
        {"other key, then nothing", {{5, 'x'}}, 35, "\a", 0},
        {"typed ahead, then space", {{0, '1'}, {0, '\r'}, {2, ' '}}, 2, "", 0},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.name);
        keys.keys.assign(c.keys.begin(), c.keys.end());
        run(VIDEO_MODE_ASK);
        EXPECT_EQ(record.header.video_mode_request, VIDEO_MODE_CURRENT);
        EXPECT_EQ(keys.now(), c.seconds_passed);
        EXPECT_EQ(pc.teletype, std::string(PROMPT) + c.after_prompt);
        EXPECT_EQ(keys.keys.size(), c.keys_left);
        EXPECT_EQ(adapter.mode_sets, 0u);
    }
}

// The BIOS answers a clock read with the carry set while the clock updates
// its seconds (for a moment at each second, when the BIOS does not wait for
// the update) and for good when the clock is stopped. Neither ends the wait
// early: an update is no change of its own, and a stopped clock's seconds
// are timed by the BIOS tick count. A key typed late in the wait is taken.
TEST_F(VideoModeSetup, ClockReadsThatFailKeepTheThirtySecondWait) {
    struct Case {
        const char* name;
        bool stopped;
        u32 updating_reads;  // of the 100 reads in each second
        std::vector<pc_bios::timed_key> keys;
        u16 request;
        u32 seconds_passed;
    };
    const std::vector<pc_bios::timed_key> late_entry = {{28, '\r'}, {28, '1'}, {28, '\r'}};
    const Case cases[] = {
        {"stopped, nothing typed", true, 0, {}, VIDEO_MODE_CURRENT, 30},
        {"stopped, Enter late", true, 0, late_entry, 0x0001, 28},
        {"updating, nothing typed", false, 40, {}, VIDEO_MODE_CURRENT, 30},
        {"updating, Enter late", false, 40, late_entry, 0x0001, 28},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.name);
        keys.reads_per_second = 100;
        keys.stopped = c.stopped;
        keys.updating_reads = c.updating_reads;
        keys.keys.assign(c.keys.begin(), c.keys.end());
        run(VIDEO_MODE_ASK);
        EXPECT_EQ(record.header.video_mode_request, c.request);
        EXPECT_TRUE(keys.keys.empty());
        EXPECT_NEAR(keys.now(), c.seconds_passed, 1);
    }
}

// A number no card takes is reported and the menu asked until one is set;
// a VESA-range number goes to the VESA card even when it is not listed.
TEST_F(VideoModeSetup, UndefinedNumberLeadsToTheMenu) {
    keys.type(1, "\r");
    keys.type(2, "1234\r");
    keys.type(3, " ");
    run(0x0234);
    const std::string& out = pc.teletype;
    const std::string undefined_234 = "Undefined video mode number: 234\r\n" + std::string(PROMPT) + "Mode: ";
    EXPECT_EQ(out.rfind(undefined_234, 0), 0u) << out;
    EXPECT_NE(out.find(std::string(ENTER_MODE) + "1234\r\nUndefined video mode number: 1234\r\n" + PROMPT),
              std::string::npos);
    ASSERT_EQ(calls_of(0x10, 0x4f, 0x01).back().cx, 0x34);  // asked, refused
    EXPECT_EQ(record.header.video_mode_request, VIDEO_MODE_CURRENT);
    EXPECT_TRUE(keys.keys.empty());
}

}  // namespace
