// The setup's main sequence end to end on the modelled PC: header import,
// old command-line protocol, options, the order of the steps, refusals.
#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/cpu_gate.h"
#include "boot/setup/far_memory.h"
#include "tests/setup/setup_fixture.h"

namespace {

using setup_test::SetupMachine;

class MainSequence : public SetupMachine {
protected:
    loader_header header{};

    void SetUp() override {
        SetupMachine::SetUp();
        // The loader's header as QEMU writes it for a 2.15 image.
        header.setup_sector_count = 39;
        header.boot_signature = 0xaa55;
        header.protocol_version = 0x020f;
        header.loader_id = 0xb0;
        header.loader_flags = 0x81;
        header.setup_move_limit = 0x8000;
        header.protected_entry_address = 0x100000;
        header.heap_end_offset = 0xfe00;
        header.cmdline_low = 0x20000;
        header.video_mode_request = 0xffff;
        pc_bios::put_cmdline(0x20000, "console=ttyS0");
        passing_processor();
    }

    void passing_processor() {
        fake_cpu::cpu().set_cpuid(0, {0xd, 0x756e6547, 0x6c65746e, 0x49656e69});
        fake_cpu::cpu().set_cpuid(1, {0x306a9, 0, 0, CPU_REQUIRED_LEAF1_EDX});
        fake_cpu::cpu().set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
        fake_cpu::cpu().set_cpuid(0x80000001, {0, 0, 0, CPU_REQUIRED_EXTENDED_EDX});
    }

    void write_header() { std::memcpy(&pc.segment_bytes[LOADER_HEADER_OFFSET], &header, sizeof(header)); }

    pc_bios::protected_mode_entered run() {
        write_header();
        try {
            setup_main16();
        } catch (const pc_bios::protected_mode_entered& entered) {
            return entered;
        }
        ADD_FAILURE() << "the setup stopped before protected mode";
        return {};
    }

    void run_to_halt() {
        write_header();
        EXPECT_THROW(setup_main16(), fake_cpu::halted);
    }

