// Module ringeth: the two-buffer transmit path, completions and their
// statistics, the busy and time-out paths.
#include <algorithm>

#include "tests/ringeth/ringeth_fixture.h"

namespace {

namespace chip = ringeth_chip;

// Fills with zeros up to 60 bytes, the least the driver sends, and leaves longer frames alone. The
// frame is taken by value, so the caller's copy keeps its own length.
std::vector<u8> padded(std::vector<u8> frame) {
    if (frame.size() < 60) frame.resize(60, 0);
    return frame;
}

// Takes the frames away from the chip, so a second call returns only what was sent since. None of
// them may have been sent in loopback, the mode the chip is in before it is started.
std::vector<std::vector<u8>> wire_bytes(fake_board& board) {
    std::vector<std::vector<u8>> frames;
    for (chip::transmitted_frame& frame : board.chip().take_wire()) {
        EXPECT_FALSE(frame.loopback);
        frames.push_back(std::move(frame.bytes));
    }
    return frames;
}

TEST_F(RingethTest, ShortFrameGoesOutPaddedToSixtyBytes) {
    fake_board& board = open_board();
    std::vector<u8> frame = frame_to(board, 42, 9);
    ASSERT_EQ(transmit(board, frame), NETDEV_TX_OK);

    // Interrupts are masked first and enabled last, so no completion can come in between. The
    // driver reads CR to see that the transmitter is idle before it loads the length (0x3c is 60)
    // and the first page of buffer 1; CR=26 then starts the send.
    EXPECT_EQ(board.driver_accesses(),
              (std::vector<std::string>{"IMR=00", "CR=20", "CR?", "TBCR0=3c", "TBCR1=00", "TPSR=40", "CR=26", "IMR=3f"}));
    ASSERT_TRUE(board.chip().finish_transmit());
    auto sent = wire_bytes(board);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], padded(frame));
    // The padding is 60 - 42 = 18 bytes, and all of it must be zero rather than leftovers from
    // card memory.
    EXPECT_EQ(std::count(sent[0].begin() + 42, sent[0].end(), 0), 18);
    // The byte count is the padded length, not the 42 bytes handed in.
    EXPECT_EQ(board.dev()->stats.tx_bytes, 60u);
    EXPECT_EQ(board.dev()->stats.tx_packets, 1u);
    EXPECT_EQ(kernel::packet_totals().consumed, 1u);
}

TEST_F(RingethTest, FrameSizesAtTheLimits) {
    struct size_case {
        size_t length;
        unsigned sent;
    };
    // The rows around 60 test the padding. 255 and 256 test how the length is split over two
    // registers: 255 gives ff and 00, 256 gives 00 and 01, and 1514 (0x5ea) gives ea and 05.
    constexpr size_case cases[] = {{14, 60}, {59, 60}, {60, 60}, {61, 61}, {255, 255}, {256, 256}, {1514, 1514}};
    fake_board& board = open_board();
    unsigned long bytes = 0;
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.length);
        board.clear_trace();
        std::vector<u8> frame = frame_to(board, c.length, u8(c.length));
        ASSERT_EQ(transmit(board, frame), NETDEV_TX_OK);
        // The eight entries are those spelled out in the test above, so indexes 3 and 4 are the
        // low and high byte of the length.
        auto writes = board.driver_accesses();
        ASSERT_EQ(writes.size(), 8u);
        char tbcr0[16], tbcr1[16];
        std::snprintf(tbcr0, sizeof tbcr0, "TBCR0=%02x", c.sent & 0xff);
        std::snprintf(tbcr1, sizeof tbcr1, "TBCR1=%02x", c.sent >> 8);
        EXPECT_EQ(writes[3], tbcr0);
        EXPECT_EQ(writes[4], tbcr1);
        // Finishing each frame before the next keeps the transmitter idle at the start of each
        // row, so the whole start sequence appears in the trace.
        ASSERT_TRUE(board.chip().finish_transmit());
        auto sent = wire_bytes(board);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], padded(frame));
        bytes += c.sent;
        EXPECT_EQ(board.dev()->stats.tx_bytes, bytes);
    }
}

