// Module ringeth: device set-up, chip initialisation, receive filter,
// open/close, statistics and the module's own record.
#include <cstring>
#include <tuple>

#include "tests/ringeth/ringeth_fixture.h"

namespace {

namespace chip = ringeth_chip;

// Gives at least two lower-case digits, the form of the values in the access trace: 4 becomes "04"
// and 0xff becomes "ff". The trace is compared as text, so another width or case would break the
// comparison.
std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

// The Ethernet CRC register after the 48 address bits, shifted in one bit
// at a time (least significant bit of each byte first); its top six bits
// pick the filter bit. Written here as the test's own oracle.
unsigned oracle_filter_bit(const std::array<u8, 6>& address) {
    u32 crc = 0xffffffff;
    for (u8 byte : address) {
        for (int bit = 0; bit < 8; ++bit) {
            // The register's top bit is compared with the incoming address bit. The shift happens
            // either way; only when the two differ is the polynomial folded in, and that comes
            // after the shift.
            bool feedback = ((byte >> bit) & 1) != ((crc >> 31) & 1);
            crc <<= 1;
            if (feedback) crc ^= 0x04c11db7;
        }
    }
    // Leaves a number from 0 to 63, one for each bit of the eight filter bytes.
    return crc >> 26;
}

// Bit n goes to byte n / 8 at position n % 8, so bit 31 sets 0x80 in byte 3. Two addresses that
// share a bit just set it twice, and an empty list gives a filter of zeros.
std::array<u8, 8> filter_with_bits(std::initializer_list<unsigned> bits) {
    std::array<u8, 8> mar{};
    for (unsigned bit : bits) mar[bit >> 3] |= u8(1u << (bit & 7));
    return mar;
}

// The receive-filter write sequence; first_rcr when the device runs.
std::vector<std::string> filter_writes(bool running, const std::array<u8, 8>& mar, u8 rcr) {
    std::vector<std::string> writes;
    // A running device gets this extra write before its filter registers change. The filter is
    // then written between CR=60 and CR=20, and the final receive configuration comes last.
    if (running) writes.push_back("RCR=04");
    writes.push_back("CR=60");
    for (int i = 0; i < 8; ++i) writes.push_back("MAR" + std::to_string(i) + "=" + hex(mar[size_t(i)]));
    writes.push_back("CR=20");
    writes.push_back("RCR=" + hex(rcr));
    return writes;
}

// The chip initialisation as the hardware sees it, step by step.
std::vector<std::string> init_sequence(const board_config& config, u8 dcr, bool start, bool read_back) {
    // A trace entry NAME=hh is a write and NAME? is a read. PSTOP is one past the ring's last
    // page, while BNRY starts on that last page, which in ring order lies just before the first. A
    // ring ending at 0x80 gives BNRY=7f and PSTOP=80.
    std::vector<std::string> s = {"CR=21", "DCR=" + hex(dcr), "RBCR0=00", "RBCR1=00", "RCR=20", "TCR=02",
                                  "TPSR=" + hex(config.tx_first_page), "PSTART=" + hex(config.ring_first_page),
                                  "BNRY=" + hex(config.ring_end_page - 1u), "PSTOP=" + hex(config.ring_end_page),
                                  "ISR=ff", "IMR=00", "CR=61"};
    for (int i = 0; i < 6; ++i) {
        std::string reg = "PAR" + std::to_string(i);
        s.push_back(reg + "=" + hex(config.address[size_t(i)]));
        // Each read must follow its own write directly; reading all six registers back after the
        // loop would give a different trace.
        if (read_back) s.push_back(reg + "?");
    }
    s.push_back("CURR=" + hex(config.ring_first_page));
    s.push_back("CR=21");
    if (start) {
        // Starting continues from the stopped set-up. Pending causes are acknowledged and
        // interrupts enabled before CR=22 starts the chip, and only then do TCR and RCR leave the
        // values 02 and 20 written above.
        for (const char* w : {"ISR=ff", "IMR=3f", "CR=22", "TCR=00", "RCR=04"}) s.push_back(w);
        // The device is not open in the test that uses this sequence, so the filter part comes in
        // its stopped form. The RCR=04 in the list above belongs to the initialisation itself.
        for (const std::string& w : filter_writes(false, {}, 0x04)) s.push_back(w);
    }
    return s;
}

// ---------------------------------------------------------------- initialisation

struct bus_case {
    bool word_wide;
    bool big_endian_bus;
    u8 dcr;
};
// A word-wide bus adds 0x01 to the base value 0x48, giving 0x49. The big-endian bit 0x02 is added
// only on top of that, giving 0x4b.
constexpr bus_case bus_cases[] = {
    {false, false, 0x48},
    {false, true, 0x48},    // big-endian alone changes nothing
    {true, false, 0x49},
    {true, true, 0x4b},
};

class InitSequence : public RingethTest, public ::testing::WithParamInterface<std::tuple<bus_case, bool>> {};

TEST_P(InitSequence, WritesTheRegistersInOrder) {
    auto [bus, probe] = GetParam();
    // Level 2 turns on the messages under which the driver reads the station address back, so the
    // expected trace gains six reads. Without the parameter the level is 0 and the address is only
    // written.
    load_ringeth(probe ? "msg_enable=2" : "");
    board_config config;
    config.word_wide = bus.word_wide;
    config.big_endian_bus = bus.big_endian_bus;
    config.address = {0x06, 0x40, 0x33, 0x9a, 0xfe, 0x01};
    fake_board& board = add_board(config);
    auto* init = symbol<void(net_device*, int)>("NSringeth_init");
    // A board initialises its chip at probe time, owning the device alone.
    board.require_lock(false);

    // The stopped form runs first and the started form second on the same board. Clearing the
    // trace in each round lets each sequence be compared from its first write.
    for (int start : {0, 1}) {
        SCOPED_TRACE("start " + std::to_string(start));
        board.clear_trace();
        init(board.dev(), start);
        EXPECT_EQ(board.driver_accesses(), init_sequence(config, bus.dcr, start, probe));
        chip::register_snapshot regs = board.chip().registers();
        // The started sequence ends with CR=20, which carries neither the start nor the stop bit.
        // The chip must still count as started after it, so such a write may not change the
        // running state.
        EXPECT_EQ(regs.cr & 0x03, start ? chip::CR_STA : chip::CR_STP);
        EXPECT_EQ(board.state()->tx1, 0);
        EXPECT_EQ(board.state()->tx2, 0);
        EXPECT_EQ(board.state()->ring_read_page, config.ring_first_page);
        EXPECT_EQ(board.state()->flags & EI_FLAG_TXING, 0);
    }
    EXPECT_TRUE(kernel::find_log("mismap").empty());
}

// Four bus cases, each with and without the read-back, make eight instances.
INSTANTIATE_TEST_SUITE_P(BusAndProbe, InitSequence,
                         ::testing::Combine(::testing::ValuesIn(bus_cases), ::testing::Bool()));

// The read hook sets 0x80 in whatever PAR3 returns, so the default address must have that bit
// clear in its fourth byte, or nothing would differ. The write itself is untouched; only the value
// the driver reads back is wrong.
TEST_F(RingethTest, StationAddressThatDoesNotReadBackIsReportedOnce) {
    load_ringeth("msg_enable=2");
    fake_board& board = add_board();
    // PAR3 has a stuck bit.
    board.chip().on_register_read([](u8 page, u8 offset, u8 value) {
        return page == 1 && offset == chip::PAR0 + 3 ? u8(value | 0x80) : value;
    });
    board.require_lock(false);
    symbol<void(net_device*, int)>("NSringeth_init")(board.dev(), 0);
    auto lines = kernel::find_log("Hw. address read/write mismap");
    ASSERT_EQ(lines.size(), 1u) << log_dump();
    // The number is the index of the register that differed. The other five read back correctly
    // and must add no line of their own.
    EXPECT_EQ(lines[0].text, "Hw. address read/write mismap 3\n");
    EXPECT_EQ(lines[0].level, LOGLEVEL_ERR);
}

TEST_F(RingethTest, OpenStartsChipAndQueueCloseStopsThem) {
    fake_board& board = add_board();
    ASSERT_EQ(kernel::dev_open(board.dev()), 0);
    chip::register_snapshot regs = board.chip().registers();
    EXPECT_EQ(regs.cr & 0x03, chip::CR_STA);
    EXPECT_EQ(regs.imr, 0x3f);
    EXPECT_EQ(regs.tcr, 0x00);
    EXPECT_EQ(regs.rcr, 0x04);
    EXPECT_FALSE(netif_queue_stopped(board.dev()));

    ASSERT_EQ(kernel::dev_close(board.dev()), 0);
    // The snapshot is a copy, so it has to be taken again after the close. The values now expected
    // are those of the stopped initialisation: interrupts masked, TCR=02 and RCR=20.
    regs = board.chip().registers();
    EXPECT_EQ(regs.cr & 0x03, chip::CR_STP);
    EXPECT_EQ(regs.imr, 0x00);
    EXPECT_EQ(regs.tcr, 0x02);
    EXPECT_EQ(regs.rcr, 0x20);
    EXPECT_TRUE(netif_queue_stopped(board.dev()));
}

TEST_F(RingethTest, OpenSetsWatchdogPeriodOnlyWhenNotPositive) {
    struct watchdog_case {
        int before;
        int after;
    };
    // Both 0 and -3 become 50, while 1 stays 1. The driver therefore fills in a missing value and
    // does not enforce a minimum.
    constexpr watchdog_case cases[] = {{0, 50}, {-3, 50}, {1, 1}, {400, 400}};
    for (const watchdog_case& c : cases) {
        board_config config;
        // The expression &c - cases is the row number. Boards stay registered until the test ends,
        // so each needs its own port range and line: row 2 gets 0x340 and irq 5.
        config.io_base = 0x300 + 0x20 * unsigned(&c - cases);
        config.irq = 3 + unsigned(&c - cases);
        fake_board& board = add_board(config);
        board.dev()->watchdog_timeo = c.before;
        ASSERT_EQ(kernel::dev_open(board.dev()), 0);
        EXPECT_EQ(board.dev()->watchdog_timeo, c.after) << "from " << c.before;
    }
}

// An interrupt that arrives while open holds the lock runs as the lock is
// released; by then the masked flag must be clear or it is refused.
TEST_F(RingethTest, InterruptArrivingDuringOpenIsNotRefusedAsMasked) {
    fake_board& board = add_board();
    board.state()->flags |= EI_FLAG_IRQ_MASKED;     // left over from an earlier session
    board.chip().on_access([&](const chip::port_access& access) {
        // This is the write that enables the chip's interrupts. Raising one at exactly this point
        // puts it inside open, after the chip can interrupt but before the lock is released.
        if (access.write && access.page == 0 && access.offset == chip::IMR && access.value == 0x3f) {
            board.chip().on_access(nullptr);
            board.chip().set_isr_bits(chip::ISR_PRX);
        }
    });
    ASSERT_EQ(kernel::dev_open(board.dev()), 0);
    EXPECT_TRUE(kernel::find_log("masked").empty()) << log_dump();
    // The one interrupt must show up as handled. A handler that still saw the masked flag would
    // turn it away, and it would be counted as unhandled instead.
    EXPECT_EQ(kernel::irq_handled_count(board.config().irq), 1u);
    EXPECT_EQ(kernel::irq_unhandled_count(board.config().irq), 0u);
    EXPECT_EQ(board.state()->flags & EI_FLAG_IRQ_MASKED, 0);
}

TEST_F(RingethTest, DevicesAreNamedEthAndUseTheLibraryOperations) {
    fake_board& first = add_board();
    board_config second_config;
    second_config.io_base = 0x340;
    second_config.irq = 11;
    fake_board& second = add_board(second_config);
    EXPECT_STREQ(first.dev()->name, "eth0");
    EXPECT_STREQ(second.dev()->name, "eth1");

    const net_device_ops* ops = first.dev()->netdev_ops;
    // An assertion, because the checks below read through this pointer and mean nothing for
    // another table.
    ASSERT_EQ(ops, kernel::find_symbol("ei_netdev_ops"));
    // The driver's functions are known to the test only by symbol name, so they are compared as
    // plain addresses. The two address operations further down are the kernel's own and can be
    // named directly.
    EXPECT_EQ(reinterpret_cast<void*>(ops->ndo_open), kernel::find_symbol("ei_open"));
    EXPECT_EQ(reinterpret_cast<void*>(ops->ndo_stop), kernel::find_symbol("ei_close"));
    EXPECT_EQ(reinterpret_cast<void*>(ops->ndo_start_xmit), kernel::find_symbol("ei_start_xmit"));
    EXPECT_EQ(reinterpret_cast<void*>(ops->ndo_set_rx_mode), kernel::find_symbol("ei_set_multicast_list"));
    EXPECT_EQ(ops->ndo_set_mac_address, &eth_mac_addr);
    EXPECT_EQ(ops->ndo_validate_addr, &eth_validate_addr);
    EXPECT_EQ(reinterpret_cast<void*>(ops->ndo_tx_timeout), kernel::find_symbol("ei_tx_timeout"));
    EXPECT_EQ(reinterpret_cast<void*>(ops->ndo_get_stats), kernel::find_symbol("ei_get_stats"));
    EXPECT_EQ(reinterpret_cast<void*>(ops->ndo_poll_controller), kernel::find_symbol("ei_poll"));
    EXPECT_EQ(ops->ndo_init, nullptr);
    EXPECT_EQ(ops->ndo_get_stats64, nullptr);
    EXPECT_NE(kernel::find_symbol("ei_interrupt"), nullptr);

    // Ethernet defaults from the set-up callback.
    EXPECT_EQ(first.dev()->type, ARPHRD_ETHER);
    EXPECT_EQ(first.dev()->mtu, 1500u);
    EXPECT_EQ(first.dev()->num_tx_queues, 1u);
    EXPECT_EQ(first.dev()->num_rx_queues, 1u);
}

TEST_F(RingethTest, AllocationFailureGivesNull) {
    load_ringeth();
    // Armed after loading, so the first allocation counted is the one made by the call below.
    kernel::fail_nth_call("alloc_netdev", 1);
    EXPECT_EQ(symbol<net_device*(int)>("__alloc_ei_netdev")(16), nullptr);
}

TEST_F(RingethTest, ModuleRecordParameterAndDescriptions) {
    load_ringeth("msg_enable=5");
    EXPECT_EQ(kernel::module_info("ringeth", "description"),
              std::vector<std::string>{"National Semiconductor ringeth core driver"});
    EXPECT_EQ(kernel::module_info("ringeth", "parm"),
              std::vector<std::string>{"msg_enable:Debug message level (see tesqa/netdevice.h for bitmap)"});
    const std::string file = "/sys/module/ringeth/parameters/msg_enable";
    EXPECT_EQ(kernel::file_mode(file), 0444);
    std::string text;
    EXPECT_GT(kernel::file_read(file, &text), 0);
    EXPECT_EQ(text, "5\n");
    // The file is readable by all and writable by none, so the parameter can only be chosen at
    // load time and the write must return an error.
    EXPECT_LT(kernel::file_write(file, "7"), 0);
    // The banner comes with the first board, as MessageLevel shows, so loading alone must leave
    // the log empty.
    EXPECT_TRUE(kernel::log_entries().empty()) << "init prints nothing: " << log_dump();
}

// ---------------------------------------------------------------- message level

struct message_case {
    const char* parameters;
    u32 level;
};
// A value n from 1 to 31 sets the low n bits: 3 gives (1 << 3) - 1 = 7 and 12 gives 0xfff. Zero,
// or no parameter, gives no messages. Negative values and 32 fall outside the range and give the
// default level 0xc3.
constexpr message_case message_cases[] = {
    {"", 0},
    {"msg_enable=0", 0},
    {"msg_enable=1", 0x1},
    {"msg_enable=3", 0x7},
    {"msg_enable=12", 0xfff},
    {"msg_enable=31", 0x7fffffff},
    {"msg_enable=32", 0xc3},
    {"msg_enable=-1", 0xc3},
    {"msg_enable=-2147483648", 0xc3},
};

class MessageLevel : public RingethTest, public ::testing::WithParamInterface<message_case> {};

TEST_P(MessageLevel, ComesFromTheParameterAndBannerPrintsOnce) {
    const message_case& c = GetParam();
    load_ringeth(c.parameters);
    fake_board& first = add_board();
    board_config second_config;
    second_config.io_base = 0x340;
    second_config.irq = 11;
    fake_board& second = add_board(second_config);
    EXPECT_EQ(first.state()->msg_level, c.level);
    EXPECT_EQ(second.state()->msg_level, c.level);

    auto banners = kernel::find_log("National Semiconductor", LOGLEVEL_INFO);
    // Two boards were added, yet at most one banner may appear: it is printed once for the module,
    // not once for each device.
    EXPECT_EQ(banners.size(), (c.level & EI_MSG_DRV) ? 1u : 0u) << log_dump();
    for (const kernel::log_entry& banner : banners) EXPECT_EQ(banner.prefix, "");
}

INSTANTIATE_TEST_SUITE_P(Parameter, MessageLevel, ::testing::ValuesIn(message_cases));

// ---------------------------------------------------------------- receive filter

TEST_F(RingethTest, OneMulticastAddressSetsExactlyItsFilterBit) {
    const std::array<u8, 6> addresses[] = {
        {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa},
        {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00},
        {0x09, 0x00, 0x2b, 0x00, 0x00, 0x0f}, {0xcf, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    for (size_t i = 0; i < std::size(addresses); ++i) {
        board_config config;
        config.io_base = 0x200 + 0x20 * unsigned(i);
        config.irq = 3 + unsigned(i);
        // Opening also clears the trace, so the comparison below sees just the writes caused by
        // joining the group.
        fake_board& board = open_board(config);
        ASSERT_EQ(kernel::dev_add_multicast(board.dev(), addresses[i].data()), 0);

        unsigned bit = oracle_filter_bit(addresses[i]);
        std::array<u8, 8> expected = filter_with_bits({bit});
        EXPECT_EQ(board.chip().registers().mar, expected) << "address " << i << " bit " << bit;
        // The driver's own copy of the filter must agree with what it wrote to the chip.
        EXPECT_EQ(0, std::memcmp(board.state()->multicast_hash, expected.data(), 8));
        // With a group joined the receive configuration rises from 0x04 to 0x0c; the filter bits
        // alone would not be the whole change.
        EXPECT_EQ(board.driver_accesses(), filter_writes(true, expected, 0x0c));

        // The controller now takes frames for that group.
        EXPECT_EQ(board.chip().receive(make_frame(80, 3, addresses[i])), chip::receive_result::stored);
        EXPECT_EQ(received(board).size(), 1u);
        EXPECT_EQ(board.dev()->stats.multicast, 1u);
    }
}

TEST_F(RingethTest, ReceiveModesGiveTheirFilterAndConfiguration) {
    const std::array<u8, 6> group_a{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const std::array<u8, 6> group_b{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
    std::array<u8, 8> all_ones;
    all_ones.fill(0xff);
    struct mode_case {
        const char* name;
        unsigned flags;
        bool with_groups;
        std::array<u8, 8> mar;
        u8 rcr;
    };
    // The base value is 0x04. Groups or all-multicast add 0x08, giving 0x0c, and promiscuous mode
    // adds 0x10 more, giving 0x1c. In the last two modes the filter is all ones, whether or not
    // groups are joined.
    const mode_case cases[] = {
        {"no groups", 0, false, {}, 0x04},
        {"two groups", 0, true, filter_with_bits({oracle_filter_bit(group_a), oracle_filter_bit(group_b)}), 0x0c},
        {"all multicast", IFF_ALLMULTI, false, all_ones, 0x0c},
        {"all multicast with groups", IFF_ALLMULTI, true, all_ones, 0x0c},
        {"promiscuous", IFF_PROMISC, false, all_ones, 0x1c},
        {"promiscuous with groups", IFF_PROMISC | IFF_ALLMULTI, true, all_ones, 0x1c},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const mode_case& c = cases[i];
        SCOPED_TRACE(c.name);
        board_config config;
        config.io_base = 0x200 + 0x20 * unsigned(i);
        config.irq = 3 + unsigned(i);
        fake_board& board = open_board(config);
        if (c.with_groups) {
            kernel::dev_add_multicast(board.dev(), group_a.data());
            kernel::dev_add_multicast(board.dev(), group_b.data());
        }
        // Joining the groups has already written the filter. That is dropped here, so that the
        // flag change must cause one complete sequence by itself, even in the rows where the flags
        // are 0.
        board.clear_trace();
        kernel::dev_set_rx_flags(board.dev(), c.flags);
        EXPECT_EQ(board.driver_accesses(), filter_writes(true, c.mar, c.rcr));
        EXPECT_EQ(board.chip().registers().rcr, c.rcr);
    }
}

TEST_F(RingethTest, FilterOfAStoppedDeviceSkipsTheFirstConfigurationWrite) {
    fake_board& board = add_board();
    board.require_lock(true);
    // Calls the operation directly on a device that was never opened. The test takes no lock
    // around it, so the driver has to take its own.
    symbol<void(net_device*)>("ei_set_multicast_list")(board.dev());
    EXPECT_EQ(board.driver_accesses(), filter_writes(false, {}, 0x04));
}

TEST_F(RingethTest, MulticastFrameOutsideTheFilterIsRefused) {
    fake_board& board = open_board();
    const std::array<u8, 6> joined{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    kernel::dev_add_multicast(board.dev(), joined.data());
    std::array<u8, 6> other = joined;
    // The filter works on the hash, not on the address, so an address sharing the joined one's bit
    // would be let through. The loop starts with equal addresses and tries last bytes 2, 3 and so
    // on until the bit differs.
    for (u8 last = 2; oracle_filter_bit(other) == oracle_filter_bit(joined); ++last) other[5] = last;
    EXPECT_EQ(board.chip().receive(make_frame(80, 1, other)), chip::receive_result::filtered);
    EXPECT_EQ(board.chip().receive(make_frame(80, 1, joined)), chip::receive_result::stored);
    EXPECT_EQ(received(board).size(), 1u);
}

// ---------------------------------------------------------------- statistics

TEST_F(RingethTest, StatisticsAddTheTallyCountersOfARunningChip) {
    fake_board& board = open_board();
    board.chip().tally(0, 3);
    board.chip().tally(1, 4);
    board.chip().tally(2, 5);
    // Counter 0 goes to the frame errors, 1 to the CRC errors and 2 to the missed frames; the
    // different amounts 3, 4 and 5 would reveal a swap.
    rtnl_link_stats64 stats = kernel::dev_get_stats(board.dev());
    EXPECT_EQ(stats.rx_frame_errors, 3u);
    EXPECT_EQ(stats.rx_crc_errors, 4u);
    EXPECT_EQ(stats.rx_missed_errors, 5u);
    // Reading clears the chip's counters, so the driver must add what it reads to its totals.
    // After one more missed frame the next reading gives 5 + 1 = 6, while the frame errors stay at
    // 3.
    EXPECT_EQ(board.chip().registers().tally, (std::array<u8, 3>{0, 0, 0}));

    board.chip().tally(2, 1);
    stats = kernel::dev_get_stats(board.dev());
    EXPECT_EQ(stats.rx_frame_errors, 3u);
    EXPECT_EQ(stats.rx_missed_errors, 6u);
}

TEST_F(RingethTest, StatisticsOfAStoppedDeviceLeaveTheChipAlone) {
    fake_board& board = open_board();
    kernel::dev_close(board.dev());
    // Counted after the close, so that closing cannot have collected it.
    board.chip().tally(2, 9);
    board.clear_trace();
    auto* get_stats = symbol<net_device_stats*(net_device*)>("ei_get_stats");
    EXPECT_EQ(get_stats(board.dev()), &board.dev()->stats);
    EXPECT_TRUE(board.driver_accesses().empty());
    // Still 9: since a reading clears the counter, this also shows that nothing read it.
    EXPECT_EQ(board.chip().registers().tally[2], 9);
    EXPECT_EQ(board.dev()->stats.rx_missed_errors, 0u);
}

}  // namespace