    std::vector<std::pair<u8, u8>> call_order() const {
        std::vector<std::pair<u8, u8>> out;
        for (const auto& c : pc.calls)
            if (!(c.vector == 0x10 && c.in.ah == 0x0e))
                out.push_back({c.vector, c.in.ah});
        return out;
    }
};

TEST_F(MainSequence, QemuLoaderBootsToTheJump) {
    const auto entered = run();
    EXPECT_EQ(entered.entry, 0x100000u);
    EXPECT_EQ(entered.record, 0x10000u + setup_offset(&setup_boot_record));
    // The whole header as the loader left it.
    EXPECT_EQ(std::memcmp(&record.header, &header, sizeof(header)), 0);
    EXPECT_EQ(setup_heap_end, 0xfbf0u);
    EXPECT_EQ(setup_cpu.cpu_level, 64u);
    EXPECT_EQ(pc.teletype, "Probing EDD (edd=off to disable)... ok\r\n");

    // BIOS queries in their order: long-mode hint, E820, E801, 0x88,
    // keyboard, SpeedStep, disks, then the screen.
    std::vector<std::pair<u8, u8>> expected = {{0x15, 0xec}, {0x15, 0xe8}, {0x15, 0xe8}, {0x15, 0x88},
                                               {0x16, 0x02}, {0x16, 0x03}, {0x15, 0xe9}};
    for (int d = 0; d < 16; ++d) {
        expected.push_back({0x13, 0x41});
        expected.push_back({0x13, 0x02});
    }
    // Then the display step, which asks only the video BIOS (its own tests
    // follow each call); it starts with the cursor and the mode.
    expected.push_back({0x10, 0x03});
    expected.push_back({0x10, 0x0f});
    const auto calls = call_order();
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(decltype(expected)(calls.begin(), calls.begin() + expected.size()), expected);
    for (size_t i = expected.size(); i < calls.size(); ++i)
        EXPECT_EQ(calls[i].first, 0x10) << "call " << i;
    EXPECT_FALSE(fake_cpu::cpu().interrupt_flag);
}

TEST_F(MainSequence, OldCommandLineProtocol) {
    struct Case {
        u32 cmdline_low;
        u16 segment;
        u16 offset;
        u32 found;
    };
    const Case cases[] = {
        {0, 0x1000, 0x0800, 0x10800},
        {0, 0x9000, 0x0800, 0x90800},
        {0, 0x1000, 0x9000, 0x99000},   // at or above setup_move_limit
        {0x20000, 0x1000, 0x0800, 0x20000},  // the new field wins
    };
    for (const Case& c : cases) {
        SetUp();
        pc.segment = c.segment;
        header.cmdline_low = c.cmdline_low;
        const u16 magic = 0xa33f;
        std::memcpy(&pc.segment_bytes[0x20], &magic, 2);
        std::memcpy(&pc.segment_bytes[0x22], &c.offset, 2);
        write_header();
        import_boot_header();
        old_cmdline_protocol();
        EXPECT_EQ(record.header.cmdline_low, c.found) << std::hex << c.segment << ":" << c.offset;
    }
}

TEST_F(MainSequence, OldCommandLineNeedsItsMagic) {
    header.cmdline_low = 0;
    std::memcpy(&pc.segment_bytes[0x22], "\x00\x08", 2);
    write_header();
    import_boot_header();
    old_cmdline_protocol();
    EXPECT_EQ(record.header.cmdline_low, 0u);
}

TEST_F(MainSequence, DebugAndOldLoaderMessages) {
    pc_bios::put_cmdline(0x20000, "debug edd=off");
    header.loader_flags = 0x01;  // protocol 2.00: no heap
    run();
    EXPECT_EQ(pc.teletype,
              "early console in setup code\r\n"
              "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    EXPECT_EQ(setup_heap_free(), 0u);
}

TEST_F(MainSequence, EarlySerialConsoleCarriesTheSetupsMessages) {
    pc_bios::put_cmdline(0x20000, "earlyprintk=serial,ttyS1,115200 debug");
    run();
    EXPECT_EQ(setup_serial_base, 0x2f8u);
    EXPECT_EQ(pc.serial_output[0x2f8], "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n");
}

// Above 1 MiB the setup cannot read the command line: flags count as given,
// values as absent, so "debug" prints and no serial port is programmed.
TEST_F(MainSequence, CommandLineAboveOneMegabyte) {
    header.cmdline_low = 0x100000;
    pc.low_memory[0x100000] = 0;
    run();
    EXPECT_EQ(pc.teletype, "early console in setup code\r\n");
    EXPECT_EQ(setup_serial_base, 0u);
    EXPECT_TRUE(pc.serial_output.empty());
}

TEST_F(MainSequence, ProcessorWithoutLongModeIsRefused) {
    pc_bios::put_cmdline(0x20000, "earlyprintk=serial");
    fake_cpu::cpu().set_cpuid(0x80000001, {0, 0, 0, 0});
    fake_cpu::cpu().set_cpuid(1, {0xf6b, 0, 0, CPU_REQUIRED_LEAF1_EDX});
    run_to_halt();
    const char* expected =
        "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
        "Unable to boot - please use a kernel appropriate for your CPU.\r\n";
    EXPECT_EQ(pc.teletype, expected);
    EXPECT_EQ(pc.serial_output[0x3f8], expected);
    // Nothing was asked of the BIOS beyond the messages.
    EXPECT_TRUE(call_order().empty());
}

TEST_F(MainSequence, MissingSignatureHaltsWithABell) {
    setup_serial_base = 0x1234;  // what uncleared data may hold
    EXPECT_THROW(setup_signature_missing(), fake_cpu::halted);
    EXPECT_EQ(pc.teletype, "\aNo setup signature found...\r\n");
    EXPECT_TRUE(pc.serial_output.empty());
}

}  // namespace
