// A port_access_table stand-in that records every access, with a scriptable
// 16550 line status register, and a host array standing in for VGA text
// memory. Written from the 16550 register layout: offset 0 transmit holding
// register, offset 5 line status (bit 5: transmit holding register empty).
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/core/boot_record.h"
#include "boot/core/console.h"

namespace runtime_test {

struct port_event {
    bool is_write;
    u16 port;
    u16 value;
    bool operator==(const port_event&) const = default;
};

struct recording_ports {
    std::vector<port_event> events;
    // Answer of a read; by default every port reads "transmitter empty".
    std::function<u8(u16)> answer = [](u16) -> u8 { return UART_TRANSMITTER_EMPTY; };

    // Bytes written to the transmit register of the given base port.
    std::string sent_to(u16 base) const {
        std::string s;
        for (const auto& e : events)
            if (e.is_write && e.port == base + UART_TRANSMIT)
                s.push_back(static_cast<char>(e.value));
        return s;
    }
    size_t reads_of(u16 port) const {
        size_t n = 0;
        for (const auto& e : events)
            n += !e.is_write && e.port == port;
        return n;
    }
    std::vector<port_event> writes_to(u16 first, u16 last) const {
        std::vector<port_event> out;
        for (const auto& e : events)
            if (e.is_write && e.port >= first && e.port <= last)
                out.push_back(e);
        return out;
    }
};

inline recording_ports*& current_ports() {
    static recording_ports* ports = nullptr;
    return ports;
}

inline u8 recorded_read8(u16 port) {
    current_ports()->events.push_back({false, port, 0});
    return current_ports()->answer(port);
}
inline void recorded_write8(u8 value, u16 port) { current_ports()->events.push_back({true, port, value}); }
inline void recorded_write16(u16 value, u16 port) { current_ports()->events.push_back({true, port, value}); }

constexpr u16 COM1 = 0x3f8;
constexpr u16 CRTC_COLOUR = 0x3d4;
// The VGA text window and a guard area behind it that must never change.
constexpr size_t VIDEO_BYTES = VGA_TEXT_WINDOW_BYTES;
constexpr size_t GUARD_BYTES = 0x10000;
constexpr u8 GUARD_FILL = 0xa5;

// Console state for one test: the recording table, a boot record for the
// cursor and host video memory, all restored to "console off" afterwards.
struct console_bench {
    recording_ports ports;
    boot_record record{};
    std::vector<u8> video = std::vector<u8>(VIDEO_BYTES + GUARD_BYTES, GUARD_FILL);

    console_bench() {
        current_ports() = &ports;
        port_access_table = {recorded_read8, recorded_write8, recorded_write16};
        text_console = {};
        boot_record_ptr = reinterpret_cast<uintptr_t>(&record);
        // Attribute bytes 0x07, character bytes '.'.
        for (size_t i = 0; i < VIDEO_BYTES; i += 2) {
            video[i] = '.';
            video[i + 1] = 0x07;
        }
    }
    ~console_bench() {
        port_access_table = {};
        text_console = {};
        boot_record_ptr = 0;
        current_ports() = nullptr;
    }
    console_bench(const console_bench&) = delete;
    console_bench& operator=(const console_bench&) = delete;

    void serial_on(u16 base = COM1) { text_console.serial_base_port = base; }
    void vga_on(u32 columns, u32 rows) {
        text_console.console_columns = columns;
        text_console.console_rows = rows;
        text_console.crtc_port = CRTC_COLOUR;
        text_console.video_memory = reinterpret_cast<uintptr_t>(video.data());
    }
    void cursor_at(u8 column, u8 row) {
        record.screen.cursor_column = column;
        record.screen.cursor_row = row;
    }
    char cell(u32 columns, u32 x, u32 y) const { return static_cast<char>(video[2 * (y * columns + x)]); }
    std::string row_text(u32 columns, u32 y) const {
        std::string s;
        for (u32 x = 0; x < columns; ++x)
            s.push_back(cell(columns, x, y));
        return s;
    }
    bool guard_intact() const {
        for (size_t i = VIDEO_BYTES; i < video.size(); ++i)
            if (video[i] != GUARD_FILL)
                return false;
        return true;
    }
    bool attributes_intact() const {
        for (size_t i = 1; i < VIDEO_BYTES; i += 2)
            if (video[i] != 0x07)
                return false;
        return true;
    }
};

}  // namespace runtime_test
