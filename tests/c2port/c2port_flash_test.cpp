// Flash erase, read and write through "flash_erase" and "flash_data",
// checked against the target model's flash.
#include "tests/c2port/c2port_fixture.h"

#include <algorithm>
#include <cstdio>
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

// Exchanges that lose one data frame's WAIT, each frame in turn. The block
// write and read move 4 bytes; the write lands on erased bytes, so success
// shows as exactly these bytes.
constexpr loff_t LOST_WRITE_AT = 0x0700;
constexpr u8 LOST_WRITE_DATA[] = {0x40, 0x41, 0x42, 0x43};
constexpr loff_t LOST_READ_AT = 0x0720;
constexpr size_t LOST_READ_BYTES = 4;

struct lossy_exchange {
    const char* name;
    // Data frames of the exchange, writes and reads: an erase is command,
    // status, three arming bytes; a block command is command, status,
    // three parameters, status, then one frame per byte.
    unsigned data_frames;
    ssize_t done;
    const char* message;
    ssize_t (*run)(const std::string& data_path, u8* read_buffer);
    // The flash once the exchange has done its work.
    void (*apply)(std::vector<u8>& flash);
    bool reads;  // success also means the buffer holds the flash bytes
};

const lossy_exchange lossy_exchanges[] = {
    {"erase", 5, 1, "cannot erase flash flash\n",
     [](const std::string&, u8*) { return kernel::file_write(C2PortTest::path(0, "flash_erase"), "1"); },
     [](std::vector<u8>& flash) { std::fill(flash.begin(), flash.end(), u8(0xff)); }, false},
    {"block write", 6 + sizeof LOST_WRITE_DATA, ssize_t(sizeof LOST_WRITE_DATA), "cannot write flash flash\n",
     [](const std::string& data, u8*) {
         return kernel::bin_file_write(data, LOST_WRITE_DATA, LOST_WRITE_AT, sizeof LOST_WRITE_DATA);
     },
     [](std::vector<u8>& flash) {
         std::copy(std::begin(LOST_WRITE_DATA), std::end(LOST_WRITE_DATA), flash.begin() + LOST_WRITE_AT);
     },
     false},
    {"block read", 6 + LOST_READ_BYTES, ssize_t(LOST_READ_BYTES), "cannot read flash flash\n",
     [](const std::string& data, u8* buffer) {
         return kernel::bin_file_read(data, buffer, LOST_READ_AT, LOST_READ_BYTES);
     },
     [](std::vector<u8>&) {}, true},
};

// Empty when every byte of the flash holds what one of the two allowed
// contents holds there; else the first stray byte and how many there are.
std::string stray_bytes(const std::vector<u8>& flash, const std::vector<u8>& allowed,
                        const std::vector<u8>& also_allowed) {
    size_t count = 0, first = 0;
    for (size_t i = 0; i < flash.size(); i++) {
        if (flash[i] == allowed[i] || flash[i] == also_allowed[i]) continue;
        if (count++ == 0) first = i;
    }
    if (count == 0) return "";
    char text[96];
    snprintf(text, sizeof text, "%zu stray bytes, first at 0x%04zx: 0x%02x, expected 0x%02x", count, first,
             flash[first], allowed[first]);
    return text;
}

// A data frame whose WAIT runs out fails the exchange with -EIO, whichever
// byte it carried. Just after an erase its final status is still unread,
// so OutReady is up and the waits after a lost byte cannot notice it. A
// result that claims success must show on the flash; a failure changes
// nothing the exchange was not asked to change.
TEST_F(C2PortFlashTest, LostDataFrameNeverReadsAsDone) {
    open();
    std::vector<u8> old = random_image(16384, 6);
    std::fill_n(old.begin() + LOST_WRITE_AT, sizeof LOST_WRITE_DATA, u8(0xff));
    for (const lossy_exchange& x : lossy_exchanges) {
        std::vector<u8> done = old;
        x.apply(done);
        for (bool after_erase : {false, true}) {
            // lost 0: nothing lost, the exchange succeeds.
            for (unsigned lost = 0; lost <= x.data_frames; lost++) {
                SCOPED_TRACE(std::string(x.name) + (after_erase ? " after an erase" : " on a fresh target") +
                             ", data frame " + std::to_string(lost) + " lost");
                board->target().configure([](c2_target::config& c) { c = c2_target::config{c.flash_bytes}; });
                ASSERT_EQ(write(0, "reset", "1"), 1);
                ASSERT_EQ(write(0, "flash_access", "1"), 1);
                if (after_erase) ASSERT_EQ(write(0, "flash_erase", "1"), 1);
                board->target().fill_flash(old);
                board->target().configure([&](c2_target::config& c) { c.hang_data_frame = lost; });
                kernel::clear_log();
                u8 buffer[LOST_READ_BYTES];
                std::fill(std::begin(buffer), std::end(buffer), u8(0xee));

                ssize_t result = x.run(data_path(), buffer);
                auto flash = board->target().flash();
                if (result == x.done) {
                    EXPECT_EQ(stray_bytes(flash, done, done), "") << "claimed done";
                    if (x.reads)
                        EXPECT_TRUE(std::equal(std::begin(buffer), std::end(buffer), old.begin() + LOST_READ_AT))
                            << "claimed read";
                } else {
                    EXPECT_EQ(stray_bytes(flash, old, done), "") << "failed";
                }
                EXPECT_EQ(result, lost == 0 ? x.done : -EIO);
                EXPECT_EQ(logged_line(x.message, LOGLEVEL_ERR), lost != 0);
            }
        }
    }
}

}  // namespace
