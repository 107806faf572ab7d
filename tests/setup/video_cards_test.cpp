// The setup's video card drivers on the modelled adapters: the VGA probe and
// register programming, VBE modes, framebuffer description, DAC and EDID,
// and the BIOS mode scan.
#include <cstring>

#include "boot/setup/far_memory.h"
#include "tests/setup/video_fixture.h"

namespace {

using pc_bios::adapter_type;
using setup_test::VideoMachine;

using VideoCards = VideoMachine;

TEST_F(VideoCards, VgaProbeNamesTheAdapterAndItsModes) {
    struct Case {
        adapter_type type;
        const char* name;
        std::vector<video_mode_entry> modes;
        u8 kind;
        u8 display_kind;
        u16 ega_info;
    };
    const Case cases[] = {
        {adapter_type::cga, "CGA/MDA/HGC", {{0x0f00, 80, 25, 0}}, ADAPTER_CGA, 0, 0x0010},
        {adapter_type::mda, "CGA/MDA/HGC", {{0x0f00, 80, 25, 0}}, ADAPTER_CGA, 0, 0x0010},
        {adapter_type::ega, "EGA", {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}}, ADAPTER_EGA, 0, 0x0003},
        {adapter_type::vga,
         "VGA",
         {{0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0}, {0x0f05, 80, 30, 0},
          {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0}},
         ADAPTER_VGA, DISPLAY_KIND_VGA_TEXT, 0x0003},
    };
    for (const Case& c : cases) {
        use_adapter(c.type);
        SCOPED_TRACE(c.name);
        probe_at_start();
        EXPECT_EQ(std::string(video_cards[VIDEO_CARD_VGA].name), c.name);
        EXPECT_EQ(modes_of(VIDEO_CARD_VGA), c.modes);
        EXPECT_EQ(adapter_kind, c.kind);
        EXPECT_EQ(screen.display_kind, c.display_kind);
        EXPECT_EQ(screen.ega_info, c.ega_info);
    }
}

// An EGA sets its 43-line mode with the 8-point font on 350 lines.
TEST_F(VideoCards, EgaSetsFortyThreeRows) {
    use_adapter(adapter_type::ega);
    run(0x0f01);
    EXPECT_EQ(screen.text_rows, 43);
    EXPECT_EQ(screen.font_height, 8);
    EXPECT_EQ(adapter.displayed_lines(), 350u);
    EXPECT_EQ(far_read8(0, 0x484), 42);  // the BIOS agrees
}

// 80x34: 480 scan lines from the CRTC and the clock select, the 14-point
// font, the display ending at 34 rows of 14 lines; on a colour adapter
// through 0x3d4, in BIOS mode 7 through 0x3b4.
TEST_F(VideoCards, FourHundredEightyLineProgramming) {
    for (const bool mono : {false, true}) {
        SetUp();
        SCOPED_TRACE(mono ? "mode 7" : "mode 3");
        if (mono)
            video_bios(0x0007);
        fake_cpu::cpu().port_log.clear();
        run(0x0f06);
        EXPECT_EQ(adapter.mode, mono ? 7 : 3);
        EXPECT_EQ(adapter.crtc[0x11], 0x0c);
        EXPECT_EQ(adapter.crtc[0x06], 0x0b);
        EXPECT_EQ(adapter.crtc[0x07], 0x3e);
        EXPECT_EQ(adapter.crtc[0x10], 0xea);
        EXPECT_EQ(adapter.crtc[0x12], 0xdb);
        EXPECT_EQ(adapter.crtc[0x15], 0xe7);
        EXPECT_EQ(adapter.crtc[0x16], 0x04);
        EXPECT_EQ(adapter.misc_output, mono ? 0xe6 : 0xe7);
        EXPECT_EQ(adapter.displayed_lines(), 476u);
        EXPECT_EQ(adapter.locked_crtc_writes, 0u);
        EXPECT_EQ(screen.text_rows, 34);
        const u16 used = mono ? 0x3b4 : 0x3d4, unused = mono ? 0x3d4 : 0x3b4;
        u32 writes = 0;
        for (const auto& a : fake_cpu::cpu().port_log) {
            writes += a.is_write && a.port == used;
            EXPECT_FALSE(a.port == unused || a.port == unused + 1) << "port 0x" << std::hex << a.port;
        }
        EXPECT_EQ(writes, 9u);
    }
}