// A frame longer than one transmit buffer (6 pages) never reaches card
// memory: it would run into the other buffer or, from buffer 2, into the
// receive ring behind it. Each row has an unread frame waiting in the ring
// while it transmits, with the transmitter idle or busy with buffer 1.
TEST_F(RingethTest, FrameLongerThanATransmitBufferIsDroppedBeforeTheChip) {
    struct oversize_case {
        size_t length;
        bool behind_busy_buffer;
        bool dropped;
    };
    constexpr oversize_case cases[] = {
        {1536, false, false}, {1536, true, false}, {1537, false, true}, {1537, true, true},
        {1600, false, true},  {1600, true, true},  {40000, false, true}, {40000, true, true},
    };
    // Six pages of 256 bytes are 1536, which is the longest length in the table that is still
    // sent; 1537 is the first to be dropped.
    constexpr size_t BUFFER_BYTES = EI_TX_BUFFER_PAGES * chip::PAGE_BYTES;
    // Everything the transmit path may change in the driver, copied so that it can be compared
    // before and after. Equality is defaulted, so a field added here is compared as well.
    struct transmit_state {
        s16 tx1, tx2, lasttx;
        u8 flags, queue_len;
        bool stopped;
        bool operator==(const transmit_state&) const = default;
    };
    auto state_of = [](fake_board& board) {
        const ei_chip_state* ei = board.state();
        return transmit_state{ei->tx1,   ei->tx2,          ei->lasttx,
                              ei->flags, ei->tx_queue_len, netif_queue_stopped(board.dev())};
    };

    for (size_t i = 0; i < std::size(cases); ++i) {
        const oversize_case& c = cases[i];
        SCOPED_TRACE(std::to_string(c.length) +
                     (c.behind_busy_buffer ? " bytes behind a busy buffer 1" : " bytes alone"));
        board_config config;
        // Eight boards live side by side until the test ends, so the row number gives each its own
        // ports and line, from 0x200 and irq 3 up to 0x2e0 and irq 10.
        config.io_base = 0x200 + 0x20 * unsigned(i);
        config.irq = 3 + unsigned(i);
        fake_board& board = open_board(config);
        std::vector<std::vector<u8>> expected_wire;
        // With buffer 1 sending, the frame under test can only go to buffer 2, the one that
        // borders on the receive ring.
        if (c.behind_busy_buffer) {
            expected_wire.push_back(frame_to(board, 1000, 1));
            ASSERT_EQ(transmit(board, expected_wire.back()), NETDEV_TX_OK);
        }
        // The ring's first page lies right behind buffer 2.
        ASSERT_EQ(config.ring_first_page, config.tx_first_page + 2 * EI_TX_BUFFER_PAGES);
        std::vector<u8> waiting = frame_to(board, 300, 2);
        // With the line off the driver cannot fetch the received frame, so it stays in the ring
        // during the transmit.
        disable_irq_nosync(config.irq);
        ASSERT_EQ(board.chip().receive(waiting), chip::receive_result::stored);

        // Copied after the frame is stored, so the comparison covers the ring's contents along
        // with both transmit buffers.
        std::vector<u8> memory = board.chip().memory(0, chip::MEMORY_BYTES);
        transmit_state before = state_of(board);
        net_device_stats stats = board.dev()->stats;
        kernel::packet_counts packets = kernel::packet_totals();
        board.clear_trace();
        std::vector<u8> frame = frame_to(board, c.length, 3);
        // A dropped frame also returns NETDEV_TX_OK. The driver has disposed of the packet, and a
        // busy result would make the kernel offer the same oversized frame again.
        EXPECT_EQ(transmit(board, frame), NETDEV_TX_OK);

        if (c.dropped) {
            // Not even the interrupt mask may be touched, so the length has to be checked before
            // the usual IMR=00.
            EXPECT_EQ(board.driver_accesses(), std::vector<std::string>{});
            EXPECT_TRUE(board.chip().memory(0, chip::MEMORY_BYTES) == memory) << "card memory written";
            EXPECT_TRUE(state_of(board) == before) << "tx1=" << board.state()->tx1 << " tx2=" << board.state()->tx2;
            EXPECT_EQ(board.dev()->stats.tx_dropped, stats.tx_dropped + 1);
            EXPECT_EQ(board.dev()->stats.tx_bytes, stats.tx_bytes);
            // The packet is freed as dropped, not as consumed, which keeps it from counting as a
            // successful send.
            EXPECT_EQ(kernel::packet_totals().dropped, packets.dropped + 1);
            EXPECT_EQ(kernel::packet_totals().consumed, packets.consumed);
        } else {
            expected_wire.push_back(frame);
            EXPECT_EQ(board.dev()->stats.tx_dropped, stats.tx_dropped);
            EXPECT_EQ(board.dev()->stats.tx_bytes, stats.tx_bytes + c.length);
        }
        EXPECT_EQ(board.faults(), std::vector<std::string>{});

        // The waiting frame is read intact once the line is on again.
        enable_irq(config.irq);
        // A frame that ran past buffer 2 would have overwritten the start of this one.
        EXPECT_EQ(received(board), std::vector<std::vector<u8>>{payload(waiting)});

        while (board.chip().transmitting()) board.chip().finish_transmit();
        // Enabling the line came first because each completion interrupt starts the other loaded
        // buffer; without it the loop above would leave a second frame unsent.
        std::vector<std::vector<u8>> sent = wire_bytes(board);
        for (const auto& bytes : sent) EXPECT_LE(bytes.size(), BUFFER_BYTES);
        EXPECT_EQ(sent.size(), expected_wire.size());
        EXPECT_TRUE(sent == expected_wire);

        // Both buffers serve again: two frames in a row both go out.
        std::vector<std::vector<u8>> next{frame_to(board, 200, 4), frame_to(board, 300, 5)};
        EXPECT_EQ(transmit(board, next[0]), NETDEV_TX_OK);
        EXPECT_EQ(transmit(board, next[1]), NETDEV_TX_OK);
        while (board.chip().transmitting()) board.chip().finish_transmit();
        EXPECT_TRUE(wire_bytes(board) == next);
        // In the row with 1536 bytes behind a busy buffer this is 2 + 2 = 4; in a row with a
        // dropped frame and an idle transmitter it is 0 + 2.
        EXPECT_EQ(board.dev()->stats.tx_packets, expected_wire.size() + 2);
        // The second of the two frames went out from buffer 2, and the transmitter became idle
        // after it.
        EXPECT_EQ(board.state()->lasttx, 10);
    }
}

