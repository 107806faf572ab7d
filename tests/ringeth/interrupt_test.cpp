// Module ringeth: the interrupt service loop, its refusals and limits, the
// poll entry, and transmit and interrupts running on two processors.
#include <chrono>
#include <thread>

#include "tests/ringeth/ringeth_fixture.h"

namespace {

namespace chip = ringeth_chip;

bool is_pass_end(const chip::port_access& access) {
    return !access.by_board && access.write && access.offset == chip::CR && access.value == 0x22;
}

struct quiet_case {
    const char* parameters;
    bool debug_switch;
    std::vector<std::string> trace;
    const char* message;
};

class QuietInterrupt : public RingethTest, public ::testing::WithParamInterface<quiet_case> {};

TEST_P(QuietInterrupt, IsNotHandledAndChangesNothingButThePage) {
    const quiet_case& c = GetParam();
    load_ringeth(c.parameters);
    if (c.debug_switch) kernel::set_dynamic_debug("ringeth", "", "", true);
    fake_board& board = open_board();
    chip::register_snapshot before = board.chip().registers();
    kernel::raise_irq(board.config().irq);
    EXPECT_EQ(kernel::irq_unhandled_count(board.config().irq), 1u);
    EXPECT_EQ(kernel::irq_handled_count(board.config().irq), 0u);
    EXPECT_EQ(board.driver_accesses(), c.trace);
    chip::register_snapshot after = board.chip().registers();
    EXPECT_EQ(after.bnry, before.bnry);
    EXPECT_EQ(after.imr, before.imr);
    if (c.message)
        EXPECT_EQ(kernel::find_log(c.message, LOGLEVEL_DEBUG).size(), 1u) << log_dump();
    else
        EXPECT_TRUE(kernel::find_log("interrupt(").empty()) << log_dump();
}

const quiet_case quiet_cases[] = {
    {"", false, {"CR=20", "ISR?"}, nullptr},
    {"msg_enable=10", false, {"CR=20", "ISR?"}, nullptr},
    {"msg_enable=10", true, {"CR=20", "ISR?", "ISR?"}, "interrupt(isr=00)\n"},
};
INSTANTIATE_TEST_SUITE_P(Gates, QuietInterrupt, ::testing::ValuesIn(quiet_cases));

// While the transmit path has the chip masked the handler refuses. Its
// message shows the real mask, read back from page 2: the page-0 register at
// that offset is the missed-frame tally, which a read would clear.
TEST_F(RingethTest, MaskedInterruptIsRefusedWithoutLosingTheMissedTally) {
    fake_board& board = open_board();
    board.chip().tally(2, 5);
    board.state()->flags |= EI_FLAG_IRQ_MASKED;
    board.chip().set_isr_bits(chip::ISR_PRX);
    EXPECT_EQ(kernel::irq_unhandled_count(board.config().irq), 1u);
    auto lines = kernel::find_log("Interrupted while interrupts are masked!", LOGLEVEL_ERR);
    ASSERT_EQ(lines.size(), 1u) << log_dump();
    EXPECT_EQ(lines[0].text, "Interrupted while interrupts are masked! isr=0x1 imr=0x3f\n");
    EXPECT_EQ(lines[0].prefix, "eth0: ");
    EXPECT_EQ(board.chip().registers().tally[2], 5);
    EXPECT_EQ(board.chip().registers().cr >> 6, 0) << "left on register page 0";

    board.state()->flags &= u8(~EI_FLAG_IRQ_MASKED);
    kernel::dev_poll(board.dev());
    EXPECT_EQ(kernel::dev_get_stats(board.dev()).rx_missed_errors, 5u);
    EXPECT_FALSE(board.chip().interrupt_output());
}

TEST_F(RingethTest, TallyOverflowInterruptCollectsTheCounters) {
    fake_board& board = open_board();
    board.chip().tally(0, 7);
    board.chip().tally(2, 1);
    board.chip().tally(1, 130);     // its top bit raises the counter interrupt
    const net_device_stats& stats = board.dev()->stats;
    EXPECT_EQ(stats.rx_frame_errors, 7u);
    EXPECT_EQ(stats.rx_crc_errors, 130u);
    EXPECT_EQ(stats.rx_missed_errors, 1u);
    EXPECT_EQ(board.chip().registers().tally, (std::array<u8, 3>{0, 0, 0}));
    EXPECT_EQ(board.chip().registers().isr & 0x7f, 0);
    EXPECT_EQ(kernel::irq_handled_count(board.config().irq), 1u);
}

// Status that keeps coming back for eleven passes is acknowledged at the
// end whatever the message level; otherwise an edge-triggered line, whose
// output stays asserted, would never interrupt again.
struct busy_case {
    const char* parameters;
    bool warning;
};
class PassLimit : public RingethTest, public ::testing::WithParamInterface<busy_case> {};

TEST_P(PassLimit, LeftoverStatusIsAcknowledged) {
    load_ringeth(GetParam().parameters);
    fake_board& board = open_board();
    // Every pass ends with CR=22 and a status read: the status is back each time.
    int passes = 0;
    board.chip().on_access([&](const chip::port_access& access) {
        if (is_pass_end(access) && ++passes <= 11) board.chip().set_isr_bits(chip::ISR_PRX);
    });
    board.clear_exit_levels();
    board.chip().set_isr_bits(chip::ISR_PRX);
    board.chip().on_access(nullptr);

    EXPECT_GE(board.handler_exits(), 1u);
    EXPECT_FALSE(board.output_at_first_exit());
    std::vector<std::string> trace = board.driver_accesses();
    auto first_exit = std::find(trace.begin(), trace.end(), "ISR=3f");
    ASSERT_NE(first_exit, trace.end());
    EXPECT_EQ(*(first_exit - 1), "CR=22");
    EXPECT_EQ(std::count(trace.begin(), first_exit, "ISR=05"), 11);
    auto lines = kernel::find_log("Too much work at interrupt, status 0x01\n", LOGLEVEL_WARNING);
    EXPECT_EQ(lines.size(), GetParam().warning ? 1u : 0u) << log_dump();

    // A quiet link afterwards: the next frame still interrupts.
    std::vector<u8> frame = frame_to(board, 100, 1);
    ASSERT_EQ(board.chip().receive(frame), chip::receive_result::stored);
    EXPECT_EQ(received(board), std::vector<std::vector<u8>>{payload(frame)});
}

const busy_case busy_cases[] = {{"", false}, {"msg_enable=8", false}, {"msg_enable=10", true}};
INSTANTIATE_TEST_SUITE_P(Levels, PassLimit, ::testing::ValuesIn(busy_cases));

// A backlog longer than eleven passes of nine frames is no leftover status:
// once the status reads 0 the rest of the ring waits for the next receive
// interrupt, with no warning and no further acknowledge.
TEST_F(RingethTest, BacklogBeyondElevenPassesWaitsForTheNextReceiveInterrupt) {
    load_ringeth("msg_enable=10");
    board_config config;
    config.ring_end_page = 0xff;     // 179 pages from 0x4c
    fake_board& board = open_board(config);
    std::vector<std::vector<u8>> sent;
    with_line_disabled(board, [&] {
        for (int i = 0; i < 150; ++i) {
            sent.push_back(frame_to(board, 60, u8(i)));     // one page each
            ASSERT_EQ(board.chip().receive(sent.back()), chip::receive_result::stored);
        }
        board.clear_trace();
    });
    EXPECT_EQ(kernel::irq_handled_count(config.irq), 1u);
    std::vector<std::vector<u8>> got = received(board);
    ASSERT_EQ(got.size(), 99u);
    std::vector<std::string> trace = board.driver_accesses();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "ISR=05"), 11);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "ISR=3f"), 0);
    EXPECT_EQ(trace.back(), "ISR?");
    EXPECT_TRUE(kernel::find_log("Too much work").empty()) << log_dump();

    // The next frame's interrupt reads on from where the walk stopped.
    sent.push_back(frame_to(board, 60, 150));
    ASSERT_EQ(board.chip().receive(sent.back()), chip::receive_result::stored);
    std::vector<std::vector<u8>> rest = received(board);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], payload(sent[i])) << "frame " << i;
    EXPECT_TRUE(kernel::find_log("Too much work").empty()) << log_dump();
}

