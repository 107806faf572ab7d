// Module load, port registration and removal.
#include "tests/c2port/c2port_fixture.h"

#include <algorithm>
#include <cstring>

namespace {

// The banner must appear exactly once in the log and open its record. The class directory and the
// module description are checked separately, because the message alone would not prove that either
// exists.
TEST_F(C2PortTest, LoadPrintsTheBannerAndCreatesTheClass) {
    auto banner = kernel::find_log("Silicon Labs C2 port support v. 0.51.0", LOGLEVEL_INFO);
    ASSERT_EQ(banner.size(), 1u);
    // rfind with position 0 can match only at index 0, so this is a prefix test and not a search.
    EXPECT_EQ(banner[0].text.rfind("Silicon Labs C2 port support v. 0.51.0", 0), 0u);
    auto classes = kernel::list_directory("/sys/class");
    EXPECT_NE(std::find(classes.begin(), classes.end(), "c2port"), classes.end());
    EXPECT_EQ(kernel::module_info("core", "description"),
              std::vector<std::string>{"Silicon Labs C2 port support v. 0.51.0"});
}

// Follows one port from registration to removal. The size in the log line is the product of the
// board's geometry, 512 x 32 = 16384. The device name is looked for in the record's prefix, while
// the port's own name is part of the text.
TEST_F(C2PortTest, RegistrationNamesThePortAndLogsItsGeometry) {
    fake_board& board = add_board(512, 32);
    c2port_instance* port = add_port("board-a", board);
    ASSERT_FALSE(IS_ERR_OR_NULL(port));
    EXPECT_EQ(port->port_id, 0);
    EXPECT_STREQ(port->port_name, "board-a");
    EXPECT_EQ(port->flags, 0);
    EXPECT_STREQ(port->mutex.name, "&c2dev->mutex");
    EXPECT_EQ(kernel::list_directory("/sys/class/c2port"), std::vector<std::string>{"c2port0"});
    auto added = kernel::find_log("C2 port board-a added\n", LOGLEVEL_INFO);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(added[0].prefix.find("c2port0"), std::string::npos);
    EXPECT_TRUE(logged_line("board-a flash has 32 blocks x 512 bytes (16384 bytes total)\n", LOGLEVEL_INFO));
    remove_port(port);
    EXPECT_TRUE(logged_line("C2 port board-a removed\n", LOGLEVEL_INFO));
    EXPECT_FALSE(kernel::file_exists("/sys/class/c2port/c2port0"));
}

// Each round clears one callback in a fresh copy of the board's table, so exactly one is missing
// at a time and the board's own table stays whole. The unchanged kmalloc count shows that the
// refusal comes before any allocation, and the empty trace shows that none of the remaining
// callbacks was called.
TEST_F(C2PortTest, MissingCallbackIsRefusedWithNothingAllocated) {
    using field = void (*)(c2port_board_ops&);
    const field removals[] = {
        [](c2port_board_ops& o) { o.set_access = nullptr; },
        [](c2port_board_ops& o) { o.set_data_direction = nullptr; },
        [](c2port_board_ops& o) { o.get_data = nullptr; },
        [](c2port_board_ops& o) { o.set_data = nullptr; },
        [](c2port_board_ops& o) { o.set_clock = nullptr; },
    };
    fake_board& board = add_board();
    // Only the difference counts, so the base is read just before the refused calls.
    int allocations = kernel::failure_point_calls("kmalloc");
    for (field remove : removals) {
        c2port_board_ops ops = *board.ops();
        remove(ops);
        EXPECT_EQ(PTR_ERR(register_port("broken", &ops)), -EINVAL);
    }
    EXPECT_EQ(PTR_ERR(register_port("none", nullptr)), -EINVAL);
    EXPECT_EQ(kernel::failure_point_calls("kmalloc"), allocations);
    EXPECT_TRUE(kernel::list_directory("/sys/class/c2port").empty());
    EXPECT_EQ(board.take_trace(), "");
}

TEST_F(C2PortTest, RefusesFlashGeometriesTheAddressSpaceCannotHold) {
    struct geometry {
        u16 block_bytes, block_count;
        bool accepted;
    };
    // The limit is 64 KiB inclusive: 512 x 128 = 65536 is accepted, while 65535 x 2 = 131070 is
    // refused. A 16-bit product of 1024 x 128 would be 0, and 65535 x 65535 = 4294836225 does not
    // fit a signed int, so the check needs a wider type.
    const geometry cases[] = {
        {0, 64, false},        {512, 0, false},      {1024, 128, false},  // 128 KiB would wrap
        {65535, 65535, false},  // overflows a signed 32-bit product
        {65535, 2, false},     {512, 128, true},     {1, 1, true},        {65535, 1, true},
    };
    for (const geometry& g : cases) {
        SCOPED_TRACE(std::to_string(g.block_bytes) + " x " + std::to_string(g.block_count));
        fake_board& board = add_board(g.block_bytes, g.block_count);
        c2port_instance* port = register_port("geometry", board.ops());
        if (!g.accepted) {
            EXPECT_EQ(PTR_ERR(port), -EINVAL);
            continue;
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(port));
        file_read size = read(port->port_id, "flash_size");
        // The u16 operands are promoted to int, so the largest accepted product prints as 65536
        // and does not wrap to 0. Refused rows have left the loop body by now, which keeps the
        // overflowing product from being computed here.
        EXPECT_EQ(size.text, std::to_string(g.block_bytes * g.block_count) + "\n");
        unregister_port(port);
    }
    EXPECT_TRUE(kernel::list_directory("/sys/class/c2port").empty());
}

// The kept part is the 26 letters plus "01234". The sysfs text and the stored string are both
// checked, so a missing terminator would show up in either.
TEST_F(C2PortTest, LongNamesAreCutTo31Characters) {
    const char* name = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // 40 characters
    fake_board& board = add_board();
    c2port_instance* port = add_port(name, board);
    ASSERT_FALSE(IS_ERR_OR_NULL(port));
    EXPECT_EQ(read(0, "name").text, std::string(name, 31) + "\n");
    EXPECT_EQ(std::strlen(port->port_name), 31u);
}

// Two ports share one board, which is enough here because only the ids matter. Removing "a" frees
// id 0 while id 1 stays in use, and the next port must take the lowest free id, not 2.
TEST_F(C2PortTest, IdsStartAtZeroAndFreedIdsAreReused) {
    fake_board& board = add_board();
    c2port_instance* a = add_port("a", board);
    c2port_instance* b = add_port("b", board);
    ASSERT_FALSE(IS_ERR_OR_NULL(a));
    ASSERT_FALSE(IS_ERR_OR_NULL(b));
    EXPECT_EQ(a->port_id, 0);
    EXPECT_EQ(b->port_id, 1);
    remove_port(a);
    c2port_instance* c = add_port("c", board);
    ASSERT_FALSE(IS_ERR_OR_NULL(c));
    EXPECT_EQ(c->port_id, 0);
    // Reading by id shows that port 0 now answers as "c" and that port 1 was not disturbed by the
    // reuse.
    EXPECT_EQ(read(0, "name").text, "c\n");
    EXPECT_EQ(read(1, "name").text, "b\n");
}

// Each round makes one step of registration fail, expects that step's error code back unchanged,
// and then registers again to show that nothing was left behind.
TEST_F(C2PortTest, FailuresDuringRegistrationUndoEverything) {
    struct failure {
        const char* point;
        int error;
    };
    const failure failures[] = {{"kmalloc", -ENOMEM}, {"idr_alloc", -ENOSPC}, {"device_create", -EEXIST}};
    fake_board& board = add_board();
    for (const failure& f : failures) {
        SCOPED_TRACE(f.point);
        kernel::fail_nth_call(f.point, 1, f.error);
        EXPECT_EQ(PTR_ERR(register_port("failing", board.ops())), f.error);
        kernel::clear_faults();
        EXPECT_TRUE(kernel::list_directory("/sys/class/c2port").empty());
        // The id of a failed registration is free again.
        c2port_instance* port = register_port("after", board.ops());
        ASSERT_FALSE(IS_ERR_OR_NULL(port));
        // An id still held by the failed attempt would make this 1 or more.
        EXPECT_EQ(port->port_id, 0);
        unregister_port(port);
    }
}

// Callers may pass the result of a registration straight to unregistration without checking it:
// error pointers and null must both be ignored. The log must not gain a "removed" line for a port
// that never existed.
TEST_F(C2PortTest, UnregisteringNullOrAFailedRegistrationIsHarmless) {
    fake_board& board = add_board();
    c2port_board_ops ops = *board.ops();
    ops.set_clock = nullptr;
    c2port_instance* failed = register_port("failed", &ops);
    ASSERT_TRUE(IS_ERR(failed));
    unregister_port(failed);
    unregister_port(nullptr);
    kernel::fail_nth_call("kmalloc", 1, -ENOMEM);
    c2port_instance* no_memory = register_port("no memory", board.ops());
    kernel::clear_faults();
    unregister_port(no_memory);
    EXPECT_TRUE(kernel::find_log("removed").empty());
}

// The fixture has the module loaded, so it is unloaded first and its log dropped; what is found
// afterwards belongs to the failing load. That load must return the error of class_create, stay
// unloaded and leak nothing.
TEST_F(C2PortTest, ClassCreationFailureFailsTheLoad) {
    ASSERT_EQ(kernel::unload_module("core"), 0);
    kernel::clear_log();
    kernel::fail_nth_call("class_create", 1, -ENOMEM);
    EXPECT_EQ(try_load("core"), -ENOMEM);
    kernel::clear_faults();
    EXPECT_TRUE(logged_line("c2port: failed to allocate class\n", LOGLEVEL_ERR));
    EXPECT_FALSE(kernel::module_is_loaded("core"));
    EXPECT_EQ(kernel::leak_report(), "");
    ASSERT_EQ(try_load("core"), 0);  // for TearDown
}

}  // namespace
