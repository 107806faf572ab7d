// The boot interrupt tables and the unpacking driver's steps, on the fake
// processor and a recording port table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot/core/boot_idt.h"
#include "boot/core/console.h"
#include "boot/core/unpack_driver.h"
#include "boot/encrypted_guest/sev_status.h"
#include "platform/fake_cpu/fake_cpu.h"
#include "tests/runtime/recording_ports.h"

// The entry stubs are assembly of the stub; here they only need addresses.
extern "C" {
// The bodies stay empty because the tests compare addresses and do not call them. The four
// addresses must differ, or a gate holding the wrong stub would go unnoticed.
void page_fault_entry_stub() {}
void nmi_entry_stub() {}
void vc_entry_stub_first() {}
void vc_entry_stub_second() {}
}

namespace {

u64 address_of(void (*stub)()) { return reinterpret_cast<u64>(stub); }

// Joins the three pieces of the split address. For 0x123456789abcdef0 they are 0xdef0 (low),
// 0x9abc (middle) and 0x12345678 (high).
u64 gate_handler(const idt_gate& g)
{
    return u64(g.offset_low) | (u64(g.offset_middle) << 16) | (u64(g.offset_high) << 32);
}

// Bit 7 of the attribute byte is the present bit, so a zeroed gate counts as absent.
bool gate_present(const idt_gate& g) { return (g.type_attributes & 0x80) != 0; }

class BootIdt : public ::testing::Test {
protected:
    void SetUp() override {
        fake_cpu::reset();
        std::memset(stub_idt, 0, sizeof(stub_idt));
        // A limit of 0x1ff covers 512 bytes, which is 32 gates of 16 bytes. The base starts at 0,
        // so the table address checked later cannot be a leftover of this setup.
        stub_idt_descriptor = {0x1ff, 0};
        memory_encryption_status = 0;
        ignored_nmi_count = 0;
    }
    // The status is a global that tests outside this fixture read as well; a SEV-ES value left
    // behind would change their results.
    void TearDown() override { memory_encryption_status = 0; }
    fake_cpu::processor& cpu = fake_cpu::cpu();
};

TEST_F(BootIdt, GateHoldsTheHandlerSelectorAndTrapGateType) {
    idt_gate table[BOOT_IDT_GATES];
    // The 0xee filler exposes bytes of the gate that the call fails to write, and shows whether
    // the gates on either side were touched.
    std::memset(table, 0xee, sizeof(table));
    write_boot_idt_gate(table, 5, 0x123456789abcdef0ull);
    // In memory order: offset low 0xdef0, selector 0x10, a zero stack-table byte, 0x8f for a
    // present ring 0 trap gate, offset middle 0x9abc, offset high 0x12345678 and four reserved
    // zero bytes.
    const u8 expected[16] = {0xf0, 0xde, 0x10, 0x00, 0x00, 0x8f, 0xbc, 0x9a,
                             0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(&table[5], expected, 16), 0);
    // Byte 15 of gate 4 and byte 0 of gate 6 are the direct neighbours of gate 5, where a write
    // that runs over would land first.
    EXPECT_EQ(reinterpret_cast<const u8*>(&table[4])[15], 0xee) << "neighbours untouched";
    EXPECT_EQ(reinterpret_cast<const u8*>(&table[6])[0], 0xee);
}

TEST_F(BootIdt, TablesOverTheBoot) {
    struct Case {
        const char* phase;
        u64 status;
        void (*install)();
        // Expected handler addresses. The value none asks for a gate that is not present, while 0
        // asks for a present gate whose handler address is 0, as in the plain second table's #VC
        // gate.
        u64 nmi, page_fault, vc;
        u16 limit;
    };
    const u64 none = ~0ull;  // not present
    const Case cases[] = {
        {"first", 0, install_first_idt, address_of(nmi_entry_stub), none, address_of(vc_entry_stub_first), 0x1ff},
        {"second", 0, install_second_idt, address_of(nmi_entry_stub), address_of(page_fault_entry_stub), 0, 0x1ff},
        {"second, SEV-ES", SEV_STATUS_SEV | SEV_STATUS_SEV_ES, install_second_idt, address_of(nmi_entry_stub),
         address_of(page_fault_entry_stub), address_of(vc_entry_stub_second), 0x1ff},
    };
    for (const Case& c : cases) {
        // The fixture runs this once per test, but each case needs zeroed gates and a fresh load
        // count. It also clears the encryption status, so the case's status has to be set after
        // it.
        SetUp();
        memory_encryption_status = c.status;
        // What the copy carries from the first table.
        write_boot_idt_gate(stub_idt, VECTOR_VMM_COMMUNICATION, address_of(vc_entry_stub_first));
        // Both second-table cases start with the first table's #VC handler in place and expect it
        // replaced: by 0 without SEV-ES, by the second stub with it.
        c.install();
        EXPECT_EQ(cpu.idt_loads, 1u) << c.phase;
        EXPECT_EQ(cpu.idt_limit, c.limit) << c.phase;
        EXPECT_EQ(cpu.idt_base, reinterpret_cast<u64>(stub_idt)) << c.phase;
        for (u32 v = 0; v < BOOT_IDT_GATES; ++v) {
            // Vectors other than these three must be absent, so a stray gate fails the test as
            // well.
            const u64 want = v == VECTOR_NMI ? c.nmi
                             : v == VECTOR_PAGE_FAULT ? c.page_fault
                             : v == VECTOR_VMM_COMMUNICATION ? c.vc
                                                             : none;
            EXPECT_EQ(gate_present(stub_idt[v]), want != none) << c.phase << " vector " << v;
            if (want != none) {
                EXPECT_EQ(gate_handler(stub_idt[v]), want) << c.phase << " vector " << v;
            }
        }
    }
}

TEST_F(BootIdt, RetiredTableIsEmpty) {
    // A real table is loaded first, so the zero limit and base below must come from retiring it.
    install_second_idt();
    retire_boot_idt();
    EXPECT_EQ(cpu.idt_limit, 0);
    EXPECT_EQ(cpu.idt_base, 0u);
}

TEST_F(BootIdt, NmisAreCountedAndNothingElse) {
    boot_register_frame frame{};
    // Nonzero values in the frame let the byte comparison below notice a handler that clears them.
    frame.rip = 0x1234;
    frame.rax = 7;
    const boot_register_frame before = frame;
    for (int i = 0; i < 3; ++i)
        count_early_nmi(&frame, 0);
    EXPECT_EQ(ignored_nmi_count, 3u);
    EXPECT_EQ(std::memcmp(&frame, &before, sizeof(frame)), 0);
}

// ---- the unpacking driver's steps -------------------------------------------

struct driver_bench : runtime_test::console_bench {
    // The boot record holds only the address of the text, so the bench owns the string and must
    // outlive the calls that read it.
    std::string line;
    // Null stores address 0, meaning no command line at all. An empty string still stores a
    // nonzero address that points at its terminator; the tests cover both.
    void set_cmdline(const char* text) {
        if (text == nullptr) {
            record.header.cmdline_low = 0;
            record.cmdline_high = 0;
            return;
        }
        line = text;
        const u64 address = reinterpret_cast<u64>(line.c_str());
        // The address is split over two 32-bit fields: 0x7ffc12345678 gives 0x12345678 here and
        // 0x7ffc in cmdline_high.
        record.header.cmdline_low = u32(address);
        record.cmdline_high = u32(address >> 32);
    }
    std::string serial() const { return ports.sent_to(runtime_test::COM1); }
};

TEST(UnpackDriver, MemoryEncryptionRequestTakesTheFirstOfOnAndOff) {
    struct Case {
        const char* cmdline;
        bool requested;
    };
    // By these rows the last mem_encrypt option decides: off followed by on is a request, on
    // followed by off is not. The name must match as a whole word, so xmem_encrypt does not count,
    // and a missing or empty line means no request.
    const Case cases[] = {
        {"mem_encrypt=on", true},
        {"mem_encrypt=off mem_encrypt=on", true},
        {"mem_encrypt=on mem_encrypt=off", false},
        {"quiet mem_encrypt=on ro", true},
        {"mem_encrypt=off", false},
        {"xmem_encrypt=on", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        driver_bench bench;
        bench.set_cmdline(c.cmdline);
        // The function takes no argument, so the bench must exist and hold the line before the
        // call.
        EXPECT_EQ(memory_encryption_requested(), c.requested) << (c.cmdline ? c.cmdline : "(none)");
    }
}

TEST(UnpackDriver, ConsoleFollowsTheScreenBlockAndTheCommandLine) {
    struct Case {
        u8 mode;
        u64 status;
        u16 crtc;
        u64 video;
        u32 columns, rows;
    };
    // Mode 7 selects the monochrome ports and memory; mode 3 selects the colour ones. The SEV-ES
    // row keeps the same port and memory address but expects a console of size 0.
    const Case cases[] = {
        {3, 0, 0x3d4, 0xb8000, 80, 25},
        {7, 0, 0x3b4, 0xb0000, 80, 25},
        // SEV-ES: no VGA output, the serial port still comes up.
        {3, SEV_STATUS_SEV | SEV_STATUS_SEV_ES, 0x3d4, 0xb8000, 0, 0},
    };
    for (const Case& c : cases) {
        driver_bench bench;
        memory_encryption_status = c.status;
        // Emptied so that the values checked below must come from setup_boot_console and not from
        // the previous case.
        port_access_table = {};
        text_console = {};
        bench.record.screen.video_mode = c.mode;
        // Set to 80 by 25 in the SEV-ES case too, so the zero size expected there cannot simply be
        // copied from the screen block.
        bench.record.screen.text_columns = 80;
        bench.record.screen.text_rows = 25;
        bench.set_cmdline("earlyprintk=serial,ttyS1,57600");
        setup_boot_console(&bench.record);
        EXPECT_EQ(text_console.crtc_port, c.crtc) << int(c.mode);
        EXPECT_EQ(text_console.video_memory, c.video) << int(c.mode);
        EXPECT_EQ(text_console.console_columns, c.columns);
        EXPECT_EQ(text_console.console_rows, c.rows);
        // ttyS1 is the second serial port, at 0x2f8; falling back to ttyS0 would give 0x3f8.
        EXPECT_EQ(text_console.serial_base_port, 0x2f8u);
        EXPECT_EQ(port_access_table.read8, port_read8);
        EXPECT_EQ(port_access_table.write8, port_write8);
        EXPECT_EQ(port_access_table.write16, port_write16);
        memory_encryption_status = 0;
        port_access_table = {};
    }
}

TEST(UnpackDriver, OutputChecksHaltWithTheirMessagesInOrder) {
    struct Case {
        u64 output, needed, arena;
        const char* message;  // null: passes
    };
    // 0x1000000 is a multiple of 2 MiB, 0x1100000 is not. The third row breaks both the alignment
    // and the arena limit and must report alignment, which fixes the order. The arena limit is
    // exact: 1 << 46 fails, one less passes. Output plus needed passes at 0x20000000 and fails at
    // 0x20200000. In the last row that sum wraps round to 0xe00000, so a plain addition would let
    // it through.
    const Case cases[] = {
        {0x1000000, 0x2e00000, 0x4000000, nullptr},
        {0x1100000, 0x2e00000, 0x4000000, "Destination physical address inappropriately aligned"},
        {0x1000000 + 0x1000, 0x2e00000, 1ull << 46, "Destination physical address inappropriately aligned"},
        {0x1000000, 0x2e00000, 1ull << 46, "Destination address too large"},
        {0x1000000, 0x2e00000, (1ull << 46) - 1, nullptr},
        {0x1000000, 0x1f000000, 0x4000000, nullptr},
        {0x1000000, 0x1f200000, 0x4000000, "Destination virtual address is beyond the kernel mapping area"},
        {0x1000000, ~0ull & ~0x1fffffull, 0x4000000, "Destination virtual address is beyond the kernel mapping area"},
    };
    for (const Case& c : cases) {
        driver_bench bench;
        bench.serial_on();
        if (c.message == nullptr) {
            EXPECT_NO_THROW(check_output_address(c.output, c.needed, c.arena));
            EXPECT_EQ(bench.serial(), "");
        } else {
            // Halting shows up here as a boot_halted exception, which lets the loop go on to the
            // next case.
            EXPECT_THROW(check_output_address(c.output, c.needed, c.arena), boot_halted) << c.message;
            // Comparing the whole output also proves that a single message was sent, with nothing
            // before it.
            EXPECT_EQ(bench.serial(), std::string("\r\n\r\n") + c.message + "\r\n\r\n -- System halted");
        }
    }
}

TEST(UnpackDriver, IgnoredNmisAreReportedUnlessPortsWouldRaiseVc) {
    struct Case {
        u32 count;
        u64 status;
        const char* expected;
    };
    // A count of 0 prints nothing, and 1 uses the same wording as 3. Under SEV-ES port access
    // itself raises #VC, so even a count of 3 must leave the port silent.
    const Case cases[] = {
        {3, 0, "Spurious early NMIs ignored: 3\r\n"},
        {1, 0, "Spurious early NMIs ignored: 1\r\n"},
        {0, 0, ""},
        {3, SEV_STATUS_SEV | SEV_STATUS_SEV_ES, ""},
    };
    for (const Case& c : cases) {
        driver_bench bench;
        bench.serial_on();
        ignored_nmi_count = c.count;
        memory_encryption_status = c.status;
        report_ignored_nmis();
        EXPECT_EQ(bench.serial(), c.expected) << c.count;
        // Both globals outlive the bench, so they are put back for the tests that follow.
        ignored_nmi_count = 0;
        memory_encryption_status = 0;
    }
}

}  // namespace
