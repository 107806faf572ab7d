// Test fixture for module core: loads the built core.ko into the stand-in
// kernel, registers ports on fake boards through the module's exports and
// checks at the end that no target or board rule was broken (the kernel
// fixture checks for leaks and kernel rule violations).
#pragma once

#include "platform/module_services/testing.h"
#include "tests/c2port/fake_board.h"

#include <memory>
#include <string>
#include <vector>

struct file_read {
    ssize_t result;
    std::string text;
};

class C2PortTest : public kernel::testing::KernelTest {
protected:
    using register_fn = c2port_instance*(const char*, c2port_board_ops*);
    using unregister_fn = void(c2port_instance*);

    void SetUp() override;
    void TearDown() override;

    fake_board& add_board(u16 block_bytes = 128, u16 block_count = 128, bool timed = true);
    // Registers and remembers the port for removal at the end.
    c2port_instance* add_port(const char* name, fake_board& board);
    void remove_port(c2port_instance* port);

public:
    static std::string path(int id, const std::string& file);
    static file_read read(int id, const std::string& file);
    static ssize_t write(int id, const std::string& file, const std::string& text);
    // A log entry at this level whose text is exactly text.
    static bool logged_line(const std::string& text, int level);

protected:
    // Hands the lines to the core and unlocks flash programming.
    void enable_flash(int id);

    register_fn* register_port = nullptr;
    unregister_fn* unregister_port = nullptr;
    std::vector<std::unique_ptr<fake_board>> boards;
    std::vector<c2port_instance*> ports;
};

// Elapsed virtual time of fn in microseconds.
template <typename F>
double virtual_us(F&& fn) {
    u64 start = kernel::now_ns();
    fn();
    return double(kernel::now_ns() - start) / 1000.0;
}
