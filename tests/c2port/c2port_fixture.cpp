/*
 * Loads the module, looks up its register and unregister exports and drives its ports through
 * their sysfs files. SetUp must succeed before a port can be added, since add_port calls through
 * the pointer found there. Ports and boards created on the way are kept in two lists that TearDown
 * works off.
 */
#include "tests/c2port/c2port_fixture.h"

#include <algorithm>

void C2PortTest::SetUp() {
    KernelTest::SetUp();
    ASSERT_NE(load("core"), nullptr);
    register_port = symbol<register_fn>("c2port_device_register");
    unregister_port = symbol<unregister_fn>("c2port_device_unregister");
    ASSERT_NE(register_port, nullptr);
    ASSERT_NE(unregister_port, nullptr);
}

void C2PortTest::TearDown() {
    if (unregister_port)
        for (c2port_instance* port : ports) unregister_port(port);
    ports.clear();
    // Checked only after the ports are unregistered, so faults caused by the removal count too.
    for (auto& board : boards) {
        for (const std::string& fault : board->target().faults()) ADD_FAILURE() << "target: " << fault;
        EXPECT_EQ(board->board_faults(), "");
    }
    KernelTest::TearDown();
}

fake_board& C2PortTest::add_board(u16 block_bytes, u16 block_count, bool timed) {
    // Each board is its own heap object, so references handed out earlier survive growth of the
    // vector.
    boards.push_back(std::make_unique<fake_board>(block_bytes, block_count, timed));
    return *boards.back();
}

c2port_instance* C2PortTest::add_port(const char* name, fake_board& board) {
    c2port_instance* port = register_port(name, board.ops());
    if (!IS_ERR_OR_NULL(port)) ports.push_back(port);
    return port;
}

void C2PortTest::remove_port(c2port_instance* port) {
    // Forgotten before it is unregistered, so TearDown does not unregister it a second time.
    ports.erase(std::remove(ports.begin(), ports.end(), port), ports.end());
    unregister_port(port);
}

std::string C2PortTest::path(int id, const std::string& file) {
    return "/sys/class/c2port/c2port" + std::to_string(id) + "/" + file;
}

file_read C2PortTest::read(int id, const std::string& file) {
    file_read r;
    r.result = kernel::file_read(path(id, file), &r.text);
    return r;
}

ssize_t C2PortTest::write(int id, const std::string& file, const std::string& text) {
    return kernel::file_write(path(id, file), text);
}

bool C2PortTest::logged_line(const std::string& text, int level) {
    for (const auto& entry : kernel::find_log(text, level))
        if (entry.text == text) return true;
    return false;
}

void C2PortTest::enable_flash(int id) {
    ASSERT_EQ(write(id, "access", "1"), 1);
    ASSERT_EQ(write(id, "flash_access", "1"), 1);
}