// The font steps: the 8-point font with the print-screen handler that knows
// the rows in use, cursor emulation off and the cursor in lines 6-7 of the
// cell; the 14-point font with emulation off and the cursor in lines 11-12.
// Emulation is off before the shape is set, so the BIOS takes it as given.
TEST_F(VideoCards, FontStepsSetTheCursorForTheirCell) {
    using shape_set = pc_bios::video_adapter::shape_set;
    struct Case {
        u16 request;
        std::vector<shape_set> shapes;
        bool print_screen;
    };
    const Case cases[] = {
        {0x0f00, {}, false},
        {0x0f01, {{0x0607, false}}, true},
        {0x0f02, {{0x0607, false}}, true},
        {0x0f03, {{0x0b0c, false}}, false},
        {0x0f05, {}, false},
        {0x0f06, {{0x0b0c, false}}, false},
        {0x0f07, {{0x0607, false}}, true},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(testing::Message() << std::hex << "request 0x" << c.request);
        run(c.request);
        EXPECT_EQ(adapter.cursor_shape_sets, c.shapes);
        EXPECT_EQ(adapter.cursor_emulation, c.shapes.empty());
        EXPECT_EQ(adapter.alternate_print_screen, c.print_screen);
    }
}

// The recalculated display end replaces bits 8 and 9 in the overflow
// register: an end below 256 (80x30 in the 8-point font the BIOS chose for
// its 200-line text) clears bit 8 that the 480-line timing set, one below
// 512 clears bit 9 that a 768-line graphics mode set.
TEST_F(VideoCards, RecalculatedEndClearsTheHighBitsItDoesNotSet) {
    struct Case {
        const char* name;
        u16 text_scan_lines;
        u16 request;
        u32 lines;
    };
    const Case cases[] = {
        {"80x30, 8-point font", 200, 0x8f05, 30 * 8},
        {"1024x768, 25 rows of 16 lines", 400, 0x8318, 25 * 16},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.name);
        adapter.scan_lines_next_mode = c.text_scan_lines;
        run(c.request);
        EXPECT_EQ(adapter.displayed_lines(), c.lines);
        EXPECT_EQ(adapter.locked_crtc_writes, 0u);
    }
}

// ---- VESA ----

const std::vector<video_mode_entry> SAMPLE_VESA_MODES = {
    {0x203, 80, 25, 0}, {0x301, 640, 480, 8}, {0x311, 640, 480, 16}, {0x318, 1024, 768, 24}};

// Text modes with BIOS output and linear-framebuffer packed-pixel or direct
// colour modes of exactly one plane are listed; planar and banked-only
// modes, packed pixels in no plane or in four, text without BIOS output and
// numbers above 0x1ff are not. The list may lie in the caller's block or
// elsewhere.
TEST_F(VideoCards, VesaProbeListsUsableModes) {
    for (const bool in_block : {true, false}) {
        SetUp();
        SCOPED_TRACE(in_block ? "list in the block" : "list in the BIOS");
        adapter.list_in_block = in_block;
        adapter.vbe_modes.push_back({0x81ff, pc_bios::VBE_LFB_ATTRIBUTES, 640, 480, 8, 4});
        adapter.vbe_modes.push_back({0x0130, pc_bios::VBE_LFB_ATTRIBUTES, 640, 480, 8, 4, 0});
        adapter.vbe_modes.push_back({0x0131, pc_bios::VBE_LFB_ATTRIBUTES, 640, 480, 8, 4, 4});
        probe_at_start();
        EXPECT_EQ(modes_of(VIDEO_CARD_VESA), SAMPLE_VESA_MODES);
        for (const auto& call : calls_of(0x10, 0x4f, 0x01))
            EXPECT_LE(call.cx, 0x1ff);
        EXPECT_EQ(calls_of(0x10, 0x4f, 0x01).size(), adapter.vbe_modes.size() - 1);
        // No "VBE2" asked for: a 2.0 BIOS writes only the 256 bytes there are.
        EXPECT_EQ(std::memcmp(adapter.preset_signature.data(), "\0\0\0\0", 4), 0);
    }
}