// Two buffers, one transmitter: each row is one action and the state after it.
TEST_F(RingethTest, TwoTransmitBuffersPingPong) {
    enum action { send, complete };
    struct step {
        action what;
        int frame;          // frame sent (send) or expected on the wire (complete)
        // For tx1 and tx2, 0 is a free buffer, a positive value the length of a loaded frame
        // waiting its turn, and -1 a frame being sent. For lasttx, -1 means buffer 1 was started
        // from idle, 1 or 2 that this buffer was started by the other's completion, and 20 or 10
        // that the transmitter went idle after buffer 1 or buffer 2.
        s16 tx1, tx2, lasttx;
        // A frame is being sent exactly while one buffer holds -1, and the queue is stopped
        // exactly while neither buffer is 0.
        bool txing, stopped;
    };
    // Frame n is 100 * (n + 1) bytes long.
    constexpr step steps[] = {
        {send, 0, -1, 0, -1, true, false},
        {send, 1, -1, 200, -1, true, true},
        {complete, 0, 0, -1, 2, true, false},
        {send, 2, 300, -1, 2, true, true},
        {complete, 1, -1, 0, 1, true, false},
        {complete, 2, 0, 0, 20, false, false},
        {send, 3, -1, 0, -1, true, false},
        {send, 4, -1, 500, -1, true, true},
        {complete, 3, 0, -1, 2, true, false},
        {complete, 4, 0, 0, 10, false, false},
        {send, 5, -1, 0, -1, true, false},
        {complete, 5, 0, 0, 20, false, false},
    };
    fake_board& board = open_board();
    std::vector<std::vector<u8>> frames;
    for (int n = 0; n < 6; ++n) frames.push_back(frame_to(board, size_t(100 * (n + 1)), u8(n)));

    // Steps 0 to 5 show the alternation. Frame 0 is sent from buffer 1 while frame 1 waits in
    // buffer 2 as 200. When frame 0 completes, buffer 2 starts and buffer 1 is free for frame 2,
    // which waits there as 300 until frame 1 is done. The last completion finds nothing loaded and
    // leaves 20.
    for (size_t i = 0; i < std::size(steps); ++i) {
        const step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.what == send) {
            ASSERT_EQ(transmit(board, frames[size_t(s.frame)]), NETDEV_TX_OK);
        } else {
            ASSERT_TRUE(board.chip().finish_transmit());
            // Exactly one frame may have left since the last completion, so the order on the wire
            // is checked step by step.
            EXPECT_EQ(wire_bytes(board), std::vector<std::vector<u8>>{frames[size_t(s.frame)]});
        }
        const ei_chip_state* ei = board.state();
        EXPECT_EQ(ei->tx1, s.tx1);
        EXPECT_EQ(ei->tx2, s.tx2);
        EXPECT_EQ(ei->lasttx, s.lasttx);
        EXPECT_EQ((ei->flags & EI_FLAG_TXING) != 0, s.txing);
        EXPECT_EQ(netif_queue_stopped(board.dev()), s.stopped);
        // The chip must agree with the driver's flag after each step; a flag left set with the
        // chip idle would hold back the next frame.
        EXPECT_EQ(board.chip().transmitting(), s.txing);
        EXPECT_EQ(ei->flags & EI_FLAG_IRQ_MASKED, 0);
    }
    EXPECT_EQ(board.dev()->stats.tx_packets, 6u);
    EXPECT_EQ(board.dev()->stats.tx_errors, 0u);
    EXPECT_TRUE(kernel::find_log("bogus").empty()) << log_dump();
}

