// Flash erase, read and write through "flash_erase" and "flash_data",
// checked against the target model's flash.
#include "tests/c2port/c2port_fixture.h"

#include <random>

namespace {

std::vector<u8> random_image(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<u8> image(size);
    for (u8& byte : image) byte = u8(generator());
    return image;
}

class C2PortFlashTest : public C2PortTest {
protected:
    fake_board* board = nullptr;
    c2port_instance* port = nullptr;

    void open(u16 block_bytes = 512, u16 block_count = 32) {
        board = &add_board(block_bytes, block_count);
        port = add_port("flash", *board);
        ASSERT_FALSE(IS_ERR_OR_NULL(port));
        enable_flash(0);
    }
    std::string data_path() const { return path(0, "flash_data"); }

    // Writes the whole image the way a user's write loop does: each call
    // moves what the core takes, the loop goes on from there.
    void program(const std::vector<u8>& image, size_t request = 4096) {
        size_t offset = 0;
        while (offset < image.size()) {
            size_t count = std::min(request, image.size() - offset);
            ssize_t done = kernel::bin_file_write(data_path(), image.data() + offset, loff_t(offset), count);
            ASSERT_GT(done, 0) << "at offset " << offset;
            offset += size_t(done);
        }
    }
    std::vector<u8> read_back(size_t size) {
        std::vector<u8> content(size);
        size_t offset = 0;
        while (offset < size) {
            ssize_t done = kernel::bin_file_read(data_path(), content.data() + offset, loff_t(offset), 4096);
            EXPECT_EQ(done, 128);
            if (done <= 0) break;
            offset += size_t(done);
        }
        return content;
    }
};

TEST_F(C2PortFlashTest, ProgramsAnImageAndReadsItBack) {
    open();
    board->target().fill_flash(std::vector<u8>(16384, 0x00));
    ASSERT_EQ(write(0, "flash_erase", "1"), 1);
    auto image = random_image(16384, 1);
    program(image);
    EXPECT_EQ(board->target().flash(), image);
    EXPECT_EQ(read_back(image.size()), image);
}

TEST_F(C2PortFlashTest, WritingWithoutEraseOnlyClearsBits) {
    open();
    std::vector<u8> old_content = random_image(16384, 2);
    board->target().fill_flash(old_content);
    auto image = random_image(16384, 3);
    program(image, 128);
    std::vector<u8> expected(image.size());
    for (size_t i = 0; i < image.size(); i++) expected[i] = image[i] & old_content[i];
    EXPECT_EQ(read_back(image.size()), expected);
    EXPECT_NE(expected, image);
}

TEST_F(C2PortFlashTest, RequestsAreCutToBlocksAndToTheFlashEnd) {
    open();
    auto image = random_image(16384, 4);
    board->target().fill_flash(image);
    struct request {
        loff_t offset;
        size_t count;
        ssize_t read_result;
    };
    const request requests[] = {
        {0, 4096, 128}, {100, 50, 50}, {16383, 128, 1}, {16256, 4096, 128}, {16300, 4096, 84},
        {16384, 128, 0}, {20000, 1, 0}, {0, 0, 0},
    };
    for (const request& r : requests) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.count));
        std::vector<u8> buffer(r.count + 1, 0xee);
        EXPECT_EQ(kernel::bin_file_read(data_path(), buffer.data(), r.offset, r.count), r.read_result);
        for (ssize_t i = 0; i < r.read_result; i++) ASSERT_EQ(buffer[size_t(i)], image[size_t(r.offset + i)]);
    }
}

TEST_F(C2PortFlashTest, WritesAtTheEndOfFlash) {
    open();
    ASSERT_EQ(write(0, "flash_erase", "1"), 1);
    std::vector<u8> data(128, 0x11);
    // The last byte only.
    EXPECT_EQ(kernel::bin_file_write(data_path(), data.data(), 16383, data.size()), 1);
    auto flash = board->target().flash();
    EXPECT_EQ(flash[16383], 0x11);
    EXPECT_EQ(flash[16382], 0xff);
    EXPECT_EQ(flash[0], 0xff);
    // At or past the end: refused with a message, nothing sent.
    board->target().clear_frames();
    kernel::clear_log();
    for (loff_t offset : {loff_t(16384), loff_t(70000)}) {
        EXPECT_EQ(kernel::bin_file_write(data_path(), data.data(), offset, 1), -EINVAL);
    }
    EXPECT_TRUE(logged_line("cannot write flash flash\n", LOGLEVEL_ERR));
    EXPECT_TRUE(board->target().frames().empty());
}

