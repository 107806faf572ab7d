// The C2 target model is the oracle of the port tests, so it is checked
// here on its own against hand-driven line sequences taken from the
// published interface description.
#include "platform/c2_target/c2_target.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using c2_target::frame;

// Host side of the two wires, driven by hand against a virtual clock. Time moves only in strobe()
// and wait_us(), so each low or high phase has an exact length. The callbacks given to the target
// capture this, so an instance must stay where it was built; clock_ns and irqs_off are declared
// first so that they are initialised before the target.
struct lines {
    uint64_t clock_ns = 0;
    bool irqs_off = true;
    c2_target::target target;

    explicit lines(c2_target::config cfg = flash_of(1024))
        : target(cfg, {[this] { return clock_ns; }, [this] { return irqs_off; }}) {
        // The clock idles high, because strobe() begins with a falling edge.
        target.set_clock(1);
        target.set_access(true);
    }
    static c2_target::config flash_of(size_t bytes) {
        c2_target::config cfg;
        cfg.flash_bytes = bytes;
        return cfg;
    }
    void wait_us(uint64_t us) { clock_ns += us * 1000; }
    // One cell takes 2 us by default. low_ns decides what the target sees: 1000 is a strobe, 10000
    // is a fault and 25000 is a reset.
    void strobe(uint64_t low_ns = 1000) {
        target.set_clock(0);
        clock_ns += low_ns;
        target.set_clock(1);
        clock_ns += 1000;
    }
    void send(unsigned value, int bits) {
        for (int i = 0; i < bits; i++) {
            // The bit is on the line before the clock falls and stays there through the whole
            // strobe.
            target.set_data((value >> i) & 1);
            strobe();
        }
    }
    unsigned receive(int bits) {
        unsigned value = 0;
        for (int i = 0; i < bits; i++) {
            // The order is the reverse of send(): the strobe comes first, then the target's bit is
            // sampled.
            strobe();
            value |= unsigned(target.get_data() != 0) << i;
        }
        return value;
    }
    // Strobes until the target answers 1, for at most 20 cells. On false the caller returns
    // without its closing strobe, which leaves the frame open on the target.
    bool wait_field() {
        for (int i = 0; i < 20; i++) {
            strobe();
            if (target.get_data()) return true;
        }
        return false;
    }
    // INS codes are sent least significant bit first.
    void start(unsigned ins) {
        // The START strobe is clocked with the line still released; the host takes it over
        // (direction 0) only for the INS bits.
        strobe();
        target.set_data_direction(0);
        send(ins, 2);
    }
    void address_write(uint8_t address) {
        start(3);
        send(address, 8);
        // The line is released before the closing strobe, making 1 + 2 + 8 + 1 = 12 strobes.
        target.set_data_direction(1);
        strobe();
    }
    uint8_t address_read() {
        start(2);
        // The host must let go before the first status bit, or both sides drive the line.
        target.set_data_direction(1);
        uint8_t status = uint8_t(receive(8));
        strobe();
        return status;
    }
    bool data_write(uint8_t value) {
        start(1);
        send(0, 2);
        send(value, 8);
        target.set_data_direction(1);
        if (!wait_field()) return false;
        strobe();
        return true;
    }
    // Returns -1 when the wait runs out, which no byte value 0 to 255 can be mistaken for.
    int data_read() {
        start(0);
        send(0, 2);
        target.set_data_direction(1);
        if (!wait_field()) return -1;
        int value = int(receive(8));
        strobe();
        return value;
    }
    // Needs the flash data register selected by an earlier address_write(). It waits for the input
    // to be taken and then for output to be ready, since reading sooner is a fault.
    uint8_t fpi_status() {
        while (address_read() & c2_target::STATUS_IN_BUSY) {}
        while (!(address_read() & c2_target::STATUS_OUT_READY)) {}
        return uint8_t(data_read());
    }
    void fpi_write(uint8_t byte) {
        data_write(byte);
        // Waiting here lets the next byte follow at once.
        while (address_read() & c2_target::STATUS_IN_BUSY) {}
    }
};

TEST(C2TargetModel, DecodesAddressAndDataFramesOfTheIdRegisters) {
    lines l;
    l.address_write(c2_target::DEVICEID);
    EXPECT_EQ(l.data_read(), 0x0f);
    l.address_write(c2_target::REVID);
    EXPECT_EQ(l.data_read(), 0x02);
    auto frames = l.target.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].kind, frame::address_write);
    EXPECT_EQ(frames[1].kind, frame::data_read);
    // A data frame reports the address latched by the address frame before it.
    EXPECT_EQ(frames[1].address, c2_target::DEVICEID);
    EXPECT_EQ(frames[3].value, 0x02);
    EXPECT_TRUE(frames[3].completed);
    EXPECT_TRUE(l.target.faults().empty());
}

TEST(C2TargetModel, ResetsOnALongLowPhaseAndDropsTheUnlock) {
    lines l;
    l.address_write(c2_target::FPCTL);
    l.data_write(0x02);
    l.data_write(0x01);
    EXPECT_TRUE(l.target.unlocked());
    l.strobe(25000);
    EXPECT_EQ(l.target.resets(), 1u);
    EXPECT_FALSE(l.target.unlocked());
    EXPECT_TRUE(l.target.faults().empty());
}

