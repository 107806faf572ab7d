// Every file of a port in the three states a user steps through: lines
// with the board, lines with the core, and flash programming unlocked.
#include "tests/c2port/c2port_fixture.h"

namespace {

// The values index the result and text arrays of file_case, so their order must match the order of
// the table's columns.
enum state { OFF, ACCESS, FLASH };

struct file_case {
    const char* file;
    const char* written;        // nullptr: read
    ssize_t result[3];          // per state; > 0 for reads: the length of text
    // Left null by the rows that write and by the flash_data read, since only reads of the text
    // files compare it.
    const char* text[3];
};

// Geometry 256 x 64 = 16 KiB; device id 0x0f, revision 0x02.
const file_case file_cases[] = {
    {"name", nullptr, {7, 7, 7}, {"matrix\n", "matrix\n", "matrix\n"}},
    {"flash_blocks_num", nullptr, {3, 3, 3}, {"64\n", "64\n", "64\n"}},
    {"flash_block_size", nullptr, {4, 4, 4}, {"256\n", "256\n", "256\n"}},
    {"flash_size", nullptr, {6, 6, 6}, {"16384\n", "16384\n", "16384\n"}},
    {"access", nullptr, {2, 2, 2}, {"0\n", "1\n", "1\n"}},
    {"flash_access", nullptr, {2, 2, 2}, {"0\n", "0\n", "1\n"}},
    {"dev_id", nullptr, {-EBUSY, 3, 3}, {"", "15\n", "15\n"}},
    {"rev_id", nullptr, {-EBUSY, 2, 2}, {"", "2\n", "2\n"}},
    {"reset", "1", {-EBUSY, 1, 1}, {}},
    {"flash_access", "1", {-EBUSY, 1, 1}, {}},
    {"flash_erase", "1", {-EBUSY, -EBUSY, 1}, {}},
    {"flash_data", nullptr, {-EBUSY, -EBUSY, 128}, {}},
    {"flash_data", "\x5a", {-EBUSY, -EBUSY, 1}, {}},
    {"access", "x", {-EINVAL, -EINVAL, -EINVAL}, {}},
    {"flash_access", "on", {-EINVAL, -EINVAL, -EINVAL}, {}},
};

class C2PortFilesTest : public C2PortTest {
protected:
    // Each state from scratch: the flash flag outlives "access" 0.
    void enter(state s) {
        // Access comes on first even for OFF, because without it a flash_access write is refused
        // with -EBUSY. The flash_access write then replaces whatever flag the previous case left,
        // and only after that may access go off again.
        ASSERT_EQ(write(0, "access", "1"), 1);
        ASSERT_EQ(write(0, "flash_access", s == FLASH ? "1" : "0"), 1);
        if (s == OFF) {
            ASSERT_EQ(write(0, "access", "0"), 1);
        }
        // Drops what these writes logged, so that the log checks see only the request under test.
        kernel::clear_log();
    }
};

TEST_F(C2PortFilesTest, EachFileInEachAccessState) {
    fake_board& board = add_board(256, 64);
    ASSERT_FALSE(IS_ERR_OR_NULL(add_port("matrix", board)));
    for (const file_case& c : file_cases) {
        for (state s : {OFF, ACCESS, FLASH}) {
            SCOPED_TRACE(std::string(c.file) + (c.written ? " write in state " : " read in state ") +
                         std::to_string(s));
            enter(s);
            // A failed ASSERT inside enter() returns from enter() alone, so the test has to stop
            // here itself or it would judge the case in the wrong state.
            if (HasFatalFailure()) return;
            // flash_data goes through the binary file calls. The write sends one byte, hence 1 in
            // FLASH; the read asks for 4096 bytes and gets 128, less than the 256-byte block.
            if (std::string(c.file) == "flash_data") {
                char buffer[4096];
                ssize_t r = c.written ? kernel::bin_file_write(path(0, c.file), c.written, 0, 1)
                                      : kernel::bin_file_read(path(0, c.file), buffer, 0, sizeof buffer);
                EXPECT_EQ(r, c.result[s]);
            } else if (c.written) {
                EXPECT_EQ(write(0, c.file, c.written), c.result[s]);
            } else {
                file_read r = read(0, c.file);
                EXPECT_EQ(r.result, c.result[s]);
                EXPECT_EQ(r.text, c.text[s] ? c.text[s] : "");
            }
            // Only "flash_access" logs when refused for lack of access.
            bool refusal_logged = !kernel::find_log("cannot enable matrix flash programming\n").empty();
            // True for one combination in the table: "1" written to flash_access in OFF. Writing
            // "on" gives -EINVAL in every state, so no message is expected for it.
            EXPECT_EQ(refusal_logged, std::string(c.file) == "flash_access" && c.written &&
                                          c.result[s] == -EBUSY);
            if (c.result[s] == -EBUSY && std::string(c.file) != "flash_access") {
                EXPECT_TRUE(kernel::log_entries().empty());
            }
        }
    }
}

TEST_F(C2PortFilesTest, FilesHaveTheirModes) {
    fake_board& board = add_board();
    ASSERT_FALSE(IS_ERR_OR_NULL(add_port("modes", board)));
    const std::pair<const char*, int> modes[] = {
        {"name", 0444},         {"flash_blocks_num", 0444}, {"flash_block_size", 0444}, {"flash_size", 0444},
        {"access", 0644},       {"reset", 0200},            {"dev_id", 0444},           {"rev_id", 0444},
        {"flash_access", 0644}, {"flash_erase", 0200},      {"flash_data", 0644},
    };
    for (const auto& [file, mode] : modes) {
        EXPECT_EQ(kernel::file_mode(path(0, file)), mode) << file;
    }
    // The default geometry of add_board is 128 x 128 = 16384 bytes, so the file is as long as the
    // flash.
    EXPECT_EQ(kernel::bin_file_size(path(0, "flash_data")), 16384);
}

TEST_F(C2PortFilesTest, ResetClearsFlashAccessEvenWhenAlreadyClear) {
    fake_board& board = add_board();
    ASSERT_FALSE(IS_ERR_OR_NULL(add_port("reset", board)));
    enter(FLASH);
    EXPECT_TRUE(board.target().unlocked());
    ASSERT_EQ(write(0, "reset", "1"), 1);
    EXPECT_EQ(read(0, "flash_access").text, "0\n");
    EXPECT_FALSE(board.target().unlocked());
    ASSERT_EQ(write(0, "reset", "1"), 1);
    EXPECT_EQ(read(0, "flash_access").text, "0\n");
    // Counting 2 shows that the second reset reached the target as well, although the flag was
    // already clear.
    EXPECT_EQ(board.target().resets(), 2u);
    // Access is still on, so this refusal comes from the cleared flash flag.
    EXPECT_EQ(write(0, "flash_erase", "1"), -EBUSY);
}

TEST_F(C2PortFilesTest, AccessOffKeepsTheFlashFlagButRefusesFlashWork) {
    fake_board& board = add_board();
    ASSERT_FALSE(IS_ERR_OR_NULL(add_port("keep", board)));
    enter(FLASH);
    ASSERT_EQ(write(0, "access", "0"), 1);
    EXPECT_EQ(read(0, "flash_access").text, "1\n");
    // The flag still reads 1, so this refusal and that of the read below come from access being
    // off.
    EXPECT_EQ(write(0, "flash_erase", "1"), -EBUSY);
    char byte;
    EXPECT_EQ(kernel::bin_file_read(path(0, "flash_data"), &byte, 0, 1), -EBUSY);
    ASSERT_EQ(write(0, "access", "1"), 1);
    EXPECT_EQ(write(0, "flash_erase", "1"), 1);  // the target is still unlocked
}

}  // namespace