// A list without its terminator that runs to the end of its segment stops
// there; what lies at the segment's start is never read as part of it.
TEST_F(VideoCards, VesaListWithoutTerminatorEndsWithItsSegment) {
    adapter.list_in_block = false;
    adapter.list_terminated = false;
    adapter.list_segment = 0xc000;
    adapter.list_offset = 0xfff6;  // five modes fill the segment's last 10 bytes
    adapter.vbe_modes.resize(5);   // 0x003, 0x101, 0x102 (planar), 0x111, 0x118
    const u16 would_wrap_to = 0x0118;  // listed a second time if read
    std::memcpy(&pc.low_memory[0xc0000], &would_wrap_to, 2);
    probe_at_start();
    EXPECT_EQ(calls_of(0x10, 0x4f, 0x01).size(), 5u);
    EXPECT_EQ(modes_of(VIDEO_CARD_VESA), SAMPLE_VESA_MODES);
}

// A list the BIOS put into the caller's 256-byte block without its
// terminator ends with the block: the setup's data after the block (the mode
// block each query rewrites, then the heap the entries go to) is not walked.
TEST_F(VideoCards, VesaListWithoutTerminatorInsideTheBlockEndsWithTheBlock) {
    adapter.list_in_block = true;
    adapter.list_terminated = false;
    // The block has room for 111 mode numbers after offset 0x22: the seven
    // sample modes and 104 the BIOS cannot use.
    for (u16 n = 0x140; adapter.vbe_modes.size() < (256 - 0x22) / 2; ++n)
        adapter.vbe_modes.push_back({n, 0x0000, 640, 480, 8, 4});
    probe_at_start();
    EXPECT_EQ(calls_of(0x10, 0x4f, 0x01).size(), 111u);
    EXPECT_EQ(modes_of(VIDEO_CARD_VESA), SAMPLE_VESA_MODES);
}

TEST_F(VideoCards, VesaListStopsWhenTheHeapIsFull) {
    setup_heap_end = setup_heap_cursor + 2 * sizeof(video_mode_entry) + 7;
    probe_at_start();
    EXPECT_EQ(modes_of(VIDEO_CARD_VESA), std::vector<video_mode_entry>(SAMPLE_VESA_MODES.begin(), SAMPLE_VESA_MODES.begin() + 2));
}

// Without VBE, or before VBE 1.2, the card lists nothing and no EDID is
// asked for; VBE 1.2 lists modes but has no EDID function.
TEST_F(VideoCards, VesaVersionsAndEdid) {
    struct Case {
        u16 version;
        bool edid_supported;
        size_t modes;
        size_t edid_calls;
        bool edid_copied;
    };
    const Case cases[] = {
        {0x0000, false, 0, 0, false},  // no VBE BIOS
        {0x0101, true, 0, 0, false},
        {0x0102, true, 4, 0, false},
        {0x0200, false, 4, 1, false},  // capability query refused
        {0x0300, true, 4, 2, true},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(testing::Message() << "VBE " << std::hex << c.version);
        adapter.vbe_version = c.version;
        adapter.edid = c.edid_supported;
        run(VIDEO_MODE_CURRENT);
        EXPECT_EQ(video_cards[VIDEO_CARD_VESA].mode_count, c.modes);
        const auto edid_calls = calls_of(0x10, 0x4f, 0x15);
        ASSERT_EQ(edid_calls.size(), c.edid_calls);
        if (c.edid_calls >= 1) {
            EXPECT_EQ(edid_calls[0].bx, 0);
            EXPECT_EQ(edid_calls[0].es, 0);
            EXPECT_EQ(edid_calls[0].di, 0);
        }
        if (c.edid_calls == 2) {
            EXPECT_EQ(edid_calls[1].bx, 1);
            EXPECT_EQ(edid_calls[1].cx, 0);
            EXPECT_EQ(edid_calls[1].dx, 0);
            EXPECT_EQ(edid_calls[1].es, setup_segment());
            EXPECT_EQ(edid_calls[1].di, setup_offset(record.edid_block));
        }
        if (c.edid_copied) {
            EXPECT_EQ(std::memcmp(record.edid_block, adapter.edid_block.data(), 128), 0);
        } else {
            for (u8 b : record.edid_block)
                ASSERT_EQ(b, 0x13);
        }
    }
}