TEST_F(RingethTest, InterruptFromAStoppedCardIsAcknowledged) {
    fake_board& board = add_board();
    board.chip().set_isr_bits(chip::ISR_PRX | chip::ISR_PTX);
    kernel::raise_irq(board.config().irq);     // a shared line, the card closed
    EXPECT_EQ(kernel::irq_handled_count(board.config().irq), 1u);
    auto lines = kernel::find_log("interrupt from stopped card\n", LOGLEVEL_WARNING);
    ASSERT_EQ(lines.size(), 1u) << log_dump();
    EXPECT_EQ(lines[0].prefix, "eth0: ");
    EXPECT_EQ(board.chip().registers().isr & 0x7f, 0);
    EXPECT_EQ(board.dev()->stats.tx_packets, 0u);
}

TEST_F(RingethTest, PollServesTheCardWithTheLineMasked) {
    fake_board& board = open_board();
    unsigned irq = board.config().irq;
    std::vector<u8> frame = frame_to(board, 100, 4);
    disable_irq_nosync(irq);
    ASSERT_EQ(board.chip().receive(frame), chip::receive_result::stored);
    kernel::dev_poll(board.dev());
    EXPECT_EQ(received(board), std::vector<std::vector<u8>>{payload(frame)});
    EXPECT_EQ(kernel::irq_disable_depth(irq), 1);
    enable_irq(irq);    // the latched raise finds nothing left to do
    EXPECT_EQ(kernel::irq_handled_count(irq), 0u);
    EXPECT_EQ(kernel::irq_disable_depth(irq), 0);
}

