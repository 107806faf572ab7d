// Captures what the stub prints on its serial console, so a test can check
// the exact message of a warning or of a halt.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "boot/core/console.h"

class console_capture {
public:
    static constexpr u16 PORT = 0x3f8;

    console_capture() {
        text().clear();
        port_access_table = {read_line_status, write_byte, write_word};
        text_console = {};
        text_console.serial_base_port = PORT;
    }
    ~console_capture() {
        port_access_table = {};
        text_console = {};
    }
    console_capture(const console_capture&) = delete;
    console_capture& operator=(const console_capture&) = delete;

    const std::string& printed() const { return text(); }
    void clear() { text().clear(); }

    // The console's rendering of a message: CR before every LF.
    static std::string as_printed(const std::string& message) {
        std::string out;
        for (char c : message) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    }
    static std::string halt_text(const std::string& message) {
        return as_printed("\n\n" + message + "\n\n") + " -- System halted";
    }
    static std::string warning_text(const std::string& message) { return as_printed("\n\n" + message + "\n\n"); }

private:
    static std::string& text() {
        static std::string captured;
        return captured;
    }
    static u8 read_line_status(u16) { return UART_TRANSMITTER_EMPTY; }
    static void write_byte(u8 value, u16 port) {
        if (port == PORT + UART_TRANSMIT) text().push_back(char(value));
    }
    static void write_word(u16, u16) {}
};

// Runs a statement that must stop the boot with halt_with_error(message).
#define EXPECT_HALTS_WITH(capture, statement, message)                              \
    do {                                                                            \
        (capture).clear();                                                          \
        EXPECT_THROW(statement, boot_halted);                                       \
        EXPECT_EQ((capture).printed(), console_capture::halt_text(message));        \
    } while (0)