TEST_F(RingethTest, BothBuffersBusyRefusesAndStopsTheQueue) {
    load_ringeth("msg_enable=8");
    kernel::set_dynamic_debug("ringeth", "", "", true);
    fake_board& board = open_board();
    ASSERT_EQ(transmit(board, frame_to(board, 100, 1)), NETDEV_TX_OK);
    ASSERT_EQ(transmit(board, frame_to(board, 100, 2)), NETDEV_TX_OK);
    ASSERT_TRUE(netif_queue_stopped(board.dev()));

    // The kernel calls again anyway (the queue was woken by someone else).
    netif_tx_start_queue(netdev_get_tx_queue(board.dev(), 0));
    board.clear_trace();
    // The helper frees the refused packet, since the driver does not keep it.
    EXPECT_EQ(transmit(board, frame_to(board, 100, 3)), NETDEV_TX_BUSY);
    EXPECT_TRUE(netif_queue_stopped(board.dev()));
    EXPECT_EQ(board.dev()->stats.tx_errors, 1u);
    // Interrupts are masked and enabled again with nothing in between: a refusal neither asks for
    // the transmitter's state nor loads a length.
    EXPECT_EQ(board.driver_accesses(), (std::vector<std::string>{"IMR=00", "IMR=3f"}));
    EXPECT_EQ(board.chip().registers().imr, 0x3f);
    // The refusal leaves early, so it has to undo the line disable and the masked flag itself. A
    // depth above 0 would leave the board without interrupts.
    EXPECT_EQ(kernel::irq_disable_depth(board.config().irq), 0);
    EXPECT_EQ(board.state()->flags & EI_FLAG_IRQ_MASKED, 0);
    EXPECT_EQ(board.state()->tx1, -1);
    EXPECT_EQ(board.state()->tx2, 100);
    // At that moment buffer 1 is being sent (-1), buffer 2 holds 100 bytes, and the last start was
    // buffer 1 from idle.
    auto lines = kernel::find_log("No Tx buffers free! tx1=-1 tx2=100 last=-1", LOGLEVEL_DEBUG);
    EXPECT_EQ(lines.size(), 1u) << log_dump();

    // Both frames still go out.
    board.chip().finish_transmit();
    board.chip().finish_transmit();
    EXPECT_EQ(wire_bytes(board).size(), 2u);
}