// A linear-framebuffer mode fills the screen_block from the mode's block;
// the text fields stay as they were and nothing is restored.
TEST_F(VideoCards, VesaGraphicsModeDescribesTheFramebuffer) {
    pc_bios::put_text(0, 0, "left alone");
    run(0x0311);
    EXPECT_EQ(adapter.vbe_mode, 0x4111);
    EXPECT_EQ(graphic_mode, 1);
    EXPECT_EQ(restore_screen_flag, 0);
    EXPECT_EQ(screen.display_kind, DISPLAY_KIND_VESA_LFB);
    EXPECT_EQ(screen.vesa_mode_attributes, pc_bios::VBE_LFB_ATTRIBUTES);
    EXPECT_EQ(screen.fb_width, 640);
    EXPECT_EQ(screen.fb_height, 480);
    EXPECT_EQ(screen.fb_depth, 16);
    EXPECT_EQ(screen.fb_line_bytes, 1280);
    EXPECT_EQ(screen.fb_pages, 4);
    EXPECT_EQ(screen.fb_base_low, 0xe0000000u);
    EXPECT_EQ(screen.fb_size, 256u);  // the count of 64 KiB units, as reported
    const u8 channels[8] = {5, 11, 6, 5, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&screen.red_bits, channels, 8), 0);
    EXPECT_EQ(screen.vesa_pm_segment, 0xc000);
    EXPECT_EQ(screen.vesa_pm_offset, 0x4321);
    EXPECT_EQ(screen.text_columns, 80);
    EXPECT_EQ(screen.text_rows, 25);
    EXPECT_EQ(calls_of(0x10, 0x4f, 0x08).size(), 0u);  // not a palette mode
    EXPECT_EQ(text_row(0, 80), "left alone");
    EXPECT_EQ(record.header.video_mode_request, 0x0311);
}

// A palette mode's channels are all as wide as the DAC: 8 bits when the
// controller says it can switch and the switch works, else 6.
TEST_F(VideoCards, PaletteModeChannelsFollowTheDac) {
    struct Case {
        bool switchable;
        bool switch_works;
        u8 bits;
        size_t switch_calls;
    };
    const Case cases[] = {{true, true, 8, 1}, {false, true, 6, 0}, {true, false, 6, 1}};
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(testing::Message() << c.switchable << c.switch_works);
        adapter.dac_switchable = c.switchable;
        adapter.dac_switch_works = c.switch_works;
        adapter.pm_interface = false;
        run(0x0301);
        EXPECT_EQ(screen.fb_depth, 8);
        const u8 channels[8] = {c.bits, 0, c.bits, 0, c.bits, 0, c.bits, 0};
        EXPECT_EQ(std::memcmp(&screen.red_bits, channels, 8), 0);
        const auto switches = calls_of(0x10, 0x4f, 0x08);
        ASSERT_EQ(switches.size(), c.switch_calls);
        if (c.switch_calls != 0) {
            EXPECT_EQ(switches[0].bl, 0);
            EXPECT_EQ(switches[0].bh, 8);
        }
        EXPECT_EQ(screen.vesa_pm_segment, 0);
        EXPECT_EQ(screen.vesa_pm_offset, 0);
    }
}