TEST_F(C2PortFlashTest, ZeroLengthWriteMovesNothing) {
    open();
    board->target().clear_frames();
    u8 byte = 0;
    EXPECT_EQ(kernel::bin_file_write(data_path(), &byte, 0, 0), 0);
    EXPECT_EQ(kernel::bin_file_write(data_path(), &byte, 16383, 0), 0);
    EXPECT_TRUE(board->target().frames().empty());
    EXPECT_TRUE(kernel::find_log("cannot").empty());
}

TEST_F(C2PortFlashTest, FullAddressSpaceNeverWrapsOntoLowAddresses) {
    open(512, 128);  // 64 KiB: every 16-bit address is flash
    ASSERT_EQ(write(0, "flash_erase", "1"), 1);
    std::vector<u8> data(128, 0x42);
    EXPECT_EQ(kernel::bin_file_write(data_path(), data.data(), 0xff80, data.size()), 128);
    EXPECT_EQ(kernel::bin_file_write(data_path(), data.data(), 0xffff, data.size()), 1);
    EXPECT_EQ(kernel::bin_file_write(data_path(), data.data(), 0x10000, data.size()), -EINVAL);
    auto flash = board->target().flash();
    EXPECT_EQ(flash[0xffff], 0x42);
    EXPECT_EQ(flash[0xff80], 0x42);
    for (size_t i = 0; i < 0xff80; i++) ASSERT_EQ(flash[i], 0xff) << "at " << i;
}

struct target_fault {
    const char* name;
    void (*inject)(c2_target::config&);
    int result;
};

const target_fault target_faults[] = {
    {"InBusy never clears", [](c2_target::config& c) { c.stuck_busy = true; }, -EIO},
    {"OutReady never set", [](c2_target::config& c) { c.no_ready = true; }, -EIO},
    {"command refused", [](c2_target::config& c) { c.status_override = 0x02; }, -EBUSY},
    {"WAIT never answered", [](c2_target::config& c) { c.wait_never = true; }, -EIO},
};

struct exchange {
    const char* name;
    ssize_t (*run)(const std::string& data_path, int id);
    const char* message;
};

const exchange exchanges[] = {
    {"erase",
     [](const std::string&, int id) { return kernel::file_write(C2PortTest::path(id, "flash_erase"), "1"); },
     "cannot erase flash flash\n"},
    {"block read",
     [](const std::string& data, int) {
         char buffer[128];
         return kernel::bin_file_read(data, buffer, 256, sizeof buffer);
     },
     "cannot read flash flash\n"},
    {"block write",
     [](const std::string& data, int) {
         const char buffer[64] = {};
         return kernel::bin_file_write(data, buffer, 256, sizeof buffer);
     },
     "cannot write flash flash\n"},
};

TEST_F(C2PortFlashTest, TargetFaultsFailTheExchangeAndReleaseThePort) {
    open();
    for (const target_fault& fault : target_faults) {
        for (const exchange& x : exchanges) {
            SCOPED_TRACE(std::string(fault.name) + " during " + x.name);
            kernel::clear_log();
            board->target().configure(fault.inject);
            EXPECT_EQ(x.run(data_path(), 0), fault.result);
            EXPECT_TRUE(logged_line(x.message, LOGLEVEL_ERR));
            EXPECT_EQ(port->mutex.state, 0u);
            // Recover the way a user does: clear the fault, reset the
            // target, unlock again; the port works.
            board->target().configure([](c2_target::config& c) { c = c2_target::config{c.flash_bytes}; });
            ASSERT_EQ(write(0, "reset", "1"), 1);
            ASSERT_EQ(write(0, "flash_access", "1"), 1);
            char byte;
            ASSERT_EQ(kernel::bin_file_read(data_path(), &byte, 0, 1), 1);
        }
    }
}