TEST(C2TargetModel, ProgramsWithAndSemanticsAndErasesToOnes) {
    lines l;
    l.address_write(c2_target::FPCTL);
    l.data_write(0x02);
    l.data_write(0x01);
    // The 20 ms let the unlock settle before the first flash command.
    l.wait_us(20000);
    l.target.fill_flash({0xf0, 0xff, 0xff, 0xff});
    l.address_write(c2_target::FPDAT_DEFAULT);
    // A block write goes command, status, three header bytes, status, then data.
    l.fpi_write(c2_target::FPI_BLOCK_WRITE);
    EXPECT_EQ(l.fpi_status(), c2_target::FPI_COMMAND_OK);
    for (uint8_t b : {0x00, 0x02, 0x03}) l.fpi_write(b);  // address 0x0002, 3 bytes
    EXPECT_EQ(l.fpi_status(), c2_target::FPI_COMMAND_OK);
    for (uint8_t b : {0x3c, 0x0f, 0xaa}) l.fpi_write(b);
    auto flash = l.target.flash();
    EXPECT_EQ(flash[0], 0xf0);
    EXPECT_EQ(flash[2], 0x3c);
    EXPECT_EQ(flash[3], 0x0f);
    EXPECT_EQ(flash[4], 0xaa);
    l.fpi_write(c2_target::FPI_BLOCK_WRITE);
    // The status value was checked above, but the read is still a step of the handshake.
    l.fpi_status();
    for (uint8_t b : {0x00, 0x02, 0x01}) l.fpi_write(b);
    l.fpi_status();
    l.fpi_write(0xc3);
    EXPECT_EQ(l.target.flash()[2], 0x00);  // 0x3c & 0xc3: bits only clear

    l.fpi_write(c2_target::FPI_DEVICE_ERASE);
    EXPECT_EQ(l.fpi_status(), c2_target::FPI_COMMAND_OK);
    // The erase takes these three bytes after its first status, and the flash is checked once the
    // last has been accepted.
    for (uint8_t b : {0xde, 0xad, 0xa5}) l.fpi_write(b);
    for (uint8_t b : l.target.flash()) ASSERT_EQ(b, 0xff);
    EXPECT_TRUE(l.target.faults().empty());
}

struct fault_case {
    const char* name;
    void (*drive)(lines&);
    const char* expected;
};

// Each row breaks one rule, and expected is a piece of the text of the first fault reported.
const fault_case fault_cases[] = {
    {"low phase between strobe and reset", [](lines& l) { l.strobe(10000); }, "neither a strobe"},
    {"clock low with interrupts on",
     [](lines& l) {
         l.irqs_off = false;
         l.strobe();
     },
     "interrupts enabled"},
    {"no high time between strobes",
     [](lines& l) {
         // Written out by hand because strobe() adds 1 us of high time; here the clock falls again
         // at the same instant it rose.
         l.target.set_clock(0);
         l.wait_us(1);
         l.target.set_clock(1);
         l.target.set_clock(0);
         l.wait_us(1);
         l.target.set_clock(1);
     },
     "between strobes"},
    {"host still drives in the status bits",
     [](lines& l) {
         l.start(2);
         // start() leaves the host driving, so this strobe meets the target's first status bit.
         l.strobe();
     },
     "contention"},
    {"host bit with the line released",
     [](lines& l) {
         // A bare strobe stands in for start(), so the line is never taken over before the INS
         // bits.
         l.strobe();
         l.send(3, 2);
     },
     "released"},
    {"FPDAT read before OutReady",
     [](lines& l) {
         l.address_write(c2_target::FPDAT_DEFAULT);
         l.data_read();
     },
     "OutReady"},
    {"flash command inside the unlock settle time",
     [](lines& l) {
         l.address_write(c2_target::FPCTL);
         l.data_write(0x02);
         l.data_write(0x01);
         // Same unlock as in the programming test but without the 20 ms wait, so only the strobes'
         // few microseconds pass.
         l.address_write(c2_target::FPDAT_DEFAULT);
         l.data_write(c2_target::FPI_DEVICE_ERASE);
     },
     "after the unlock"},
};

TEST(C2TargetModel, FlagsProtocolFaults) {
    for (const auto& c : fault_cases) {
        lines l;
        c.drive(l);
        auto faults = l.target.faults();
        // Must be an ASSERT, since front() on an empty list is undefined.
        ASSERT_FALSE(faults.empty()) << c.name;
        EXPECT_NE(faults.front().find(c.expected), std::string::npos) << c.name << ": " << faults.front();
    }
}

TEST(C2TargetModel, HostGivingUpOnAHungWaitResynchronisesAtTheNextStart) {
    lines l;
    l.target.configure([](c2_target::config& c) { c.wait_never = true; });
    l.address_write(c2_target::DEVICEID);
    EXPECT_EQ(l.data_read(), -1);
    // The target answers again, but the abandoned read is still open on its side until the next
    // START.
    l.target.configure([](c2_target::config& c) { c.wait_never = false; });
    l.address_write(c2_target::REVID);
    EXPECT_EQ(l.data_read(), 0x02);
    auto frames = l.target.frames();
    // The abandoned read keeps its place in the list, marked as not completed, and giving up is
    // not recorded as a fault.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_FALSE(frames[1].completed);
    EXPECT_EQ(frames[1].wait_cells, 21u);  // 20 given up on, plus the next START
    EXPECT_EQ(frames[2].kind, frame::address_write);
    EXPECT_TRUE(l.target.faults().empty());
}

}  // namespace
