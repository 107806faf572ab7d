// Graphics output selection against fake graphics outputs: the option
// parser, the choice of output, mode switching and the framebuffer
// description, the mode list and the key wait.
#include <cstring>
#include <string>

#include "boot/uefi/graphics_output.h"
#include "platform/fake_firmware/fake_devices.h"
#include "tests/uefi/firmware_fixture.h"

namespace {

using fake_firmware::console_input;
using fake_firmware::graphics_output;
using mode = graphics_output::mode;

constexpr s32 RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr s32 BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr s32 MASK = PixelBitMask;
constexpr s32 BLT = PixelBltOnly;

class graphics_test : public firmware_test {
protected:
    // The parsed request is a global that parse_efifb_options updates in place. It is cleared
    // before and after each test, so no option carries over.
    graphics_test() { gop_request = {}; }
    ~graphics_test() override { gop_request = {}; }

    // Runs the selection on a zeroed block and checks both its status and that it left no pool
    // memory behind. A test must therefore hold no live pool allocation of its own when it calls
    // this.
    screen_block select(efi_status expected = EFI_SUCCESS)
    {
        screen_block screen{};
        EXPECT_EQ(select_graphics_output(&screen), expected);
        // Every QueryMode answer and the handle buffer went back.
        EXPECT_TRUE(fw.live_pool().empty());
        return screen;
    }
};

TEST_F(graphics_test, ParsesTheEfifbList)
{
    struct Case {
        const char* list;
        gop_request_record expected;
    };
    // The expected fields are kind, width, height, pixel format, depth and too_large; a mode
    // number is kept in width. Numbers keep their low 32 bits and set too_large, so 0x100000001 is
    // stored as 1 with the flag. The depth keeps eight bits: 288 - 256 = 32. A pixel format of -1
    // means that none was asked for. Of several valid options the last one wins, and invalid ones
    // are skipped.
    const Case cases[] = {
        {"mode=2", {GOP_REQUEST_MODE, 2, 0, 0, 0, 0}},
        {"mode=0x10", {GOP_REQUEST_MODE, 16, 0, 0, 0, 0}},
        {"mode=010", {GOP_REQUEST_MODE, 8, 0, 0, 0, 0}},
        {"mode=", {GOP_REQUEST_MODE, 0, 0, 0, 0, 0}},
        {"mode=3x", {}},
        // Numbers beyond 32 bits name no mode and no resolution, also when
        // they do not even fit 64 bits.
        {"mode=0x100000001", {GOP_REQUEST_MODE, 1, 0, 0, 0, 1}},
        {"mode=18446744073709551617", {GOP_REQUEST_MODE, 1, 0, 0, 0, 1}},
        {"mode=4294967295", {GOP_REQUEST_MODE, 0xffffffff, 0, 0, 0, 0}},
        {"4294967297x768", {GOP_REQUEST_RESOLUTION, 1, 768, -1, 0, 1}},
        {"1024x4294967296", {GOP_REQUEST_RESOLUTION, 1024, 0, -1, 0, 1}},
        {"1024x768", {GOP_REQUEST_RESOLUTION, 1024, 768, -1, 0, 0}},
        {"1024x768-rgb", {GOP_REQUEST_RESOLUTION, 1024, 768, RGB, 0, 0}},
        {"1024x768-bgr", {GOP_REQUEST_RESOLUTION, 1024, 768, BGR, 0, 0}},
        {"1024x768-24", {GOP_REQUEST_RESOLUTION, 1024, 768, -1, 24, 0}},
        {"1024x768-288", {GOP_REQUEST_RESOLUTION, 1024, 768, -1, 32, 0}},
        {"800x600-rgbx", {}},
        {"800x600-", {}},
        {"1024X768", {}},
        {"1024x", {}},
        {"x768", {}},
        {"auto", {GOP_REQUEST_AUTO, 0, 0, 0, 0, 0}},
        {"list", {GOP_REQUEST_LIST, 0, 0, 0, 0, 0}},
        {"listing", {}},
        {"list,auto", {GOP_REQUEST_AUTO, 0, 0, 0, 0, 0}},
        {"auto,list", {GOP_REQUEST_LIST, 0, 0, 0, 0, 0}},
        {"junk,mode=3", {GOP_REQUEST_MODE, 3, 0, 0, 0, 0}},
        {"mode=3,junk,", {GOP_REQUEST_MODE, 3, 0, 0, 0, 0}},
        {",,auto", {GOP_REQUEST_AUTO, 0, 0, 0, 0, 0}},
        // A mode number leaves the resolution fields as they were.
        {"1024x768-bgr,mode=2", {GOP_REQUEST_MODE, 2, 768, BGR, 0, 0}},
        {"mode=0x100000001,mode=1", {GOP_REQUEST_MODE, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Parsing starts from the present record, as the row that keeps 768 and BGR after a mode
        // option shows, so each row needs a cleared one.
        gop_request = {};
        parse_efifb_options(c.list);
        const gop_request_record& r = gop_request;
        EXPECT_EQ(r.kind, c.expected.kind) << c.list;
        EXPECT_EQ(r.width, c.expected.width) << c.list;
        EXPECT_EQ(r.height, c.expected.height) << c.list;
        EXPECT_EQ(r.pixel_format, c.expected.pixel_format) << c.list;
        EXPECT_EQ(r.depth, c.expected.depth) << c.list;
        EXPECT_EQ(r.too_large, c.expected.too_large) << c.list;
    }
}

TEST_F(graphics_test, DescribesTheConsoleOutputsFramebuffer)
{
    graphics_output other(fw, {{1024, 768, RGB}});
    // The last argument makes this output the console, which is preferred although the other one
    // was created first. Its current mode is 1, whose lines are 1344 pixels long for 1280 visible
    // ones.
    graphics_output console(fw, {{640, 480, BGR}, {1280, 800, BGR, 0, 0, 0, 0, 1344}}, 1, true);
    console.set_frame_buffer_base(0x80000000);
    screen_block s = select();
    // The unary plus hands the macro a promoted copy instead of a reference to the field, and
    // makes byte-sized fields print as numbers.
    EXPECT_EQ(+s.display_kind, DISPLAY_KIND_EFI_FB);
    EXPECT_EQ(+s.fb_width, 1280);
    EXPECT_EQ(+s.fb_height, 800);
    EXPECT_EQ(+s.fb_depth, 32);
    // Lines are measured by their full length in memory: 1344 * 4 = 5376 bytes. Using the visible
    // width would give 5120 and shear the picture.
    EXPECT_EQ(+s.fb_line_bytes, 1344 * 4);
    EXPECT_EQ(+s.fb_size, 800u * 1344 * 4);
    EXPECT_EQ(+s.fb_base_low, 0x80000000u);
    EXPECT_EQ(+s.fb_base_high, 0u);
    EXPECT_EQ(+s.fb_caps, FB_CAP_FROM_FIRMWARE);
    EXPECT_EQ(+s.fb_pages, 1);
    // In the BGR layout blue is the lowest byte, so blue has shift 0, green 8, red 16 and the
    // reserved byte 24.
    EXPECT_EQ((std::vector<u8>{s.red_bits, s.red_shift, s.green_bits, s.green_shift, s.blue_bits, s.blue_shift,
                               s.spare_bits, s.spare_shift}),
              (std::vector<u8>{8, 16, 8, 8, 8, 0, 8, 24}));
    // Nothing else of the block is written.
    EXPECT_EQ(s.cursor_column + s.cursor_row + s.video_mode + s.text_columns + s.text_rows, 0);
    EXPECT_TRUE(other.set_calls.empty());
    // Without a request the mode in force is described and never set again.
    EXPECT_TRUE(console.set_calls.empty());
}

TEST_F(graphics_test, PixelLayoutsOfEachFormat)
{
    struct Case {
        const char* name;
        mode m;
        u64 base;
        std::vector<u8> channels;  // bits and shift of red, green, blue, reserved
        u16 depth;
        u16 line_bytes;
        u32 caps;
    };
    // With masks, the depth and the channels come from the mask bits: 5 + 6 + 5 = 16 bits, and 808
    // pixels per line at two bytes make 1616. A base above 4 GiB adds the value 2 to the
    // capabilities, and its upper half goes to fb_base_high. A negative format is described like
    // BGR.
    const Case cases[] = {
        {"rgb", {800, 600, RGB}, 0xc0000000, {8, 0, 8, 8, 8, 16, 8, 24}, 32, 3200, 1},
        {"bgr above 4 GiB", {800, 600, BGR}, 0x800000000, {8, 16, 8, 8, 8, 0, 8, 24}, 32, 3200, 3},
        {"565", {800, 600, MASK, 0xf800, 0x07e0, 0x001f, 0, 808}, 0xc0000000, {5, 11, 6, 5, 5, 0, 0, 0}, 16, 1616, 1},
        {"24-bit masks", {800, 600, MASK, 0xff0000, 0xff00, 0xff, 0}, 0xc0000000, {8, 16, 8, 8, 8, 0, 0, 0}, 24, 2400, 1},
        {"negative format as bgr", {800, 600, -5}, 0xc0000000, {8, 16, 8, 8, 8, 0, 8, 24}, 32, 3200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The output lives for one round only, so each selection finds just the one under test.
        graphics_output output(fw, {c.m});
        output.set_frame_buffer_base(c.base);
        screen_block s = select();
        EXPECT_EQ((std::vector<u8>{s.red_bits, s.red_shift, s.green_bits, s.green_shift, s.blue_bits, s.blue_shift,
                                   s.spare_bits, s.spare_shift}),
                  c.channels);
        EXPECT_EQ(+s.fb_depth, c.depth);
        EXPECT_EQ(+s.fb_line_bytes, c.line_bytes);
        EXPECT_EQ(+s.fb_size, 600u * c.line_bytes);
        EXPECT_EQ(+s.fb_caps, c.caps);
        EXPECT_EQ((u64(s.fb_base_high) << 32) | s.fb_base_low, c.base);
    }
}

TEST_F(graphics_test, ChoosesTheFirstUsableOutputWithoutConsole)
{
    graphics_output blt_only(fw, {{640, 480, BLT}, {1024, 768, BGR}}, 0, true);
    // Among outputs without a console the first usable one is taken, not the largest, so the
    // 1024-pixel output after it is not chosen.
    graphics_output first(fw, {{800, 600, BGR}});
    graphics_output second(fw, {{1024, 768, BGR}});
    // The blt-only output is passed over although another of its modes
    // would do and it is the console.
    EXPECT_EQ(select().fb_width, 800);
}

TEST_F(graphics_test, NoUsableOutputLeavesTheScreenBlockZero)
{
    graphics_output blt_only(fw, {{640, 480, BLT}});
    // Format 4 lies beyond the last one that describes pixels and is refused, unlike the negative
    // formats, which are accepted.
    graphics_output invalid(fw, {{640, 480, 4}});
    screen_block s = select(EFI_NOT_FOUND);
    const screen_block zero{};
    // Compares the raw bytes, so a field written before the selection gave up would show.
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof(s)), 0);
}

TEST_F(graphics_test, NoOutputAtAllGivesTheLocateStatus)
{
    screen_block s{};
    EXPECT_EQ(select_graphics_output(&s), EFI_NOT_FOUND);
    // The status of the failed lookup must come back unchanged rather than be folded into
    // EFI_NOT_FOUND.
    fw.answer_next("LocateHandleBuffer", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(select_graphics_output(&s), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(+s.display_kind, 0);
}

// Four modes: 0 800x600 bgr, 1 1024x768 bgr, 2 1024x768 rgb, 3 640x480 blt.
std::vector<mode> four_modes() { return {{800, 600, BGR}, {1024, 768, BGR}, {1024, 768, RGB}, {640, 480, BLT}}; }

TEST_F(graphics_test, SwitchesToTheRequestedMode)
{
    struct Case {
        const char* request;
        u32 current;
        std::vector<u32> set_calls;
        const char* message;  // logged, or "" for none
        u16 described_width;
    };
    // The mode is set only when it differs from the current one, so "mode=2" in mode 2 makes no
    // call. An empty number reads as mode 0. A resolution takes the first mode that matches, here
    // 1, unless a format or depth rules it out. A resolution that nothing matches is passed over
    // in silence, while a bad mode number is logged. 4294968320 is 2^32 + 1024 and must not match
    // 1024.
    const Case cases[] = {
        {"mode=2", 2, {}, "", 1024},
        {"mode=0x1", 0, {1}, "", 1024},
        {"mode=", 2, {0}, "", 800},
        {"mode=9", 0, {}, "EFI stub: ERROR: Requested mode is invalid\r\n", 800},
        {"mode=4294967295", 0, {}, "EFI stub: ERROR: Requested mode is invalid\r\n", 800},
        // Cut to 32 bits this would have been mode 1.
        {"mode=0x100000001", 0, {}, "EFI stub: ERROR: Requested mode is invalid\r\n", 800},
        {"mode=3", 0, {}, "EFI stub: ERROR: Invalid PixelFormat\r\n", 800},
        {"1024x768", 0, {1}, "", 1024},
        {"1024x768-rgb", 0, {2}, "", 1024},
        {"1024x768-32", 0, {1}, "", 1024},
        {"1024x768-24", 0, {}, "", 800},
        {"1024x768-bgr", 1, {}, "", 1024},
        {"1024x768-bgr", 2, {1}, "", 1024},
        {"1280x1024", 2, {}, "", 1024},
        {"640x480", 0, {}, "", 800},
        {"4294968320x768", 0, {}, "", 800},
        {"list,junk", 0, {}, "", 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        gop_request = {};
        parse_efifb_options(c.request);
        // Needed by the "list" row: with a keyboard the wait ends by its timer event, without one
        // the stub would log an error and stall.
        console_input keyboard(fw);
        graphics_output output(fw, four_modes(), c.current, true);
        // The console text builds up over the rounds, so it is emptied before each one to compare
        // only that round's message.
        fw.clear_console();
        screen_block s = select();
        EXPECT_EQ(output.set_calls, c.set_calls);
        // The list request prints the whole mode table, which has a test of its own.
        if (gop_request.kind != GOP_REQUEST_LIST) {
            EXPECT_EQ(fw.console_text(), c.message);
        }
        EXPECT_EQ(+s.fb_width, c.described_width);
    }
}

TEST_F(graphics_test, AFailedQueryIsNeitherReadNorFreed)
{
    graphics_output output(fw, four_modes(), 0, true);
    // What the firmware leaves in *Info on failure looks like a blt-only
    // mode; reading it would add a second message, freeing it a FreePool.
    auto* stale = static_cast<efi_graphics_mode_information*>(fw.firmware_alloc(sizeof(efi_graphics_mode_information)));
    stale->pixel_format = BLT;
    output.info_on_failed_query = reinterpret_cast<uintptr_t>(stale);
    // Only the query for mode 1 fails, so both the direct request for it and the scan over all
    // modes meet the failure.
    output.failing_queries = {1};
    parse_efifb_options("mode=1");
    screen_block s = select();
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Couldn't get mode information\r\n");
    EXPECT_EQ(fw.count_calls("FreePool"), 1u);  // the handle buffer only
    EXPECT_TRUE(output.set_calls.empty());
    EXPECT_EQ(+s.fb_width, 800);

    // The scan passes over failing modes the same way.
    gop_request = {};
    parse_efifb_options("1024x768");
    s = select();
    // Mode 1 would have matched first; as its query fails, the scan goes on to mode 2, which has
    // the same resolution.
    EXPECT_EQ(output.set_calls, std::vector<u32>{2});
    EXPECT_EQ(+s.fb_width, 1024);
    EXPECT_EQ(output.current_mode(), 2u);
}

TEST_F(graphics_test, AFailedSetModeDescribesTheModeInForce)
{
    graphics_output output(fw, four_modes(), 0, true);
    output.set_mode_error = EFI_DEVICE_ERROR;
    parse_efifb_options("mode=1");
    screen_block s = select();
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    // The fake records the call even though it refuses it, so this shows that the switch was tried
    // once and not repeated.
    EXPECT_EQ(output.set_calls, std::vector<u32>{1});
    // The description must follow mode 0, which is still in force. Using the requested mode's 1024
    // pixels would not fit the real framebuffer.
    EXPECT_EQ(+s.fb_width, 800);
}

TEST_F(graphics_test, AutoPicksTheLargestAreaThenTheDeepest)
{
    const mode small{1024, 768, BGR};
    const mode masked24{1280, 1024, MASK, 0xff0000, 0xff00, 0xff, 0};
    const mode bgr{1280, 1024, BGR};
    struct Case {
        std::vector<mode> modes;
        u32 expected;
    };
    // 1280x1024 beats 1024x768 by area; between the two of equal area the 32-bit mode beats the
    // 24-bit one in either order. A larger blt-only mode does not count. When area and depth are
    // both equal, mode 0 stays.
    const Case cases[] = {
        {{small, masked24, bgr}, 2},
        {{small, bgr, masked24}, 1},
        {{small, {1280, 1024, BLT}}, 0},
        {{{640, 480, BGR}, {640, 480, RGB}}, 0},
    };
    for (const Case& c : cases) {
        gop_request = {};
        parse_efifb_options("auto");
        graphics_output output(fw, c.modes, 0, true);
        select();
        EXPECT_EQ(output.current_mode(), c.expected);
    }
}

TEST_F(graphics_test, ListPrintsEveryModeAndWaitsForAKey)
{
    console_input keyboard(fw);
    keyboard.key_pressed = true;
    std::vector<mode> modes = four_modes();
    modes.push_back({800, 600, MASK, 0xff0000, 0xff00, 0xff, 0});
    // Modes 5 and 6 both print as "xxx", since neither format has a name. Only format 9 is marked
    // unusable; the negative one can still be used.
    modes.push_back({320, 200, -1});
    modes.push_back({320, 200, 9});
    graphics_output output(fw, modes, 1, true);
    parse_efifb_options("list");
    screen_block s = select();
    EXPECT_EQ(fw.console_text(),
              "Available graphics modes are 0-6\r\n"
              "  * = current mode\r\n  - = unusable mode\r\n"
              "Mode   0   : Resolution 800x600-bgr\r\n"
              "Mode   1 * : Resolution 1024x768-bgr\r\n"
              "Mode   2   : Resolution 1024x768-rgb\r\n"
              "Mode   3  -: Resolution 640x480-blt\r\n"
              "Mode   4   : Resolution 800x600-24\r\n"
              "Mode   5   : Resolution 320x200-xxx\r\n"
              "Mode   6  -: Resolution 320x200-xxx\r\n"
              "\r\nPress any key to continue (or wait 10 seconds)\r\n");
    EXPECT_EQ(keyboard.waits, 1);
    // Timer delays are in units of 100 ns, so 10 seconds are 100000000.
    EXPECT_EQ(keyboard.timer_delays, std::vector<u64>{100000000});
    EXPECT_TRUE(output.set_calls.empty());
    EXPECT_EQ(+s.fb_width, 1024);
    // With a keyboard the delay comes from the timer event alone; a stall on top would add to the
    // wait.
    EXPECT_EQ(fw.stalled_microseconds, 0u);
}

TEST_F(graphics_test, ListWithoutAKeyboardStallsTenSeconds)
{
    graphics_output output(fw, four_modes(), 0, true);
    parse_efifb_options("list");
    select();
    std::string text = fw.console_text();
    EXPECT_NE(text.find("(or wait 10 seconds)\r\nEFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"),
              std::string::npos);
    // Stall takes microseconds, so the same 10 seconds are 10000000 here. No console_input exists
    // in this test, which is what forces the fallback.
    EXPECT_EQ(fw.stalled_microseconds, 10000000u);
}

TEST_F(graphics_test, KeyWaitEndsByKeyTimerOrError)
{
    struct Case {
        const char* name;
        bool key;
        // Statuses the fake returns from the four steps of the wait, in the order they are made; 0
        // lets a step succeed.
        efi_status create, set, wait, read;
        efi_status expected;
        int open_events;
    };
    // Each row stops the wait at a different step. The expected count of open events is 0 in all
    // of them: the timer event must be closed on the error paths too, or it would leak.
    const Case cases[] = {
        {"key", true, 0, 0, 0, 0, EFI_SUCCESS, 0},
        {"timer", false, 0, 0, 0, 0, EFI_TIMEOUT, 0},
        {"no event", false, EFI_OUT_OF_RESOURCES, 0, 0, 0, EFI_OUT_OF_RESOURCES, 0},
        {"no timer", false, 0, EFI_INVALID_PARAMETER, 0, 0, EFI_INVALID_PARAMETER, 0},
        {"wait fails", false, 0, 0, EFI_UNSUPPORTED, 0, EFI_UNSUPPORTED, 0},
        {"read fails", true, 0, 0, 0, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        console_input keyboard(fw);
        keyboard.key_pressed = c.key;
        keyboard.key = {0, 'y'};
        keyboard.create_event_error = c.create;
        keyboard.set_timer_error = c.set;
        keyboard.wait_error = c.wait;
        keyboard.read_key_error = c.read;
        efi_input_key key{};
        // The timeout is in microseconds and becomes 2500 * 10 = 25000 timer units.
        EXPECT_EQ(wait_key_or_timeout(2500, &key), c.expected);
        EXPECT_EQ(keyboard.open_events(), c.open_events);
        if (c.expected == EFI_SUCCESS) {
            EXPECT_EQ(key.unicode_char, 'y');
        }
        // The delay is checked where the timer is refused and where a key is read; the first shows
        // that the fake notes the delay before it reports the error.
        if (c.set != EFI_SUCCESS || c.expected == EFI_SUCCESS) {
            EXPECT_EQ(keyboard.timer_delays, std::vector<u64>{25000});
        }
    }
    efi_input_key key{};
    // The keyboards of the loop are gone by now, so there is no input to wait on and the call must
    // return at once.
    EXPECT_EQ(wait_key_or_timeout(1, &key), EFI_UNSUPPORTED);
}

TEST_F(graphics_test, MaskSpansAndDepths)
{
    struct Case {
        u32 mask;
        u8 lowest;
        u8 width;
    };
    // The span runs from the lowest to the highest set bit, and gaps count: 0x0f0f0 reaches from
    // bit 4 to bit 15, so its width is 12 although only eight bits are set.
    const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {0x07e0, 5, 6},
                          {0x0f0f0, 4, 12}};
    for (const Case& c : cases) {
        // Starting from 0xff shows that both results are written even for an empty mask, where
        // they must be 0.
        u8 lowest = 0xff;
        u8 width = 0xff;
        mask_span(c.mask, &lowest, &width);
        EXPECT_EQ(lowest, c.lowest) << std::hex << c.mask;
        EXPECT_EQ(width, c.width) << std::hex << c.mask;
    }
    // The masks matter only for the bit mask format: BGR has 32 bits even with all masks zero,
    // while MASK without masks has depth 0.
    EXPECT_EQ(mode_pixel_depth(BGR, 0, 0, 0, 0), 32);
    EXPECT_EQ(mode_pixel_depth(MASK, 0, 0, 0, 0), 0);
    EXPECT_EQ(mode_pixel_depth(MASK, 0xf800, 0x07e0, 0x001f, 0), 16);
    // Ten bits for each colour and two reserved ones fill 32 bits, so the reserved mask has to be
    // counted as well.
    EXPECT_EQ(mode_pixel_depth(MASK, 0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000), 32);
}

}  // namespace