struct gate_case {
    const char* parameters;
    bool switch_on;
    size_t lines;
};
// Parameter 9 gives level 0x1ff and 8 gives 0xff, so the two differ in one bit, the one this
// message needs. The second row lacks the bit and the third lacks the switch.
constexpr gate_case gate_cases[] = {{"msg_enable=9", true, 1}, {"msg_enable=8", true, 0}, {"msg_enable=9", false, 0}};

class QueueDebugGate : public RingethTest, public ::testing::WithParamInterface<gate_case> {};

// A free buffer 1 beside a loaded, unsent buffer 2 is worth a queueing
// debug line; it needs both its message bit and its dynamic-debug switch.
TEST_P(QueueDebugGate, NeedsMessageBitAndSwitch) {
    const gate_case& c = GetParam();
    load_ringeth(c.parameters);
    if (c.switch_on) kernel::set_dynamic_debug("ringeth", "libringeth", "", true);
    fake_board& board = open_board();
    // Set by hand, with no frame behind it: buffer 2 looks loaded while the transmitter is idle.
    board.state()->tx2 = 100;
    ASSERT_EQ(transmit(board, frame_to(board, 100, 1)), NETDEV_TX_OK);
    auto lines = kernel::find_log("idle transmitter tx2=100, lasttx=0, txing=0", LOGLEVEL_DEBUG);
    EXPECT_EQ(lines.size(), c.lines) << log_dump();
    // The new frame took buffer 1 and buffer 2 already counts as full, so no buffer is left.
    EXPECT_TRUE(netif_queue_stopped(board.dev()));
    board.chip().finish_transmit();     // buffer 1 done: the loaded buffer 2 starts
    EXPECT_EQ(board.state()->lasttx, 2);
    board.chip().finish_transmit();
    EXPECT_EQ(board.state()->lasttx, 10);
}

INSTANTIATE_TEST_SUITE_P(Gates, QueueDebugGate, ::testing::ValuesIn(gate_cases));

// ---------------------------------------------------------------- completion status

