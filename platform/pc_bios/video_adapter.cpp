// The modelled display adapter and its video BIOS (see video_adapter.h).
#include "platform/pc_bios/video_adapter.h"

#include <cstring>
#include <optional>

#include "platform/fake_cpu/fake_cpu.h"
#include "platform/pc_bios/pc_bios.h"

namespace pc_bios {

namespace {

// The one adapter state that the INT 10h services, the port handlers and the tests (through
// video()) all work on. install_video_adapter assigns over it, so a reference from video() stays
// good across a new install while its settings go back to the defaults.
video_adapter the_adapter;

constexpr u16 VBE_SUCCESS = 0x004f;
constexpr u16 VBE_FAILED = 0x014f;
constexpr u16 VBE_LIST_END = 0xffff;
constexpr u8 CRTC_PROTECT = 0x80;  // register 11h: registers 0-7 locked

// Graphics modes carry columns and rows too, as character cells: set_bios_mode stores them in the
// BIOS data area and divides the scan lines by rows, so rows must not be zero.
struct bios_mode {
    u8 number;
    bool text;
    u16 columns;
    u16 rows;
    bool cga, mda, ega, vga;  // which adapters' BIOSes set it
};

constexpr bios_mode STANDARD_MODES[] = {
    {0x00, true, 40, 25, true, false, true, true},   {0x01, true, 40, 25, true, false, true, true},
    {0x02, true, 80, 25, true, false, true, true},   {0x03, true, 80, 25, true, false, true, true},
    {0x04, false, 40, 25, true, false, true, true},  {0x05, false, 40, 25, true, false, true, true},
    {0x06, false, 80, 25, true, false, true, true},  {0x07, true, 80, 25, false, true, true, true},
    {0x0d, false, 40, 25, false, false, true, true}, {0x0e, false, 80, 25, false, false, true, true},
    {0x0f, false, 80, 25, false, false, true, true}, {0x10, false, 80, 25, false, false, true, true},
    {0x11, false, 80, 30, false, false, false, true}, {0x12, false, 80, 30, false, false, false, true},
    {0x13, false, 40, 25, false, false, false, true},
};

bool is_ega_or_vga() { return the_adapter.type == adapter_type::ega || the_adapter.type == adapter_type::vga; }

// Extra modes are looked up first, so they can replace a standard number, and they are found
// whatever the adapter type. An empty result means this BIOS does not know the mode.
std::optional<bios_mode> find_bios_mode(u8 n) {
    const video_adapter& a = the_adapter;
    if (auto it = a.extra_text_modes.find(n); it != a.extra_text_modes.end())
        return bios_mode{n, true, it->second.first, it->second.second, false, false, true, true};
    if (auto it = a.extra_graphics_modes.find(n); it != a.extra_graphics_modes.end())
        return bios_mode{n, false, it->second.first, it->second.second, false, false, true, true};
    for (const bios_mode& m : STANDARD_MODES) {
        if (m.number != n)
            continue;
        // The row counts only when this adapter's own flag is set: mode 7 on a CGA or mode 13h on
        // an EGA ends up as unknown.
        const bool ok = (a.type == adapter_type::cga && m.cga) || (a.type == adapter_type::mda && m.mda) ||
                        (a.type == adapter_type::ega && m.ega) || (a.type == adapter_type::vga && m.vga);
        if (ok)
            return m;
    }
    return std::nullopt;
}

// The BIOS data area starts at linear 0x400. Used here are 49h (mode), 4Ah (columns, a word), 84h
// (rows minus one) and 85h (character height, a word).
u8* bda(u32 offset) { return &pc().low_memory[0x400 + offset]; }

// Stores the last visible line, lines - 1, as ten bits: the low eight in register 12h, bit 8 in
// bit 1 and bit 9 in bit 6 of register 07h. 400 lines give 399 = 0x18f, so 12h gets 0x8f and bit 1
// of 07h is set. It writes the array directly, so the protect bit does not stop it. lines must be
// 1 to 1024.
void set_vertical_end(u32 lines) {
    video_adapter& a = the_adapter;
    const u32 end = lines - 1;
    a.crtc[0x12] = u8(end);
    a.crtc[0x07] = u8((a.crtc[0x07] & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40));
}

// Fills the screen with blanks of attribute 07h. text_segment() depends on the current mode, so
// the_adapter.mode must already hold the new one.
void clear_text(u16 columns, u16 rows) {
    for (u32 i = 0; i < u32(columns) * rows; ++i) {
        const u32 at = the_adapter.text_segment() * 16u + i * 2;
        pc().low_memory[at] = ' ';
        pc().low_memory[at + 1] = 0x07;
    }
}

// INT 10h AH=00h: a mode the BIOS does not know leaves everything as it was.
void set_bios_mode(u8 al) {
    video_adapter& a = the_adapter;
    // Bit 7 of AL is not part of the number but asks to keep the text: 0x83 sets mode 3 without
    // the clearing at the end.
    u8 n = al & 0x7f;
    // The swap comes before the lookup, so everything below, the reported mode included, belongs
    // to the mode really set.
    if (auto it = a.misbehaving_modes.find(n); it != a.misbehaving_modes.end())
        n = it->second;
    const std::optional<bios_mode> m = find_bios_mode(n);
    if (!m)
        return;
    a.mode = n;
    a.mode_sets++;
    u32 lines = 200;
    // Only VGA text modes follow the choice made through 12h BL=30h. A CGA stays at 200 lines.
    if (a.type == adapter_type::vga)
        lines = m->text ? a.scan_lines_next_mode : 400;
    else if (a.type == adapter_type::ega || a.type == adapter_type::mda)
        lines = 350;
    // Whole lines per row: 400 / 25 = 16, 350 / 25 = 14, 200 / 25 = 8.
    const u8 font = u8(lines / m->rows);
    std::memcpy(bda(0x4a), &m->columns, 2);
    *bda(0x49) = n;
    // A CGA or MDA BIOS does not keep these two fields, so they hold whatever memory had before.
    if (is_ega_or_vga()) {
        *bda(0x84) = u8(m->rows - 1);
        const u16 font_word = font;
        std::memcpy(bda(0x85), &font_word, 2);
    }
    a.crtc[0x11] = 0x8e | CRTC_PROTECT;
    // Register 07h needs its base value before set_vertical_end, which replaces just bits 1 and 6
    // of it.
    a.crtc[0x07] = 0x1f;
    set_vertical_end(lines);
    a.crtc[0x0e] = a.crtc[0x0f] = 0;
    // Bit 0 picks the CRTC ports (see crtc_base): clear for mode 7, which puts them at 0x3b4, set
    // for the others, at 0x3d4.
    a.misc_output = n == 7 ? 0x66 : 0x67;
    a.attribute[0x10] = m->text ? 0x0c : 0x01;
    a.attribute_index = 0x20;  // palette from the registers: display on
    a.attribute_awaits_value = true;
    a.graphics[0x06] = m->text ? 0x0e : 0x05;
    a.cursor_column = a.cursor_row = 0;
    // The overrides come after the plain values, which would otherwise overwrite them. They are
    // looked up by the mode really set, not the one asked for.
    if (auto it = a.graphics_misc_after_set.find(n); it != a.graphics_misc_after_set.end())
        a.graphics[0x06] = it->second;
    if (auto it = a.cursor_low_after_set.find(n); it != a.cursor_low_after_set.end())
        a.crtc[0x0f] = it->second;
    if ((al & 0x80) == 0 && m->text)
        clear_text(m->columns, m->rows);
}

// INT 10h AH=11h with AL=11h or 12h: a ROM font, and the text rows for it.
// The vertical display end stays (as the VGA BIOS that QEMU runs does), so
// a caller that wants the screen to end at the last full row programs it.
void load_font(u8 height) {
    if (!is_ega_or_vga())
        return;
    // Uses the scan lines programmed now: 400 lines give 50 rows of 8 or 28 rows of 14 (392 lines,
    // 8 left over), and 350 lines give 43 rows of 8.
    const u8 rows = u8(the_adapter.displayed_lines() / height);
    *bda(0x84) = u8(rows - 1);
    const u16 font_word = height;
    std::memcpy(bda(0x85), &font_word, 2);
}

// The INT 10h AH=12h functions, chosen by BL. A CGA or MDA returns with the registers untouched,
// so a caller that asked with BL=10h still finds 10h there and can tell that no EGA answered.
void alternate_functions(bios_registers& r) {
    video_adapter& a = the_adapter;
    if (!is_ega_or_vga())
        return;
    switch (r.bl) {
    case 0x10:
        r.bh = a.mode == 7 ? 1 : 0;
        r.bl = 3;  // 256 KiB
        r.cx = 0x0009;
        break;
    case 0x30:
        // AL=12h is the reply that the function exists. An EGA gives none, and its AL comes back
        // as loaded.
        if (a.type == adapter_type::vga) {
            static constexpr u16 lines[] = {200, 350, 400};
            // AL 0, 1 or 2 chooses 200, 350 or 400 lines. A larger AL leaves the choice alone but
            // still gets the reply. The screen does not change until the next text mode set.
            if (r.al <= 2)
                a.scan_lines_next_mode = lines[r.al];
            r.al = 0x12;
        }
        break;
    case 0x20:
        a.alternate_print_screen = true;
        if (a.type == adapter_type::vga)
            r.al = 0x12;
        break;
    case 0x34:
        // AL is both the argument and the reply, so it has to be read before 12h replaces it.
        if (a.type == adapter_type::vga && r.al <= 1) {
            a.cursor_emulation = r.al == 0;
            r.al = 0x12;
        }
        break;
    default: break;
    }
}

// Gives the first entry with the number, or null. The pointer goes into the_adapter.vbe_modes and
// must not be kept across a change of that list.
const vbe_mode_description* find_vbe_mode(u16 number) {
    for (const vbe_mode_description& m : the_adapter.vbe_modes)
        if (m.number == number)
            return &m;
    return nullptr;
}

// Copies bytes because fields such as the dword at 06h are not aligned. Calls name T so that the
// field's width does not follow from the argument's type.
template <class T>
void put(u8* block, u32 offset, T value) {
    std::memcpy(block + offset, &value, sizeof(T));
}

void vbe_controller(bios_registers& r) {
    video_adapter& a = the_adapter;
    u8* block = pc().bytes(r.es, r.di, 256);
    // Must come before the memset, which wipes the signature the caller left there.
    std::memcpy(a.preset_signature.data(), block, 4);
    std::memset(block, 0, 256);
    std::memcpy(block, "VESA", 4);
    put<u16>(block, 0x04, a.vbe_version);
    put<u32>(block, 0x06, 0xc0000000u);
    put<u32>(block, 0x0a, a.dac_switchable ? 1u : 0u);
    put<u16>(block, 0x12, a.total_memory_64k);
    u16 seg = a.list_segment, off = a.list_offset;
    u32 room = 0x10000;
    if (a.list_in_block) {
        // The list goes into the caller's block from 22h on, so 256 - 34 = 222 bytes are left: 111
        // words, the end mark included.
        seg = r.es;
        off = u16(r.di + 0x22);
        room = 256 - 0x22;
    }
    put<u16>(block, 0x0e, off);
    put<u16>(block, 0x10, seg);
    std::vector<u16> list;
    for (const vbe_mode_description& m : a.vbe_modes)
        list.push_back(m.number);
    if (a.list_terminated)
        list.push_back(VBE_LIST_END);
    // Checked before the first word is copied, so a list that is too long stops the test instead
    // of running over the memory behind the block.
    if (list.size() * 2 > room)
        throw std::logic_error("the modelled mode list does not fit where it goes");
    for (u32 i = 0; i < list.size(); ++i)
        std::memcpy(pc().bytes(seg, u16(off + i * 2), 2), &list[i], 2);
    r.ax = VBE_SUCCESS;
}

void vbe_mode_information(bios_registers& r) {
    const vbe_mode_description* m = find_vbe_mode(r.cx);
    // An unknown number reports failure and leaves the caller's block as it was.
    if (m == nullptr) {
        r.ax = VBE_FAILED;
        return;
    }
    u8* block = pc().bytes(r.es, r.di, 256);
    std::memset(block, 0, 256);
    const bool graphics = m->memory_model != 0;
    put<u16>(block, 0x00, m->attributes);
    // Bytes per scan line, with the pixel size rounded up to whole bytes: 1024 pixels of 24 bits
    // take 3072. Text takes two bytes per cell, so 80 columns take 160.
    put<u16>(block, 0x10, u16(graphics ? m->width * ((m->bits_per_pixel + 7) / 8) : m->width * 2));
    put<u16>(block, 0x12, m->width);
    put<u16>(block, 0x14, m->height);
    block[0x18] = m->planes;
    block[0x19] = m->bits_per_pixel;
    block[0x1b] = m->memory_model;
    block[0x1d] = m->image_pages;
    std::memcpy(block + 0x1f, m->channels.data(), 8);
    // Attribute bit 7 announces a linear framebuffer. Without it the address field stays zero from
    // the memset.
    if (graphics && (m->attributes & 0x80) != 0)
        put<u32>(block, 0x28, the_adapter.framebuffer);
    r.ax = VBE_SUCCESS;
}

void vbe_set_mode(bios_registers& r) {
    video_adapter& a = the_adapter;
    // The low nine bits are the mode number and the higher ones are flags: 0x4118 asks for mode
    // 0x118 with the linear framebuffer (bit 14).
    const vbe_mode_description* m = find_vbe_mode(r.bx & 0x1ff);
    const bool linear = (r.bx & 0x4000) != 0;
    // Refused before any state changes. With the sample list 0x4120 fails, as mode 0x120 has no
    // linear framebuffer, while 0x0120 is accepted.
    if (m == nullptr || (linear && (m->attributes & 0x80) == 0)) {
        r.ax = VBE_FAILED;
        return;
    }
    a.vbe_mode = r.bx;
    a.vbe_mode_sets++;
    // Numbers below 0x100 are ordinary BIOS modes and take the full path, with the BIOS data area,
    // the overrides and mode_sets.
    if (m->number < 0x100) {
        set_bios_mode(u8(m->number));
    } else {
        a.mode = 0x7f;  // no BIOS mode number
        if (m->memory_model != 0)
            set_vertical_end(m->height);  // 10 bits reach 1024 lines
        a.attribute[0x10] = 0x01;
        a.attribute_index = 0x20;
        a.attribute_awaits_value = true;
        a.graphics[0x06] = 0x05;
    }
    r.ax = VBE_SUCCESS;
}

void vbe(bios_registers& r) {
    video_adapter& a = the_adapter;
    // Without VBE the registers come back as loaded. The caller sees that AX is not 0x004f.
    if (a.vbe_version == 0)
        return;
    switch (r.al) {
    case 0x00: vbe_controller(r); break;
    case 0x01: vbe_mode_information(r); break;
    case 0x02: vbe_set_mode(r); break;
    case 0x08:
        // Separate from dac_switchable, so a test can have the capability bit promise a switch
        // that then fails.
        if (!a.dac_switch_works) {
            r.ax = VBE_FAILED;
            break;
        }
        // BL=0 sets the width, capped at 8 bits. Any other BL just asks, and both get the width
        // now in force in BH.
        if (r.bl == 0)
            a.dac_bits = r.bh > 8 ? 8 : r.bh;
        r.bh = a.dac_bits;
        r.ax = VBE_SUCCESS;
        break;
    case 0x0a:
        if (!a.pm_interface || a.vbe_version < 0x0200) {
            r.ax = VBE_FAILED;
            break;
        }
        r.es = a.pm_segment;
        r.di = a.pm_offset;
        r.cx = 0x100;
        r.ax = VBE_SUCCESS;
        break;
    case 0x15:
        if (!a.edid || a.vbe_version < 0x0200) {
            r.ax = VBE_FAILED;
            break;
        }
        // BL=1 copies the 128-byte block to ES:DI. Any other BL gets the capability answer in BX
        // and no data.
        if (r.bl == 0x01)
            std::memcpy(pc().bytes(r.es, r.di, 128), a.edid_block.data(), 128);
        else
            r.bx = 0x0102;  // DDC2, 1 second per block
        r.ax = VBE_SUCCESS;
        break;
    default: r.ax = VBE_FAILED; break;
    }
}

// One handler serves every registered AH, so it dispatches on AH again. A function without a case
// returns with its registers unchanged.
void video_service(bios_registers& r) {
    video_adapter& a = the_adapter;
    switch (r.ah) {
    case 0x00: set_bios_mode(r.al); break;
    case 0x01:
        a.cursor_shape = r.cx;
        // Logged with the emulation as it is now, since a later 12h BL=34h would change how the
        // entry reads.
        a.cursor_shape_sets.push_back({r.cx, a.cursor_emulation});
        break;
    case 0x02:
        a.cursor_row = r.dh;
        a.cursor_column = r.dl;
        break;
    case 0x03:
        r.dh = a.cursor_row;
        r.dl = a.cursor_column;
        r.cx = a.cursor_shape;
        break;
    // The columns come from the BIOS data area, so a program that writes there changes the answer.
    // AL is the mode really set, which is how a caller notices a misbehaving mode.
    case 0x0f: {
        u16 columns;
        std::memcpy(&columns, bda(0x4a), 2);
        r.al = a.mode;
        r.ah = u8(columns);
        r.bh = 0;
        break;
    }
    case 0x11:
        if (r.al == 0x11)
            load_font(14);
        else if (r.al == 0x12)
            load_font(8);
        break;
    case 0x12: alternate_functions(r); break;
    case 0x1a:
        // AL=1Ah tells the caller that a VGA BIOS answered. An EGA leaves AL at 0.
        if (a.type == adapter_type::vga && r.al == 0x00) {
            r.al = 0x1a;
            r.bx = a.mode == 7 ? 0x0007 : 0x0008;
        }
        break;
    case 0x4f: vbe(r); break;
    default: break;
    }
}

// Just one CRTC port pair answers at a time. A port of the other pair is not claimed and goes on
// to the next handler.
u16 crtc_base() { return (the_adapter.misc_output & 0x01) != 0 ? 0x3d4 : 0x3b4; }

void write_crtc(u8 index, u8 value) {
    video_adapter& a = the_adapter;
    if (index >= a.crtc.size())
        return;
    // A mode set leaves the protect bit on, so writes to registers 0-7 are dropped and counted
    // until the caller clears bit 7 of 11h. Register 11h itself is above the locked range and
    // stays writable.
    if (index <= 0x07 && (a.crtc[0x11] & CRTC_PROTECT) != 0) {
        a.locked_crtc_writes++;
        return;
    }
    a.crtc[index] = value;
}

// An empty result means the port is not the adapter's, and the hook then asks the handler
// installed before it. An index beyond the modelled registers reads 0xff.
std::optional<u32> video_port_read(u16 port) {
    video_adapter& a = the_adapter;
    if (port == 0x3cc)
        return a.misc_output;
    if (port == crtc_base() + 1)
        return a.crtc_index < a.crtc.size() ? a.crtc[a.crtc_index] : 0xffu;
    if (port == crtc_base() + 6) {  // input status 1
        a.attribute_awaits_value = false;
        return 0u;
    }
    if (port == 0x3c1) {
        // The low five bits are the register number; bit 5 is the display-on flag. Reading here
        // does not turn the index/value order of 0x3c0.
        const u8 index = a.attribute_index & 0x1f;
        a.attribute_reads.push_back(index);
        return index < a.attribute.size() ? a.attribute[index] : 0xffu;
    }
    if (port == 0x3cf)
        return a.graphics_index < a.graphics.size() ? a.graphics[a.graphics_index] : 0xffu;
    return std::nullopt;
}

// Returns false for a port that is not the adapter's, so that the hook passes the write on.
bool video_port_write(u16 port, u8 width, u32 value) {
    video_adapter& a = the_adapter;
    const u8 low = u8(value), high = u8(value >> 8);
    if (port == crtc_base()) {
        a.crtc_index = low;
        // A 16-bit write carries the index in its low byte and the value in its high byte: 0x0c11
        // stores 0x0c in register 11h, which also clears the protect bit.
        if (width == 2)
            write_crtc(low, high);
    } else if (port == crtc_base() + 1) {
        write_crtc(a.crtc_index, low);
    } else if (port == 0x3c0) {
        if (!a.attribute_awaits_value) {
            a.attribute_index = low;
        } else {
            if ((a.attribute_index & 0x1f) < a.attribute.size())
                a.attribute[a.attribute_index & 0x1f] = low;
            a.attribute_value_writes++;
        }
        // Each write flips the turn, so a caller that does not know whose turn it is must read
        // input status 1 first.
        a.attribute_awaits_value = !a.attribute_awaits_value;
    } else if (port == 0x3ce) {
        a.graphics_index = low;
        if (width == 2 && low < a.graphics.size())
            a.graphics[low] = high;
    } else if (port == 0x3c2) {
        // Takes effect at once: changing bit 0 moves the CRTC ports for the next access.
        a.misc_output = low;
    } else {
        return false;
    }
    return true;
}

// A preferred detailed timing of 1024x768, and the checksum byte.
std::array<u8, 128> sample_edid() {
    std::array<u8, 128> e{};
    const u8 header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::memcpy(e.data(), header, 8);
    e[18] = 1;
    e[19] = 4;
    const u8 timing[18] = {0x64, 0x19, 0x00, 0x40, 0x41, 0x00, 0x26, 0x30, 0x18,
                           0x88, 0x36, 0x00, 0x30, 0xe4, 0x10, 0x00, 0x00, 0x18};
    std::memcpy(e.data() + 54, timing, 18);
    u8 sum = 0;
    // The last byte brings the sum of all 128 to zero modulo 256, so a change to any byte must be
    // made before this loop.
    for (u32 i = 0; i < 127; ++i)
        sum = u8(sum + e[i]);
    e[127] = u8(0x100 - sum);
    return e;
}

std::vector<vbe_mode_description> sample_vbe_modes() {
    const std::array<u8, 8> rgb565{5, 11, 6, 5, 5, 0, 0, 0};
    const std::array<u8, 8> rgb888{8, 16, 8, 8, 8, 0, 0, 0};
    return {
        {0x0003, VBE_TEXT_ATTRIBUTES, 80, 25, 4, 0, 4, 8, {}},
        {0x0101, VBE_LFB_ATTRIBUTES, 640, 480, 8, 4, 1, 8, {}},
        {0x0102, VBE_LFB_ATTRIBUTES, 800, 600, 4, 3, 4, 4, {}},   // planar (memory model 3)
        {0x0111, VBE_LFB_ATTRIBUTES, 640, 480, 16, 6, 1, 4, rgb565},
        {0x0118, VBE_LFB_ATTRIBUTES, 1024, 768, 24, 6, 1, 2, rgb888},
        {0x0120, 0x1b, 1280, 1024, 16, 6, 1, 1, rgb565},          // banked only
        {0x0109, 0x0b, 132, 25, 4, 0, 4, 1, {}},                  // text without BIOS output
    };
}

}  // namespace

u32 video_adapter::displayed_lines() const {
    // The reverse of set_vertical_end: bit 1 moves up 7 places to bit 8, and bit 6 moves up 3 to
    // bit 9. 0x8f with bit 1 of 07h set gives 0x18f + 1 = 400.
    return (crtc[0x12] | u32(crtc[0x07] & 0x02) << 7 | u32(crtc[0x07] & 0x40) << 3) + 1;
}

// Judged by the attribute controller, so an entry in graphics_misc_after_set does not change the
// answer.
bool video_adapter::graphics_mode() const { return (attribute[0x10] & 0x01) != 0; }

video_adapter& video() { return the_adapter; }

void install_video_adapter(adapter_type type) {
    the_adapter = video_adapter{};
    video_adapter& a = the_adapter;
    a.type = type;
    if (type == adapter_type::vga) {
        a.vbe_modes = sample_vbe_modes();
        a.edid_block = sample_edid();
    } else {
        a.vbe_version = 0;
    }
    pc().serve(0x10, 0x00, video_service);
    for (u8 ah : {0x01, 0x02, 0x03, 0x0f, 0x11, 0x12, 0x1a, 0x4f})
        pc().serve(0x10, ah, video_service);

    fake_cpu::processor& cpu = fake_cpu::cpu();
    // The handlers already on the ports are kept and called for whatever the adapter does not
    // claim. A second install without reset() would put another layer on top, with both layers
    // using the same the_adapter.
    auto next_read = cpu.on_port_read;
    auto next_write = cpu.on_port_write;
    cpu.on_port_read = [next_read](u16 port, u8 width) -> std::optional<u32> {
        if (auto v = video_port_read(port))
            return v;
        return next_read ? next_read(port, width) : std::nullopt;
    };
    cpu.on_port_write = [next_write](u16 port, u8 width, u32 value) {
        if (!video_port_write(port, width, value) && next_write)
            next_write(port, width, value);
    };
    // Runs after the type is set, because the mode lookup and the scan lines depend on it.
    set_bios_mode(type == adapter_type::mda ? 7 : 3);
    // The power-on mode set does not count, so tests see just those the setup makes.
    a.mode_sets = 0;
}

// The character is in the low byte and the attribute in the high one. Columns come from the BIOS
// data area: column 5, row 2 at 80 columns is cell 165, 330 bytes into text memory. The position
// is not checked against the screen size.
u16 text_cell(u32 column, u32 row) {
    u16 columns, cell;
    std::memcpy(&columns, &pc().low_memory[0x44a], 2);
    std::memcpy(&cell, &pc().low_memory[the_adapter.text_segment() * 16u + (row * columns + column) * 2], 2);
    return cell;
}

// Cells follow each other in memory, so text longer than the row continues on the next one. The
// cursor does not move.
void put_text(u32 column, u32 row, const char* text, u8 attribute) {
    u16 columns;
    std::memcpy(&columns, &pc().low_memory[0x44a], 2);
    for (u32 i = 0; text[i] != '\0'; ++i) {
        const u32 at = the_adapter.text_segment() * 16u + (row * columns + column + i) * 2;
        pc().low_memory[at] = u8(text[i]);
        pc().low_memory[at + 1] = attribute;
    }
}

}  // namespace pc_bios
