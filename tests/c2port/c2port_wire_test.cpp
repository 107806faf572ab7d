// Line traces of the C2 frames as the files drive them, checked against the
// frame layout of the C2 interface: START, INS (LSB first), ADDRESS or
// LENGTH and DATA, WAIT, STOP; every strobe 1 us low with interrupts off and
// 1 us high. Trace letters are explained in fake_board.h.
#include "tests/c2port/c2port_fixture.h"

#include <cstring>

namespace {

// One clock strobe, low and then high, in the letters of the line trace.
const std::string STROBE = "_^";

// Bits sent by the core, lowest first: the line is set before the strobe that clocks it. For
// example, out_bits(2, 2) is "0_^1_^".
std::string out_bits(unsigned value, int count) {
    std::string s;
    for (int i = 0; i < count; i++) s += ((value >> i) & 1 ? "1" : "0") + STROBE;
    return s;
}

// Bits sent by the target: the line is sampled after the strobe, so the "?" follows the clock
// letters, the reverse of out_bits.
std::string in_bits(int count) {
    std::string s;
    for (int i = 0; i < count; i++) s += STROBE + "?";
    return s;
}

// The core takes the data line only after the START strobe. With ins 3 this gives "_^D1_^1_^".
std::string start(unsigned ins) { return STROBE + "D" + out_bits(ins, 2); }

// 1 START, 2 INS, 8 address and 1 STOP strobe make 12. The line is released before STOP.
std::string address_write(uint8_t address) { return start(3) + out_bits(address, 8) + "R" + STROBE; }
// Also 12 strobes, but the line is released straight after INS because the target drives the
// address bits.
std::string address_read() { return start(2) + "R" + in_bits(8) + STROBE; }
// WAIT answered on strobe `cells`; 0: never answered, the frame ends after
// 20 strobes without STOP.
std::string data_write(uint8_t value, int cells = 1) {
    // START, INS, a two-bit LENGTH of 0 and 8 data bits take 1 + 2 + 2 + 8 = 13 strobes before
    // WAIT. The timeout case counts these as 13 * 2 us.
    std::string s = start(1) + out_bits(0, 2) + out_bits(value, 8) + "R";
    return cells ? s + in_bits(cells) + STROBE : s + in_bits(20);
}
// Only 1 + 2 + 2 = 5 strobes come before WAIT here, since the data follows it. An unanswered WAIT
// therefore ends the frame with no data bits sampled.
std::string data_read(int cells = 1) {
    std::string s = start(0) + out_bits(0, 2) + "R";
    return cells ? s + in_bits(cells) + in_bits(8) + STROBE : s + in_bits(20);
}

// Strobe counts and waits: 2 us a strobe, 1 us after each unanswered WAIT
// strobe.
constexpr double ADDRESS_FRAME_US = 12 * 2;
// Reads and writes both come to 15 strobes when WAIT is answered at once. Each unanswered WAIT
// strobe adds 2 + 1 = 3 us, so an answer on the 20th costs 19 * 3 = 57 us more.
constexpr double DATA_FRAME_US = 15 * 2;
// Expected once per unlock, after both data writes. An unlock that fails on the first write has no
// such wait.
constexpr double UNLOCK_SETTLE_US = 25000;

// One access to one file, with everything it must cause: result, text, line trace, elapsed virtual
// time and error message. For flash_data the length of text also sets how many bytes are
// requested, so it must not be empty or hold a zero byte.
struct trace_case {
    const char* name;
    bool flash;                // unlock flash programming first
    void (*target_setup)(c2_target::config&);
    int high_value;
    const char* file;
    const char* written;       // nullptr: the file is read
    ssize_t result;
    const char* text;          // what a read returns
    std::string trace;
    double us;
    const char* message = nullptr;  // the one error logged, if any
};

// For rows that keep the defaults the test loop sets before each case.
void instant(c2_target::config&) {}

// The expected traces are composed from the frame builders, and the times are derived from the
// number of frames. The one-byte block read has 8 address frames and 7 data frames: 8 * 24 + 7 *
// 30 = 402 us. The 20th WAIT strobe is the last that can be answered: wait_cells = 19 still
// succeeds, while no answer gives -EIO after 20 samples.
std::vector<trace_case> trace_cases() {
    return {
        {"dev_id, WAIT answered on the first strobe", false, instant, 1, "dev_id", nullptr, 3, "15\n",
         address_write(0x00) + data_read(1), ADDRESS_FRAME_US + DATA_FRAME_US},
        {"rev_id, WAIT answered on the 20th strobe", false,
         [](c2_target::config& c) { c.wait_cells = 19; }, 1, "rev_id", nullptr, 2, "2\n",
         address_write(0x01) + data_read(20), ADDRESS_FRAME_US + DATA_FRAME_US + 19 * 3},
        {"dev_id, WAIT never answered", false, [](c2_target::config& c) { c.wait_never = true; }, 1, "dev_id",
         nullptr, -EIO, "", address_write(0x00) + data_read(0), ADDRESS_FRAME_US + 5 * 2 + 20 * 3,
         "cannot read from trace\n"},
        {"dev_id with a high line read as 0x40", false, instant, 0x40, "dev_id", nullptr, 3, "15\n",
         address_write(0x00) + data_read(1), ADDRESS_FRAME_US + DATA_FRAME_US},
        {"dev_id with a high line read as -1", false, instant, -1, "dev_id", nullptr, 3, "15\n",
         address_write(0x00) + data_read(1), ADDRESS_FRAME_US + DATA_FRAME_US},
        {"flash unlock", false, instant, 1, "flash_access", "1", 1, "",
         address_write(0x02) + data_write(0x02) + data_write(0x01),
         ADDRESS_FRAME_US + 2 * DATA_FRAME_US + UNLOCK_SETTLE_US},
        {"flash unlock, WAITs answered on the 20th strobe", false,
         [](c2_target::config& c) { c.wait_cells = 19; }, 1, "flash_access", "1", 1, "",
         address_write(0x02) + data_write(0x02, 20) + data_write(0x01, 20),
         ADDRESS_FRAME_US + 2 * (DATA_FRAME_US + 19 * 3) + UNLOCK_SETTLE_US},
        {"flash unlock, WAIT never answered", false, [](c2_target::config& c) { c.wait_never = true; }, 1,
         "flash_access", "1", -EIO, "", address_write(0x02) + data_write(0x02, 0),
         ADDRESS_FRAME_US + 13 * 2 + 20 * 3, "cannot enable trace flash programming\n"},
        // Offset 0x0102 goes out high byte first; the flash holds a ramp.
        {"block read of one byte", true, instant, 1, "flash_data", nullptr, 1, "\x02",
         address_write(0xb4) + data_write(0x06) + address_read() + address_read() + data_read() +
             data_write(0x01) + address_read() + data_write(0x02) + address_read() + data_write(0x01) +
             address_read() + address_read() + data_read() + address_read() + data_read(),
         ADDRESS_FRAME_US * 8 + DATA_FRAME_US * 7},
        {"block write of one byte", true, instant, 1, "flash_data", "\x5a", 1, "",
         address_write(0xb4) + data_write(0x07) + address_read() + address_read() + data_read() +
             data_write(0x01) + address_read() + data_write(0x02) + address_read() + data_write(0x01) +
             address_read() + address_read() + data_read() + data_write(0x5a) + address_read() +
             address_read(),
         ADDRESS_FRAME_US * 9 + DATA_FRAME_US * 7},
        {"device erase", true, instant, 1, "flash_erase", "1", 1, "",
         address_write(0xb4) + data_write(0x03) + address_read() + address_read() + data_read() +
             data_write(0xde) + address_read() + data_write(0xad) + address_read() + data_write(0xa5) +
             address_read() + address_read(),
         ADDRESS_FRAME_US * 7 + DATA_FRAME_US * 5},
        {"reset pulse", false, instant, 1, "reset", "1", 1, "", "_^", 26},
    };
}

TEST_F(C2PortTest, FramesPutTheirFieldsOnTheLinesInOrder) {
    fake_board& board = add_board();
    c2port_instance* port = add_port("trace", board);
    ASSERT_FALSE(IS_ERR_OR_NULL(port));
    ASSERT_EQ(write(0, "access", "1"), 1);
    // u8(i) wraps every 256 bytes, so the byte at offset 0x0102 is 0x02, which is what the block
    // read expects.
    std::vector<u8> ramp(16384);
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = u8(i);
    board.target().fill_flash(ramp);
    for (const trace_case& c : trace_cases()) {
        SCOPED_TRACE(c.name);
        // Both WAIT settings are put back before the row's own set-up runs. Otherwise a row that
        // never answers would break the rows after it, including their flash unlock.
        board.target().configure([&](c2_target::config& cfg) {
            cfg.wait_cells = 0;
            cfg.wait_never = false;
            c.target_setup(cfg);
        });
        board.set_high_value(c.high_value);
        // The unlock must come before the trace and log are emptied and before the clock is
        // measured, so that its frames and settle time are not charged to the row.
        if (c.flash) enable_flash(0);
        board.take_trace();
        kernel::clear_log();
        file_read r{};
        double us = virtual_us([&] {
            if (std::string(c.file) == "flash_data") {
                const loff_t offset = 0x0102;
                char bytes[128];
                if (c.written)
                    r.result = kernel::bin_file_write(path(0, c.file), c.written, offset, std::strlen(c.written));
                else if ((r.result = kernel::bin_file_read(path(0, c.file), bytes, offset, std::strlen(c.text))) > 0)
                    r.text.assign(bytes, size_t(r.result));
            } else if (c.written)
                r.result = write(0, c.file, c.written);
            else
                r = read(0, c.file);
        });
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(board.take_trace(), c.trace);
        EXPECT_DOUBLE_EQ(us, c.us);
        auto errors = kernel::find_log("", LOGLEVEL_ERR);
        EXPECT_EQ(errors.size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_TRUE(logged_line(c.message, LOGLEVEL_ERR));
        }
    }
    // The reset pulse leaves the same "_^" in the trace as a plain strobe. Its 26 us and this
    // count tell them apart, and no other row may reset the target.
    EXPECT_EQ(board.target().resets(), 1u);
}

// The frame is spelled out by hand here, so a mistake in the trace builders above cannot hide a
// wrong bit order.
TEST_F(C2PortTest, AddressWriteOfFpdatSendsItsBitsLeastSignificantFirst) {
    fake_board& board = add_board();
    ASSERT_FALSE(IS_ERR_OR_NULL(add_port("bits", board)));
    enable_flash(0);
    // Drops the unlock's frames; the next frame on the trace is then the erase's address write.
    board.take_trace();
    ASSERT_EQ(write(0, "flash_erase", "1"), 1);
    // START, take C2D, INS 1 1, address 0xb4 as 0 0 1 0 1 1 0 1, release, STOP.
    const std::string fpdat = "_^D1_^1_^0_^0_^1_^0_^1_^1_^0_^1_^R_^";
    // Only the first frame is compared; the rest of the erase is covered by the table of traces.
    EXPECT_EQ(board.take_trace().substr(0, fpdat.size()), fpdat);
}

// Each take_trace also empties the trace, so every expectation covers one step. On taking access
// the clock is set high before the lines are switched over, and no "_" appears in any step, so the
// target sees no strobe.
TEST_F(C2PortTest, AccessHandsTheLinesOverWithoutAClockEdge) {
    fake_board& board = add_board();
    ASSERT_FALSE(IS_ERR_OR_NULL(add_port("lines", board)));
    EXPECT_EQ(board.take_trace(), "A0");  // registration gives the lines back to the board
    ASSERT_EQ(write(0, "access", "1"), 1);
    EXPECT_EQ(board.take_trace(), "^A1R");
    EXPECT_TRUE(board.target().clock_line());
    ASSERT_EQ(write(0, "access", "0"), 1);
    EXPECT_EQ(board.take_trace(), "A0");
}

}  // namespace
