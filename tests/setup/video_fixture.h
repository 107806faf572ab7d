// The modelled PC with a display adapter, its video BIOS, a keyboard and a
// clock, and the setup's display step ready to run.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "boot/setup/video.h"
#include "boot/setup/video_cards.h"
#include "platform/pc_bios/keyboard_clock.h"
#include "platform/pc_bios/video_adapter.h"
#include "tests/setup/setup_fixture.h"

namespace setup_test {

class VideoMachine : public SetupMachine {
protected:
    void SetUp() override {
        SetupMachine::SetUp();
        use_adapter(pc_bios::adapter_type::vga);
    }

    // A fresh machine with this adapter, a heap, and the loader's request
    // to keep the mode ("normal").
    void use_adapter(pc_bios::adapter_type type) {
        SetupMachine::SetUp();
        pc_bios::install_video_adapter(type);
        pc_bios::install_keyboard_clock();
        give_heap();
        record.header.video_mode_request = VIDEO_MODE_NORMAL;
    }

    pc_bios::video_adapter& adapter = pc_bios::video();
    pc_bios::keyboard_clock& keys = pc_bios::keyboard();
    screen_block& screen = record.screen;

    // The step as the main sequence runs it, with this request.
    void run(u16 request) {
        record.header.video_mode_request = request;
        video_mode_setup();
    }

    // The cards as the start of the step leaves them: table reset, the
    // screen described, the start-class probes run.
    void probe_at_start() {
        video_cards_reset();
        store_screen_params();
        probe_video_cards(VIDEO_PROBE_AT_START);
    }

    std::vector<video_mode_entry> modes_of(u32 card) const {
        const video_card& c = video_cards[card];
        return std::vector<video_mode_entry>(c.modes, c.modes + c.mode_count);
    }

    // BIOS calls of one function: vector, AH and (for INT 10h AH=4Fh) AL.
    std::vector<bios_registers> calls_of(u8 vector, u8 ah, int al = -1) const {
        std::vector<bios_registers> out;
        for (const auto& c : pc.calls)
            if (c.vector == vector && c.in.ah == ah && (al < 0 || c.in.al == al))
                out.push_back(c.in);
        return out;
    }

    // The text row as characters (attributes dropped), trailing blanks cut.
    std::string text_row(u32 row, u32 columns) const {
        std::string s;
        for (u32 x = 0; x < columns; ++x)
            s.push_back(char(pc_bios::text_cell(x, row) & 0xff));
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
};

}  // namespace setup_test

inline bool operator==(const video_mode_entry& a, const video_mode_entry& b) {
    return a.mode_id == b.mode_id && a.columns == b.columns && a.rows == b.rows && a.depth == b.depth;
}

inline std::ostream& operator<<(std::ostream& os, const video_mode_entry& e) {
    return os << std::hex << "{0x" << e.mode_id << std::dec << ", " << e.columns << "x" << e.rows << "x" << e.depth << "}";
}