// ---------------------------------------------------------------- two processors

// One processor transmits as fast as the queue lets it; the other plays the
// wire: it completes transmissions (its interrupts run the handler there, or
// at the transmitter's enable when they hit the masked window) and brings in
// frames. The board checks that every register access holds chip_lock and
// that card-memory copies never interleave.
class TwoProcessors : public RingethTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoProcessors, TransmitAndInterruptsShareTheChip) {
    board_config config;
    config.level_triggered = GetParam();
    fake_board& board = open_board(config);
    constexpr int TO_SEND = 400;
    constexpr int TO_RECEIVE = 300;
    std::vector<std::vector<u8>> outgoing, incoming;
    for (int i = 0; i < TO_SEND; ++i) outgoing.push_back(frame_to(board, 60 + size_t(i % 7) * 150, u8(i)));
    for (int i = 0; i < TO_RECEIVE; ++i) incoming.push_back(frame_to(board, 60 + size_t(i % 5) * 200, u8(i + 7)));

    std::atomic<bool> sender_done{false};
    std::vector<std::vector<u8>> wire;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    kernel::testing::run_on_cpus(2, [&](int cpu) {
        if (cpu == 0) {
            for (int i = 0; i < TO_SEND && std::chrono::steady_clock::now() < deadline;) {
                if (netif_queue_stopped(board.dev())) {
                    std::this_thread::yield();
                    continue;
                }
                int result = transmit(board, outgoing[size_t(i)]);
                if (result == NETDEV_TX_OK) ++i;
            }
            sender_done.store(true);
            return;
        }
        int next_in = 0;
        for (;;) {
            bool finished = false;
            if (board.chip().transmitting()) finished = board.chip().finish_transmit();
            for (chip::transmitted_frame& frame : board.chip().take_wire()) wire.push_back(std::move(frame.bytes));
            if (next_in < TO_RECEIVE && (next_in % 3 != 0 || finished)) {
                if (board.chip().receive(incoming[size_t(next_in)]) == chip::receive_result::stored) ++next_in;
            }
            // The sender's flag is read before the idle check, never after:
            // a check made while it still sends can find the queue empty
            // just before its last frames go out. Once it is done, the
            // buffers change only in handler runs on this processor.
            if (sender_done.load() && next_in == TO_RECEIVE) {
                bool idle = !board.chip().transmitting() && board.state()->tx1 == 0 && board.state()->tx2 == 0;
                if (idle) break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::yield();
        }
    });
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the two processors did not finish";
    EXPECT_FALSE(board.chip().transmitting()) << "the wire stopped with a transmission in progress";
    for (chip::transmitted_frame& frame : board.chip().take_wire()) wire.push_back(std::move(frame.bytes));

    EXPECT_EQ(wire.size(), outgoing.size());
    EXPECT_TRUE(wire == outgoing) << "frames lost, repeated or reordered on the wire";
    std::vector<std::vector<u8>> got = received(board);
    ASSERT_EQ(got.size(), incoming.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], payload(incoming[i])) << "frame " << i;
    const net_device_stats& stats = board.dev()->stats;
    EXPECT_EQ(stats.tx_packets, unsigned(TO_SEND));
    EXPECT_EQ(stats.rx_packets, unsigned(TO_RECEIVE));
    EXPECT_EQ(stats.tx_errors, 0u);
    EXPECT_EQ(stats.rx_errors, 0u);
    EXPECT_TRUE(kernel::find_log("masked").empty()) << log_dump();
    EXPECT_TRUE(kernel::find_log("bogus").empty()) << log_dump();
    EXPECT_EQ(kernel::irq_disable_depth(config.irq), 0);
}

INSTANTIATE_TEST_SUITE_P(EdgeAndLevel, TwoProcessors, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Level" : "Edge"; });

}  // namespace