TEST_F(RingethTest, TransmitStatusLandsInTheRightCounters) {
    struct status_case {
        const char* name;
        u8 tsr;
        // The expected counters, in the order in which they are checked below.
        unsigned long packets, errors, collisions, aborted, carrier, fifo, heartbeat, window;
        bool on_wire;
    };
    // A frame that was sent counts a collision but ignores the three line warnings. An abort
    // counts 16 collisions, and one more if the collision bit is set too, giving 17. With an
    // underrun the same line bits do count, each in its own counter.
    constexpr status_case cases[] = {
        {"sent", chip::TSR_PTX, 1, 0, 0, 0, 0, 0, 0, 0, true},
        {"sent after a collision", chip::TSR_PTX | chip::TSR_COL, 1, 0, 1, 0, 0, 0, 0, 0, true},
        {"sent with line warnings", chip::TSR_PTX | chip::TSR_CRS | chip::TSR_CDH | chip::TSR_OWC, 1, 0, 0, 0, 0, 0, 0,
         0, true},
        {"aborted", chip::TSR_ABT, 0, 1, 16, 1, 0, 0, 0, 0, false},
        {"aborted after collisions", chip::TSR_ABT | chip::TSR_COL, 0, 1, 17, 1, 0, 0, 0, 0, false},
        {"underrun", chip::TSR_FU, 0, 1, 0, 0, 0, 1, 0, 0, false},
        {"underrun with line errors", chip::TSR_FU | chip::TSR_CRS | chip::TSR_CDH | chip::TSR_OWC, 0, 1, 0, 0, 1, 1,
         1, 1, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const status_case& c = cases[i];
        SCOPED_TRACE(c.name);
        board_config config;
        config.io_base = 0x200 + 0x20 * unsigned(i);
        config.irq = 3 + unsigned(i);
        // A new board for each row, so the counters start from zero and can be compared as they
        // are.
        fake_board& board = open_board(config);
        ASSERT_EQ(transmit(board, frame_to(board, 100, 1)), NETDEV_TX_OK);
        ASSERT_TRUE(board.chip().finish_transmit(c.tsr));
        const net_device_stats& stats = board.dev()->stats;
        EXPECT_EQ(stats.tx_packets, c.packets);
        EXPECT_EQ(stats.tx_errors, c.errors);
        EXPECT_EQ(stats.collisions, c.collisions);
        EXPECT_EQ(stats.tx_aborted_errors, c.aborted);
        EXPECT_EQ(stats.tx_carrier_errors, c.carrier);
        EXPECT_EQ(stats.tx_fifo_errors, c.fifo);
        EXPECT_EQ(stats.tx_heartbeat_errors, c.heartbeat);
        EXPECT_EQ(stats.tx_window_errors, c.window);
        EXPECT_EQ(board.chip().take_wire().size(), c.on_wire ? 1u : 0u);
        // Either way the buffer is free again and the transmitter idle.
        EXPECT_EQ(board.state()->tx1, 0);
        EXPECT_EQ(board.state()->lasttx, 20);
        EXPECT_EQ(board.state()->flags & EI_FLAG_TXING, 0);
        // The handler must have acknowledged each cause in bits 0 to 6. The top bit is left out of
        // the check.
        EXPECT_EQ(board.chip().registers().isr & 0x7f, 0);
    }
}

// A completion that does not match the last started buffer is reported
// with the board's name and processed all the same.
TEST_F(RingethTest, CompletionNotMatchingTheLastStartedBufferIsReported) {
    struct bogus_case {
        s16 lasttx;
        bool second_buffer;
        const char* message;
    };
    // A completion of buffer 1 fits a lasttx of -1 or 1, so 2 and 20 are reported. The value 1
    // would be right there, but it is wrong for buffer 2.
    constexpr bogus_case cases[] = {
        {2, false, "fake-ringeth: bogus last_tx_buffer 2, tx1=-1\n"},
        {20, false, "fake-ringeth: bogus last_tx_buffer 20, tx1=-1\n"},
        {1, true, "fake-ringeth: bogus last_tx_buffer 1, tx2=-1\n"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const bogus_case& c = cases[i];
        SCOPED_TRACE(c.message);
        board_config config;
        config.io_base = 0x200 + 0x20 * unsigned(i);
        config.irq = 3 + unsigned(i);
        fake_board& board = open_board(config);
        if (c.second_buffer) {
            // Buffer 1 busy by itself, so the frame goes to buffer 2.
            board.state()->tx1 = 100;
            board.state()->flags |= EI_FLAG_TXING;
        }
        kernel::clear_log();
        ASSERT_EQ(transmit(board, frame_to(board, 100, 1)), NETDEV_TX_OK);
        if (c.second_buffer) {
            // Now the state is turned round, so that buffer 1 looks free and buffer 2 looks as if
            // it were being sent. A completion is then taken to be for buffer 2.
            board.state()->tx1 = 0;
            board.state()->tx2 = -1;
            board.state()->flags &= u8(~EI_FLAG_TXING);
            // Nothing was triggered; start it the way a completion would.
            board.chip().write8(chip::TBCR0, 100);
            board.chip().write8(chip::TBCR1, 0);
            // Buffer 2 begins six pages after buffer 1. Length and page must be in place before
            // the command write that starts the send.
            board.chip().write8(chip::TPSR, u8(config.tx_first_page + 6));
            board.chip().write8(chip::CR, 0x26);
        }
        // Written after the send, because starting a frame sets lasttx itself and would overwrite
        // the wrong value.
        board.state()->lasttx = c.lasttx;
        ASSERT_TRUE(board.chip().finish_transmit());
        auto lines = kernel::find_log(c.message, LOGLEVEL_ERR);
        ASSERT_EQ(lines.size(), 1u) << log_dump();
        EXPECT_EQ(lines[0].prefix, "");
        EXPECT_EQ(board.state()->tx1, 0);
        EXPECT_EQ(board.state()->tx2, 0);
        // The wrong value does not stick: completion leaves the same idle mark as in the normal
        // case, 20 after buffer 1 and 10 after buffer 2.
        EXPECT_EQ(board.state()->lasttx, c.second_buffer ? 10 : 20);
        EXPECT_EQ(board.dev()->stats.tx_packets, 1u);
    }
}

// A transmit error with neither an abort nor an underrun ends no frame.
TEST_F(RingethTest, TransmitErrorWithoutAbortOnlyCounts) {
    fake_board& board = open_board();
    ASSERT_EQ(transmit(board, frame_to(board, 100, 1)), NETDEV_TX_OK);
    // The frame goes out well, so its three line bits are not counted now, but they remain in the
    // status that the error interrupt below reads. The counts of 1 therefore come from that
    // interrupt alone.
    ASSERT_TRUE(board.chip().finish_transmit(chip::TSR_PTX | chip::TSR_CRS | chip::TSR_CDH | chip::TSR_OWC));
    ASSERT_EQ(transmit(board, frame_to(board, 100, 2)), NETDEV_TX_OK);
    // Raises the error cause by hand while the second frame is still on its way.
    board.chip().set_isr_bits(chip::ISR_TXE);
    const net_device_stats& stats = board.dev()->stats;
    EXPECT_EQ(stats.tx_errors, 1u);
    EXPECT_EQ(stats.tx_carrier_errors, 1u);
    EXPECT_EQ(stats.tx_heartbeat_errors, 1u);
    EXPECT_EQ(stats.tx_window_errors, 1u);
    EXPECT_EQ(stats.tx_packets, 1u);
    EXPECT_EQ(board.state()->tx1, -1);      // the second frame is still being sent
    EXPECT_EQ(board.chip().registers().isr & 0x7f, 0);
    board.chip().finish_transmit();
}

TEST_F(RingethTest, TransmitterFoundBusyIsOnlyWarnedAbout) {
    fake_board& board = open_board();
    // Makes each read of the command register show a transmission in progress, although the chip
    // is idle.
    board.chip().on_register_read([](u8 page, u8 offset, u8 value) {
        return page == 0 && offset == chip::CR ? u8(value | chip::CR_TXP) : value;
    });
    ASSERT_EQ(transmit(board, frame_to(board, 100, 1)), NETDEV_TX_OK);
    board.chip().on_register_read(nullptr);
    // After reading CR the driver stops short: no length, page or start command is written, but
    // the interrupts are still enabled again.
    EXPECT_EQ(board.driver_accesses(), (std::vector<std::string>{"IMR=00", "CR=20", "CR?", "IMR=3f"}));
    auto lines = kernel::find_log("trigger_send() called with the transmitter busy\n", LOGLEVEL_WARNING);
    ASSERT_EQ(lines.size(), 1u) << log_dump();
    EXPECT_EQ(lines[0].prefix, "eth0: ");
    // The driver still marks the frame as being sent, while the chip has started nothing.
    EXPECT_EQ(board.state()->tx1, -1);
    EXPECT_FALSE(board.chip().transmitting());
}

TEST_F(RingethTest, SoftwareTimestampAndConsumedPacket) {
    fake_board& board = open_board();
    ASSERT_EQ(transmit(board, frame_to(board, 70, 1), true), NETDEV_TX_OK);
    ASSERT_EQ(transmit(board, frame_to(board, 70, 2), false), NETDEV_TX_OK);
    auto stamps = kernel::take_tx_timestamps();
    // Two frames were sent but only the first asked for a time stamp.
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].device, "eth0");
    kernel::packet_counts totals = kernel::packet_totals();
    // Both packets are already given back although neither frame has completed, and the second is
    // only waiting in buffer 2. The driver must not need the packet once the transmit call
    // returns.
    EXPECT_EQ(totals.consumed, 2u);
    EXPECT_EQ(totals.dropped, 0u);
    board.chip().finish_transmit();
    board.chip().finish_transmit();
}