TEST_F(C2PortFlashTest, FailedUnlockLeavesFlashAccessOff) {
    fake_board& b = add_board();
    ASSERT_FALSE(IS_ERR_OR_NULL(add_port("unlock", b)));
    ASSERT_EQ(write(0, "access", "1"), 1);
    b.target().configure([](c2_target::config& c) { c.wait_never = true; });
    EXPECT_EQ(write(0, "flash_access", "1"), -EIO);
    EXPECT_TRUE(logged_line("cannot enable unlock flash programming\n", LOGLEVEL_ERR));
    EXPECT_EQ(read(0, "flash_access").text, "0\n");
    EXPECT_EQ(write(0, "flash_erase", "1"), -EBUSY);
    b.target().configure([](c2_target::config& c) { c.wait_never = false; });
    EXPECT_EQ(write(0, "flash_access", "1"), 1);
    EXPECT_EQ(read(0, "flash_access").text, "1\n");
}

// Each wait has its own limit: InBusy 20 polls, OutReady 10000 polls, a
// WAIT 20 strobes. A target answering on the last allowed one is waited for;
// one later fails the exchange.
TEST_F(C2PortFlashTest, SlowTargetIsWaitedForUpToEachLimit) {
    open();
    struct slowness {
        const char* name;
        void (*set)(c2_target::config&);
        bool in_time;
    };
    const slowness cases[] = {
        {"InBusy clears on poll 20", [](c2_target::config& c) { c.busy_polls = 19; }, true},
        {"InBusy clears on poll 21", [](c2_target::config& c) { c.busy_polls = 20; }, false},
        // The InBusy poll before the OutReady wait also sees OutReady clear.
        {"OutReady on poll 10000", [](c2_target::config& c) { c.ready_polls = 10000; }, true},
        {"OutReady on poll 10001", [](c2_target::config& c) { c.ready_polls = 10001; }, false},
        {"WAIT answered on strobe 20", [](c2_target::config& c) { c.wait_cells = 19; }, true},
        {"erase taking 20 ms", [](c2_target::config& c) { c.erase_ns = 20'000'000; }, true},
        {"erase taking 300 ms", [](c2_target::config& c) { c.erase_ns = 300'000'000; }, false},
    };
    for (const slowness& c : cases) {
        SCOPED_TRACE(c.name);
        board->target().configure([&](c2_target::config& cfg) {
            cfg = c2_target::config{cfg.flash_bytes};
            c.set(cfg);
        });
        EXPECT_EQ(write(0, "flash_erase", "1"), c.in_time ? 1 : -EIO);
        if (!c.in_time) {
            // Start again from a reset target.
            board->target().configure([](c2_target::config& cfg) { cfg = c2_target::config{cfg.flash_bytes}; });
            ASSERT_EQ(write(0, "reset", "1"), 1);
            ASSERT_EQ(write(0, "flash_access", "1"), 1);
        }
    }
    board->target().configure([](c2_target::config& c) {
        c.busy_polls = 19;
        c.ready_polls = 50;
        c.wait_cells = 19;
    });
    auto image = random_image(512, 5);
    program(image);
    EXPECT_EQ(read_back(128), std::vector<u8>(image.begin(), image.begin() + 128));
}

// A data byte the target never took ends the block write at once: no later
// byte is sent after it.
TEST_F(C2PortFlashTest, LostDataByteStopsTheBlockWrite) {
    open();
    // Data frames of a block write: command, status, three parameters,
    // status, then the data bytes; the first data byte hangs.
    board->target().configure([](c2_target::config& c) { c.hang_data_frame = 7; });
    board->target().clear_frames();
    const u8 data[16] = {};
    EXPECT_EQ(kernel::bin_file_write(data_path(), data, 0, sizeof data), -EIO);
    EXPECT_TRUE(logged_line("cannot write flash flash\n", LOGLEVEL_ERR));
    size_t data_writes = 0;
    for (const c2_target::frame& f : board->target().frames())
        if (f.kind == c2_target::frame::data_write) data_writes++;
    EXPECT_EQ(data_writes, 4u);  // command and parameters; the hung byte never completed
}

}  // namespace
