// The setup's command-line lookups through segment:offset reads, and its
// rules for command lines it cannot read.
#include <cstring>

#include "boot/setup/cmdline.h"
#include "tests/setup/setup_fixture.h"

namespace {

using setup_test::SetupMachine;

using SetupCmdline = SetupMachine;

TEST_F(SetupCmdline, ValueLookups) {
    struct Case {
        const char* line;
        const char* name;
        int size;
        int length;
        const char* value;
    };
    const Case cases[] = {
        {"edd=off edd=skipmbr", "edd", 8, 7, "skipmbr"},
        {"xedd=on", "edd", 8, -1, ""},
        {"edd=verylongvalue", "edd", 8, 13, "verylon"},
        {"earlyprintk=serial,ttyS1,115200 quiet", "earlyprintk", 32, 19, "serial,ttyS1,115200"},
        {"edd= quiet", "edd", 8, 0, ""},
    };
    for (const Case& c : cases) {
        pc_bios::put_cmdline(0x20000, c.line);
        char buffer[64];
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(setup_cmdline_value(0x20000, c.name, buffer, c.size), c.length) << c.line;
        EXPECT_STREQ(buffer, c.value) << c.line;
    }
}

TEST_F(SetupCmdline, FlagLookups) {
    struct Case {
        const char* line;
        const char* name;
        int position;
    };
    const Case cases[] = {
        {"ro quiet", "quiet", 4},
        {"quietly", "quiet", 0},
        {"quiet", "quiet", 1},
        {"debug=1 debug", "debug", 9},
        {"", "debug", 0},
    };
    for (const Case& c : cases) {
        pc_bios::put_cmdline(0x9a000, c.line);
        EXPECT_EQ(setup_cmdline_flag(0x9a000, c.name), c.position) << c.line;
    }
}

// The lookups read segment = address >> 4 from offset address & 0xf up to
// the end of that segment, not one byte further.
TEST_F(SetupCmdline, ScanStopsAtTheEndOfTheSegment) {
    const u32 address = 0x7fff5;  // segment 0x7fff, offset 5
    const u32 window_end = 0x7fff0 + 0x10000;
    std::string line = "a";
    line.resize(window_end - address - 6, ' ');
    line += "edd=on";  // ends exactly at the last byte of the window
    pc_bios::put_cmdline(address, line + "x quiet");
    char value[8];
    EXPECT_EQ(setup_cmdline_value(address, "edd", value, sizeof(value)), 2);
    EXPECT_STREQ(value, "on");
    // "quiet" lies past the window; a word cut by the window end is no match:
    // the window holds "quiet" of "quietly".
    EXPECT_EQ(setup_cmdline_flag(address, "quiet"), 0);
    pc_bios::put_cmdline(window_end - 6, " quietly");
    EXPECT_EQ(setup_cmdline_flag(address, "quiet"), 0);
    // The same word one byte earlier, ended by a blank inside the window.
    pc_bios::put_cmdline(window_end - 7, " quiet ");
    EXPECT_EQ(setup_cmdline_flag(address, "quiet"), int(window_end - 7 - address + 2));
}

TEST_F(SetupCmdline, UnreadableCommandLines) {
    char value[8] = "#######";
    for (u32 address : {0u, 0x100000u, 0xfffff000u}) {
        EXPECT_EQ(setup_cmdline_value(address, "edd", value, sizeof(value)), -1);
        EXPECT_STREQ(value, "");
        EXPECT_EQ(setup_cmdline_flag(address, "quiet"), -1);
    }
}

// Options of the boot record's command line: values count as absent and
// flags as present where the setup cannot read the command line.
TEST_F(SetupCmdline, OptionRules) {
    give_cmdline("edd=off");
    char value[8];
    EXPECT_EQ(setup_option_value("edd", value, sizeof(value)), 3);
    EXPECT_FALSE(setup_option_present("quiet"));
    EXPECT_TRUE(setup_cmdline_readable());

    record.header.cmdline_low = 0x100000;
    EXPECT_FALSE(setup_cmdline_readable());
    EXPECT_EQ(setup_option_value("edd", value, sizeof(value)), -1);
    EXPECT_TRUE(setup_option_present("quiet"));

    record.header.cmdline_low = 0;
    EXPECT_TRUE(setup_cmdline_readable());
    EXPECT_EQ(setup_option_value("edd", value, sizeof(value)), -1);
    EXPECT_TRUE(setup_option_present("debug"));
}

}  // namespace