// ---------------------------------------------------------------- watchdog

TEST_F(RingethTest, TransmitTimeoutResetsTheCardAndReportsTheReason) {
    enum class before { nothing, one_sent, status_pending, aborted };
    struct timeout_case {
        const char* name;
        before state;
        const char* reason;
        bool flips_port;
    };
    // The port flips only in the first row, where no status is pending and no frame was ever sent.
    // The last two rows have no sent frame either, but there the chip shows a pending cause, which
    // speaks against a wrong port.
    constexpr timeout_case cases[] = {
        {"never sent, quiet", before::nothing, "cable problem?", true},
        {"sent before, quiet", before::one_sent, "cable problem?", false},
        {"status pending", before::status_pending, "lost interrupt?", false},
        {"excess collisions", before::aborted, "excess collisions.", false},
    };
    load_ringeth();
    kernel::set_dynamic_debug("ringeth", "", "Tx timed out", true);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const timeout_case& c = cases[i];
        SCOPED_TRACE(c.name);
        board_config config;
        config.io_base = 0x200 + 0x20 * unsigned(i);
        config.irq = 3 + unsigned(i);
        fake_board& board = open_board(config);
        unsigned irq = config.irq;
        if (c.state == before::one_sent) {
            ASSERT_EQ(transmit(board, frame_to(board, 100, 1)), NETDEV_TX_OK);
            board.chip().finish_transmit();
        }
        // A frame that never completes, its interrupt lost.
        ASSERT_EQ(transmit(board, frame_to(board, 100, 2)), NETDEV_TX_OK);
        // From here on no interrupt reaches the driver. The causes raised in the next two lines
        // therefore stay pending in the chip for the time-out to find, instead of being handled at
        // once.
        disable_irq_nosync(irq);
        if (c.state == before::status_pending) board.chip().set_isr_bits(chip::ISR_RDC);
        if (c.state == before::aborted) board.chip().finish_transmit(chip::TSR_ABT);
        kernel::clear_log();
        // 250 million nanoseconds are 250 ms, which the log line reports as t=250.
        kernel::advance_time(250'000'000);
        // Read after the set-up and before the time-out, so the check below counts just the one
        // error the time-out adds.
        unsigned long errors = board.dev()->stats.tx_errors;
        u8 port = board.state()->port_select;

        kernel::dev_tx_timeout(board.dev());

        EXPECT_EQ(board.chip_resets(), 1u);
        EXPECT_EQ(board.dev()->stats.tx_errors, errors + 1);
        // The flip is an exclusive or with 1, so port 0 becomes 1 and port 1 becomes 0.
        EXPECT_EQ(board.state()->port_select, c.flips_port ? port ^ 1 : port);
        // The lost frame is given up: both buffers are free and the queue runs again, with no
        // completion having arrived.
        EXPECT_EQ(board.state()->tx1, 0);
        EXPECT_EQ(board.state()->tx2, 0);
        EXPECT_EQ(board.state()->flags & EI_FLAG_TXING, 0);
        EXPECT_FALSE(netif_queue_stopped(board.dev()));
        chip::register_snapshot regs = board.chip().registers();
        // The chip must be fully started again, with the same interrupt mask and transmit
        // configuration as after an open.
        EXPECT_EQ(regs.cr & 0x03, chip::CR_STA);
        EXPECT_EQ(regs.imr, 0x3f);
        EXPECT_EQ(regs.tcr, 0x00);
        auto lines = kernel::find_log("Tx timed out, ", LOGLEVEL_DEBUG);
        ASSERT_EQ(lines.size(), 1u) << log_dump();
        EXPECT_NE(lines[0].text.find(c.reason), std::string::npos) << lines[0].text;
        if (c.state == before::one_sent) {
            EXPECT_NE(lines[0].text.find("t=250\n"), std::string::npos) << lines[0].text;
        }
        enable_irq(irq);
        // The one disable made by this test has just been undone, so any depth left over would
        // come from the time-out handler itself.
        EXPECT_EQ(kernel::irq_disable_depth(irq), 0);

        // Transmission works again from buffer 1.
        board.chip().take_wire();
        ASSERT_EQ(transmit(board, frame_to(board, 100, 3)), NETDEV_TX_OK);
        // The value -1 shows a start from idle out of buffer 1, so nothing of the lost frame is
        // left in the way.
        EXPECT_EQ(board.state()->lasttx, -1);
        board.chip().finish_transmit();
        EXPECT_EQ(wire_bytes(board), std::vector<std::vector<u8>>{frame_to(board, 100, 3)});
    }
}

}  // namespace