// Modes the VESA card cannot set: unknown to the BIOS, banked only, text
// without BIOS output. The BIOS is never asked to set them.
TEST_F(VideoCards, VesaRefusesModesItCannotUse) {
    for (const u16 mode : {0x0234, 0x0320, 0x0309}) {
        SetUp();
        probe_at_start();
        SCOPED_TRACE(testing::Message() << std::hex << mode);
        EXPECT_EQ(set_video_mode(mode), -1);
        EXPECT_EQ(calls_of(0x10, 0x4f, 0x02).size(), 0u);
        EXPECT_EQ(graphic_mode, 0);
    }
}

TEST_F(VideoCards, VesaTextModeIsForcedAndRestored) {
    probe_at_start();
    ASSERT_EQ(set_video_mode(0x0203), 0);
    EXPECT_EQ(adapter.vbe_mode, 0x0003);
    EXPECT_EQ(graphic_mode, 0);
    EXPECT_EQ(forced_columns, 80);
    EXPECT_EQ(forced_rows, 25);
    EXPECT_EQ(restore_screen_flag, 1);
}

// ---- BIOS ----

// Modes 0x14-0x7f the BIOS sets as text are listed with the size it
// reports; modes the BIOS does not really set are not, nor modes that the
// attribute or the graphics controller calls graphics or that leave the
// cursor off the screen's start. The mode at the start is set again at the
// end.
TEST_F(VideoCards, BiosScanListsTextModesTheBiosSets) {
    adapter.extra_text_modes[0x22] = {100, 37};
    adapter.extra_text_modes[0x54] = {132, 43};
    adapter.extra_graphics_modes[0x6a] = {100, 75};
    adapter.extra_text_modes[0x23] = {80, 30};
    adapter.graphics_misc_after_set[0x23] = 0x0f;  // graphics bit, text memory
    adapter.extra_text_modes[0x24] = {80, 30};
    adapter.cursor_low_after_set[0x24] = 0x50;
    adapter.misbehaving_modes[0x30] = 0x03;  // says 0x30, sets 3
    adapter.misbehaving_modes[0x31] = 0x01;  // says 0x31, sets 1
    probe_at_start();
    const u16 count = bios_probe();
    const std::vector<video_mode_entry> expected = {{0x122, 100, 37, 0}, {0x154, 132, 43, 0}};
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::vector<video_mode_entry>(video_cards[VIDEO_CARD_BIOS].modes, video_cards[VIDEO_CARD_BIOS].modes + count),
              expected);
    EXPECT_EQ(adapter.mode, 3);
    // After 0x31 left the BIOS in mode 1, mode 3 was set again at once.
    const auto sets = calls_of(0x10, 0x00);
    for (size_t i = 0; i + 1 < sets.size(); ++i) {
        if (sets[i].al == 0x31) {
            EXPECT_EQ(sets[i + 1].al, 0x03);
        }
    }
    EXPECT_EQ(restore_screen_flag, 1);
}

// After each mode set the attribute controller's port waits for a value
// (QEMU's VGA BIOS leaves it so too). The scan sets it back to the index
// through input status 1 before it asks for the mode control register, so
// it reads that register and writes no palette entry in passing.
TEST_F(VideoCards, BiosScanReadsTheAttributeModeControlRegister) {
    adapter.extra_text_modes[0x22] = {100, 37};
    adapter.extra_graphics_modes[0x6a] = {100, 75};
    probe_at_start();
    EXPECT_EQ(bios_probe(), 1);
    EXPECT_EQ(adapter.attribute_value_writes, 0u);
    EXPECT_EQ(adapter.attribute_reads, std::vector<u8>(2, 0x10));
}

TEST_F(VideoCards, BiosScanNeedsEgaOrVga) {
    use_adapter(adapter_type::cga);
    probe_at_start();
    EXPECT_EQ(bios_probe(), 0);
    EXPECT_EQ(calls_of(0x10, 0x00).size(), 0u);
}

}  // namespace
