// Module ringeth: the receive ring walk, its next-page and size checks,
// damaged ring contents, and receiver-overrun recovery.
#include <algorithm>

#include "tests/ringeth/ringeth_fixture.h"

namespace {

namespace chip = ringeth_chip;

using frames = std::vector<std::vector<u8>>;

// Writes a ring header (and optionally frame bytes behind it, wrapping at
// the ring's end) straight into card memory.
void put_frame(fake_board& board, u8 page, u8 status, u8 next, u16 count, const std::vector<u8>& data = {}) {
    // The header is four bytes: status, next page, then the count with its low byte first. A count
    // of 304 (0x130) is stored as 30 01. The count is written as given and never compared with the
    // size of data, so a test can make the two disagree.
    std::vector<u8> bytes{status, next, u8(count & 0xff), u8(count >> 8)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    const board_config& c = board.config();
    size_t ring_low = size_t(c.ring_first_page) * 256, ring_high = size_t(c.ring_end_page) * 256;
    size_t address = size_t(page) * 256;
    // Poking one byte at a time lets the data wrap anywhere, even inside the header. The wrap is
    // noticed only when the address becomes equal to ring_high, so the page must lie inside the
    // ring. With a ring ending at 0x50, a frame put at page 0x4f writes 256 bytes up to 0x5000 and
    // goes on at the first page.
    for (u8 byte : bytes) {
        board.chip().poke(address, {byte});
        if (++address == ring_high) address = ring_low;
    }
}

// Puts the ring pointers where a walk would start at page `read` with the
// controller writing next at `current`.
void set_ring(fake_board& board, u8 read, u8 current) {
    const board_config& c = board.config();
    // The boundary stays one page behind the page to be read, and behind the first page lies the
    // last one. For the ring [0x4c, 0x80), reading at 0x4c needs 0x7f, while reading at 0x4f needs
    // 0x4e.
    board.chip().set_boundary_page(read == c.ring_first_page ? u8(c.ring_end_page - 1) : u8(read - 1));
    board.chip().set_current_page(current);
    // The module keeps its own copy of the read page beside the boundary register. Both must name
    // the same place, or the walk reports mismatched pointers.
    board.state()->ring_read_page = read;
}

// Returns the writes to one register in trace order. Writes appear as "BNRY=53" and reads as
// "BNRY?", so matching the name with "=" at the start of a line leaves the reads out. It also
// keeps a search for CR from finding TCR.
std::vector<std::string> writes_of(const std::vector<std::string>& trace, const std::string& reg) {
    std::vector<std::string> found;
    for (const std::string& line : trace)
        if (line.rfind(reg + "=", 0) == 0) found.push_back(line);
    return found;
}

// ---------------------------------------------------------------- good frames

TEST_F(RingethTest, FramesArriveInOrderWithTheirLengthsAndContents) {
    fake_board& board = open_board();
    // The ring adds four header bytes to a frame, so these lengths sit on both sides of a page's
    // end: 252 + 4 fills one page exactly, 253 + 4 spills into a second and 508 + 4 fills two.
    const size_t lengths[] = {60, 61, 100, 252, 253, 508, 1000, 1514, 60};
    frames sent;
    unsigned long bytes = 0;
    for (size_t i = 0; i < std::size(lengths); ++i) {
        sent.push_back(frame_to(board, lengths[i], u8(i)));
        ASSERT_EQ(board.chip().receive(sent.back()), chip::receive_result::stored);
        // rx_bytes is compared with the sum of the full frame lengths, 3808 here, and not with the
        // sizes of the payloads handed up.
        bytes += lengths[i];
    }
    std::vector<kernel::received_packet> packets = kernel::take_received(board.dev());
    ASSERT_EQ(packets.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(packets[i].data, payload(sent[i])) << "frame " << i;
        EXPECT_EQ(packets[i].protocol, 0x0008);     // 0x0800 in network order
        EXPECT_EQ(packets[i].pkt_type, PACKET_HOST);
    }
    EXPECT_EQ(board.dev()->stats.rx_packets, sent.size());
    EXPECT_EQ(board.dev()->stats.rx_bytes, bytes);
    EXPECT_EQ(board.dev()->stats.rx_errors, 0u);
    EXPECT_EQ(board.dev()->stats.multicast, 0u);

    ASSERT_EQ(board.chip().receive(make_frame(64, 1, BROADCAST)), chip::receive_result::stored);
    EXPECT_EQ(received(board).size(), 1u);
    EXPECT_EQ(board.dev()->stats.multicast, 1u);
}

// Each round uses five pages of an eight-page ring. The starting page therefore moves by 0, 5, 2,
// 7, 4, 1, 6, 3 from the first page before it repeats, and twelve rounds reach all eight starting
// places.
TEST_F(RingethTest, SmallRingWrapsManyTimes) {
    board_config config;
    config.ring_first_page = 0x4c;
    config.ring_end_page = 0x54;    // 8 pages
    fake_board& board = open_board(config);
    for (int round = 0; round < 12; ++round) {
        // Two frames at a time: 3 + 2 pages, so every wrap position is met.
        frames sent{frame_to(board, 600, u8(round)), frame_to(board, 300, u8(round + 100))};
        // With the line disabled both frames are in the ring before the module runs, so one walk
        // has to follow the next-page link from the first frame to the second.
        with_line_disabled(board, [&] {
            for (const auto& frame : sent) ASSERT_EQ(board.chip().receive(frame), chip::receive_result::stored);
        });
        frames got = received(board);
        ASSERT_EQ(got.size(), 2u) << "round " << round;
        EXPECT_EQ(got[0], payload(sent[0]));
        EXPECT_EQ(got[1], payload(sent[1]));
    }
    EXPECT_EQ(board.dev()->stats.rx_errors, 0u);
    // A correct wrap must not look like damage: the next-page check has to accept a next page that
    // is lower than the frame's own.
    EXPECT_TRUE(kernel::find_log("inconsistency").empty()) << log_dump();
}

// Nine frames per walk; the frames behind them get another pass of the same
// interrupt instead of waiting for the next frame.
TEST_F(RingethTest, TenWaitingFramesAreReadNineAtATimeInOneInterrupt) {
    fake_board& board = open_board();
    frames sent;
    with_line_disabled(board, [&] {
        for (int i = 0; i < 10; ++i) {
            sent.push_back(frame_to(board, 60, u8(i)));
            ASSERT_EQ(board.chip().receive(sent.back()), chip::receive_result::stored);
        }
        // Cleared while the line is still off, so the trace begins with the interrupt that reads
        // the frames.
        board.clear_trace();
    });
    EXPECT_EQ(kernel::irq_handled_count(board.config().irq), 1u);
    frames got = received(board);
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i], payload(sent[i]));

    // The first walk moves the boundary nine times, then acknowledges again.
    std::vector<std::string> trace = board.driver_accesses();
    // The receive status is acknowledged before each walk, so the span between the two
    // acknowledgements holds the first walk's boundary writes, one per frame. Nine there and one
    // after the second make up the ten frames.
    auto first_ack = std::find(trace.begin(), trace.end(), "ISR=05");
    ASSERT_NE(first_ack, trace.end());
    auto second_ack = std::find(first_ack + 1, trace.end(), "ISR=05");
    ASSERT_NE(second_ack, trace.end());
    EXPECT_EQ(writes_of({first_ack, second_ack}, "BNRY").size(), 9u);
    EXPECT_EQ(writes_of({second_ack, trace.end()}, "BNRY").size(), 1u);
}

TEST_F(RingethTest, EmptyRingIsStillAcknowledgedBeforeTheCurrentPageIsRead) {
    fake_board& board = open_board();
    board.chip().set_isr_bits(chip::ISR_PRX);
    // The order is the point here. Acknowledging after reading CURR could wipe out the status of a
    // frame stored between the two steps, and that frame would then wait for a later interrupt.
    // The last ISR read finds nothing more to do and ends the handler.
    EXPECT_EQ(board.driver_accesses(), (std::vector<std::string>{"CR=20", "ISR?", "ISR=05", "CR=60", "CURR?", "CR=20",
                                                                 "BNRY?", "CR=22", "ISR?"}));
    EXPECT_TRUE(received(board).empty());
    EXPECT_EQ(kernel::irq_handled_count(board.config().irq), 1u);
}

// A frame stored just as the walk finds the ring empty raises the receive
// status again; it is read in the same interrupt, not left for the next.
TEST_F(RingethTest, FrameArrivingAsTheWalkEndsIsNotLeftBehind) {
    for (bool level : {false, true}) {
        SCOPED_TRACE(level ? "level-triggered" : "edge-triggered");
        board_config config;
        config.level_triggered = level;
        // Each pass opens a board with its own I/O base and interrupt, so the handled count below
        // belongs to that pass alone.
        config.io_base = level ? 0x340 : 0x300;
        config.irq = level ? 11 : 10;
        fake_board& board = open_board(config);
        frames sent{frame_to(board, 200, 1), frame_to(board, 300, 2)};
        int curr_reads = 0;
        board.chip().on_access([&](const chip::port_access& access) {
            // Lets through only the module's own reads of CURR on register page 1. Accesses made
            // by the board itself, such as those while it stores the second frame, must not be
            // counted.
            if (access.by_board || access.write || access.page != 1 || access.offset != chip::CURR) return;
            // The first CURR read shows the waiting frame, and the second comes when that frame is
            // done and the walk is about to find the ring empty. Testing for exactly 2 stores the
            // late frame once, however often CURR is read afterwards.
            if (++curr_reads == 2) { EXPECT_EQ(board.chip().receive(sent[1]), chip::receive_result::stored); }
        });
        ASSERT_EQ(board.chip().receive(sent[0]), chip::receive_result::stored);
        // The callback holds references to locals of this pass, so it is taken off before they go
        // out of scope.
        board.chip().on_access(nullptr);
        EXPECT_EQ(received(board), (frames{payload(sent[0]), payload(sent[1])}));
        EXPECT_EQ(kernel::irq_handled_count(config.irq), 1u);
        EXPECT_FALSE(board.chip().interrupt_output());
        chip::register_snapshot regs = board.chip().registers();
        // In an empty ring the controller writes next just past the boundary. The plain + 1 is
        // enough because the two frames take one and two pages from the ring's start, far from its
        // end.
        EXPECT_EQ(regs.curr, regs.bnry + 1);
    }
}

TEST_F(RingethTest, NoPacketBufferLeavesTheFrameForTheNextInterrupt) {
    load_ringeth("msg_enable=7");
    fake_board& board = open_board();
    frames sent{frame_to(board, 100, 1), frame_to(board, 100, 2)};
    // Only the next packet-buffer allocation fails, so the second interrupt can deliver both
    // frames.
    kernel::fail_nth_call("skb", 1);
    u8 boundary = board.chip().registers().bnry;
    ASSERT_EQ(board.chip().receive(sent[0]), chip::receive_result::stored);
    EXPECT_TRUE(received(board).empty());
    EXPECT_EQ(board.dev()->stats.rx_dropped, 1u);
    // An unmoved boundary is what keeps the frame: the controller may not write over it, and the
    // next walk starts at it again. The frame is thus counted in rx_dropped once and still arrives
    // later, which is why rx_packets ends at 2.
    EXPECT_EQ(board.chip().registers().bnry, boundary);
    auto lines = kernel::find_log("Couldn't allocate a sk_buff of size 100\n", LOGLEVEL_ERR);
    EXPECT_EQ(lines.size(), 1u) << log_dump();

    ASSERT_EQ(board.chip().receive(sent[1]), chip::receive_result::stored);
    EXPECT_EQ(received(board), (frames{payload(sent[0]), payload(sent[1])}));
    EXPECT_EQ(board.dev()->stats.rx_packets, 2u);
}

// ---------------------------------------------------------------- next page and size checks

// A 16-page ring at 0x40; a 304-byte frame at its last page (0x4f) runs on
// into page 0x40.
TEST_F(RingethTest, NextPageOfAFrameThatWraps) {
    struct next_case {
        u8 next;
        u8 current;         // where the controller writes next
        bool delivered;
        bool notice;
        u8 read_page;       // ring_read_page afterwards
        u8 boundary;        // BNRY afterwards
    };
    // The expected next page is the frame's page + 1 + the count's high byte: 0x4f + 1 + 1 = 0x51.
    // That page and the one after it are accepted, as they stand or less the ring's 16 pages,
    // which gives 0x51, 0x52, 0x41 and 0x42. The first two lie past the ring's end, so the frame
    // is delivered but a notice is logged. The other values lose the frame and count one error.
    constexpr next_case cases[] = {
        {0x51, 0x40, true, true, 0x40, 0x4f},   // outside the ring: restart at its first page
        {0x52, 0x40, true, true, 0x40, 0x4f},
        {0x41, 0x41, true, false, 0x41, 0x40},
        {0x42, 0x42, true, false, 0x42, 0x41},
        {0x43, 0x42, false, false, 0x42, 0x41}, // inconsistent: skip to the current page
        {0x50, 0x42, false, false, 0x42, 0x41},
        {0x4f, 0x42, false, false, 0x42, 0x41},
        {0x40, 0x42, false, false, 0x42, 0x41},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const next_case& c = cases[i];
        SCOPED_TRACE("next page " + std::to_string(c.next));
        board_config config;
        // The transmit pages lie below the ring, twelve pages before its start, so the two areas
        // do not overlap.
        config.tx_first_page = 0x34;
        config.ring_first_page = 0x40;
        config.ring_end_page = 0x50;
        config.io_base = 0x200 + 0x20 * unsigned(i);
        config.irq = 3 + unsigned(i);
        fake_board& board = open_board(config);
        std::vector<u8> frame = frame_to(board, 300, u8(i));
        put_frame(board, 0x4f, 0x01, c.next, 304, frame);
        // Sets the boundary to 0x4e. Where the next page is accepted, the current page equals the
        // page the walk moves to, so it ends after this one frame.
        set_ring(board, 0x4f, c.current);
        kernel::clear_log();
        board.chip().set_isr_bits(chip::ISR_PRX);

        frames got = received(board);
        EXPECT_EQ(got.size(), c.delivered ? 1u : 0u);
        if (c.delivered && !got.empty()) { EXPECT_EQ(got[0], payload(frame)); }
        EXPECT_EQ(board.dev()->stats.rx_errors, c.delivered ? 0u : 1u);
        EXPECT_EQ(kernel::find_log("next frame inconsistency", LOGLEVEL_NOTICE).size(), c.notice ? 1u : 0u);
        EXPECT_EQ(board.state()->ring_read_page, c.read_page);
        EXPECT_EQ(board.chip().registers().bnry, c.boundary);
    }
}

// A count beyond the Ethernet limits, or longer than the whole ring (a
// copy would wrap round it twice), is a size error.
TEST_F(RingethTest, FrameSizeLimits) {
    struct size_case {
        u16 count;
        bool delivered;
        u8 ring_pages = 0x34;
    };
    // The count includes the four header bytes, so 64 and 1522 stand for frames of 60 and 1518
    // bytes. A ring of 4 pages holds 1024 bytes, which makes 1024 fit and 1025 fail. In 5 pages
    // (1280 bytes) even a legal 1522 is refused, while 7 pages (1792 bytes) take it.
    constexpr size_case cases[] = {{63, false},     {64, true},       {1522, true},     {1523, false},
                                   {0, false},      {1024, true, 4},  {1025, false, 4}, {1522, false, 5},
                                   {1522, true, 7}};
    load_ringeth("msg_enable=12");
    // The message for a refused size has debug level, so its dynamic debug entry is switched on,
    // picked by its text.
    kernel::set_dynamic_debug("ringeth", "", "bogus packet size", true);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const size_case& c = cases[i];
        SCOPED_TRACE("count " + std::to_string(c.count) + ", ring of " + std::to_string(c.ring_pages) + " pages");
        board_config config;
        config.io_base = 0x200 + 0x20 * unsigned(i);
        config.irq = 3 + unsigned(i);
        config.ring_end_page = u8(config.ring_first_page + c.ring_pages);
        fake_board& board = open_board(config);
        u8 first = config.ring_first_page;
        // The next page has to pass the next-page check, or the size check would not be what
        // refuses the frame. For 1024 bytes in 4 pages from 0x4c this gives 0x4c + 1 + 4 = 0x51,
        // past the end at 0x50, and the next line brings it back to 0x4d. One subtraction is
        // enough, as the step is at most 6 pages and the smallest ring has 4.
        u8 next = u8(first + 1 + (c.count >> 8));
        if (next >= config.ring_end_page) next = u8(next - (config.ring_end_page - first));
        // A refused frame's bytes are never read; they must not wrap over its header.
        std::vector<u8> frame = frame_to(board, c.delivered ? c.count - 4u : 60u, 5);
        put_frame(board, first, 0x01, next, c.count, frame);
        set_ring(board, first, next);
        kernel::clear_log();
        board.chip().set_isr_bits(chip::ISR_PRX);

        frames got = received(board);
        ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
        if (c.delivered) { EXPECT_EQ(got[0], payload(frame)); }
        EXPECT_EQ(board.dev()->stats.rx_errors, c.delivered ? 0u : 1u);
        EXPECT_EQ(board.dev()->stats.rx_length_errors, c.delivered ? 0u : 1u);
        // A frame with a bad size but a believable next page is stepped over by that link, so the
        // walk goes on behind it.
        EXPECT_EQ(board.state()->ring_read_page, next);
        if (!c.delivered) {
            char text[96];
            std::snprintf(text, sizeof text, "bogus packet size: %d, status=0x1 nxpg=%#2x\n", c.count, next);
            EXPECT_EQ(kernel::find_log(text, LOGLEVEL_DEBUG).size(), 1u) << log_dump();
        }
    }
}

// ---------------------------------------------------------------- damaged ring contents

// Whatever the ring and its pointers hold, nothing outside the ring is read
// (the fake board fails the test otherwise) and the damage is counted.
TEST_F(RingethTest, DamagedRingIsSkippedWithoutReadingOutsideIt) {
    // The expected counters tell the checks apart: a bad next page or pointer counts as a plain
    // receive error, a bad size also as a length error, and the overrun status also as a fifo
    // error.
    struct damage_case {
        const char* name;
        u8 status, next;
        u16 count;
        int boundary;       // -1: the normal one for reading page 0x4c
        u8 current;
        unsigned long errors, length_errors, fifo_errors;
        u8 read_page;       // ring_read_page afterwards
        bool recovers;      // a good frame afterwards is received
    };
    // Ring [0x4c, 0x80); the damaged header is at 0x4c.
    constexpr damage_case cases[] = {
        {"next page below the ring", 0x01, 0x05, 0xb800, -1, 0x50, 1, 0, 0, 0x50, true},
        {"next page is the header's own", 0x01, 0x4c, 100, -1, 0x50, 1, 0, 0, 0x50, true},
        {"next page too far on", 0x01, 0x60, 100, -1, 0x50, 1, 0, 0, 0x50, true},
        {"zero count", 0x01, 0x4d, 0, -1, 0x4d, 1, 1, 0, 0x4d, true},
        {"largest count", 0x01, 0x4d, 0xffff, -1, 0x4d, 1, 1, 0, 0x4d, true},
        {"error status", 0x02, 0x4d, 100, -1, 0x4d, 1, 0, 0, 0x4d, true},
        {"fifo overrun status", 0x08, 0x4d, 100, -1, 0x4d, 1, 0, 1, 0x4d, true},
        {"boundary below the ring", 0x01, 0x4d, 100, 0x10, 0x4d, 1, 0, 0, 0x4d, true},
        {"boundary at page 0", 0x01, 0x4d, 100, 0x00, 0x4d, 1, 0, 0, 0x4d, true},
        {"current page below the ring", 0x01, 0x4d, 100, -1, 0x20, 1, 0, 0, 0x4c, false},
        {"current page past the ring", 0x01, 0x4d, 100, -1, 0x90, 1, 0, 0, 0x4c, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const damage_case& c = cases[i];
        SCOPED_TRACE(c.name);
        board_config config;
        config.io_base = 0x200 + 0x20 * unsigned(i);
        config.irq = 3 + unsigned(i);
        fake_board& board = open_board(config);
        put_frame(board, 0x4c, c.status, c.next, c.count, frame_to(board, 96, 1));
        set_ring(board, 0x4c, c.current);
        // Replaces the boundary that set_ring chose, while ring_read_page stays at 0x4c. The walk
        // has to cope with a boundary outside the ring and go on from the current page.
        if (c.boundary >= 0) board.chip().set_boundary_page(u8(c.boundary));
        board.chip().set_isr_bits(chip::ISR_PRX);

        EXPECT_TRUE(received(board).empty());
        const net_device_stats& stats = board.dev()->stats;
        EXPECT_EQ(stats.rx_errors, c.errors);
        EXPECT_EQ(stats.rx_length_errors, c.length_errors);
        EXPECT_EQ(stats.rx_fifo_errors, c.fifo_errors);
        EXPECT_EQ(board.state()->ring_read_page, c.read_page);
        // The status must be acknowledged even when the walk gives up, or a damaged ring would
        // hold the interrupt line active.
        EXPECT_FALSE(board.chip().interrupt_output());
        // After the other kinds of damage the pointers must agree again, so that an ordinary frame
        // gets through. The two cases with a bad current page leave this out, since the controller
        // itself would go on writing at that page.
        if (c.recovers) {
            std::vector<u8> good = frame_to(board, 80, 2);
            ASSERT_EQ(board.chip().receive(good), chip::receive_result::stored);
            EXPECT_EQ(received(board), frames{payload(good)});
        }
    }
}

TEST_F(RingethTest, ReceiveErrorMessagesFollowTheirMessageBits) {
    struct message_case {
        const char* parameters;
        bool pointers_agree;
        u8 status;
        const char* message;    // nullptr: none of the two
    };
    // The cases come in pairs with the same damage and a setting one lower, which must silence the
    // message.
    const message_case cases[] = {
        {"msg_enable=12", false, 0x01, "mismatched read page pointers 4c vs 50\n"},
        {"msg_enable=11", false, 0x01, nullptr},
        {"msg_enable=7", true, 0x02, "bogus packet: status=0x2 nxpg=0x4d size=100\n"},
        {"msg_enable=6", true, 0x02, nullptr},
    };
    for (const message_case& c : cases) {
        SCOPED_TRACE(c.parameters);
        // The parameter is given when the module is loaded, so a new value needs a fresh load. The
        // boards go first, because the module cannot be unloaded while they still use it.
        if (loaded) {
            boards.clear();
            ASSERT_EQ(unload("ringeth"), 0);
            loaded = false;
        }
        load_ringeth(c.parameters);
        fake_board& board = open_board();
        put_frame(board, 0x4c, c.status, 0x4d, 100, frame_to(board, 96, 1));
        set_ring(board, 0x4c, 0x4d);
        // The boundary still stands for page 0x4c, hence "4c vs 50" in the message. The frame at
        // 0x4c is delivered all the same, so the walk follows the boundary and not its own copy.
        if (!c.pointers_agree) board.state()->ring_read_page = 0x50;
        kernel::clear_log();
        board.chip().set_isr_bits(chip::ISR_PRX);
        std::vector<kernel::log_entry> errors;
        for (const kernel::log_entry& entry : kernel::log_entries())
            if (entry.level == LOGLEVEL_ERR) errors.push_back(entry);
        if (c.message) {
            ASSERT_EQ(errors.size(), 1u) << log_dump();
            EXPECT_EQ(errors[0].text, c.message);
            EXPECT_EQ(errors[0].prefix, "eth0: ");
        } else {
            EXPECT_TRUE(errors.empty()) << log_dump();
        }
        EXPECT_EQ(received(board).size(), c.status == 0x01 ? 1u : 0u);
    }
}

// After a frame whose next page is the ring's first, the boundary is the
// ring's last page. The controller then stops at unread frames instead of
// writing over them.
TEST_F(RingethTest, BoundaryBehindTheFirstPageIsTheLastRingPage) {
    board_config config;
    config.ring_first_page = 0x4c;
    config.ring_end_page = 0x54;    // 8 pages
    fake_board& board = open_board(config);
    // Each frame takes one page, so the eighth lies in 0x53 and names 0x4c as its next page. The
    // trace is cleared every time, which leaves just the last frame's boundary write to check.
    for (int i = 0; i < 8; ++i) {
        board.clear_trace();
        ASSERT_EQ(board.chip().receive(frame_to(board, 60, u8(i))), chip::receive_result::stored);
        ASSERT_EQ(received(board).size(), 1u);
    }
    EXPECT_EQ(writes_of(board.driver_accesses(), "BNRY"), std::vector<std::string>{"BNRY=53"});
    EXPECT_EQ(board.state()->ring_read_page, 0x4c);

    // Unread frames fill the ring; the controller reports the overflow.
    frames stored;
    with_line_disabled(board, [&] {
        // Seven frames fill pages 0x4c to 0x52. The eighth would need 0x53, the boundary page, so
        // the controller refuses it. The limit of 12 ends the loop even if the controller never
        // reports the ring full.
        for (int i = 0; i < 12; ++i) {
            std::vector<u8> frame = frame_to(board, 60, u8(50 + i));
            if (board.chip().receive(frame) != chip::receive_result::stored) break;
            stored.push_back(payload(frame));
        }
        EXPECT_EQ(stored.size(), 7u);
    });
    EXPECT_EQ(received(board), stored);
    EXPECT_EQ(board.dev()->stats.rx_over_errors, 1u);
}

// ---------------------------------------------------------------- overrun recovery

TEST_F(RingethTest, OverrunRecoveryEmptiesTheRingAndResendsACutOffFrame) {
    enum class in_flight { none, cut_off_by_stop, finished_at_stop };
    struct overrun_case {
        const char* name;
        in_flight frame;
        bool resent;
    };
    constexpr overrun_case cases[] = {
        {"no frame in flight", in_flight::none, false},
        {"frame cut off by the stop", in_flight::cut_off_by_stop, true},
        {"frame finished at the stop", in_flight::finished_at_stop, false},
    };
    load_ringeth("msg_enable=7");
    kernel::set_dynamic_debug("ringeth", "", "Receiver overrun", true);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const overrun_case& c = cases[i];
        SCOPED_TRACE(c.name);
        board_config config;
        config.io_base = 0x200 + 0x20 * unsigned(i);
        config.irq = 3 + unsigned(i);
        fake_board& board = open_board(config);
        // Decides what the stop does to a frame being sent: break it off, or let it finish. The
        // module has to find out which of the two happened before it sends again.
        board.chip().set_stop_cuts_transmit(c.frame == in_flight::cut_off_by_stop);
        std::vector<u8> outgoing = frame_to(board, 200, 99);
        if (c.frame != in_flight::none) { ASSERT_EQ(transmit(board, outgoing), NETDEV_TX_OK); }
        board.clear_trace();
        kernel::clear_log();

        frames stored;
        u64 start = kernel::now_ns();
        with_line_disabled(board, [&] {
            // A frame of 1000 bytes takes 4 pages with its header. Twelve fill 48 of the ring's 52
            // pages, and a thirteenth would need the boundary page, so it overflows.
            for (int n = 0;; ++n) {
                std::vector<u8> frame = frame_to(board, 1000, u8(n));
                chip::receive_result result = board.chip().receive(frame);
                if (result == chip::receive_result::overflow) break;
                ASSERT_EQ(result, chip::receive_result::stored);
                stored.push_back(payload(frame));
            }
            EXPECT_EQ(board.chip().receive(frame_to(board, 100, 7)), chip::receive_result::missed);
        });
        EXPECT_EQ(stored.size(), 12u);
        EXPECT_EQ(received(board), stored);
        // Recovery has to wait at least 10 ms of kernel time for the controller to come to rest
        // after the stop.
        EXPECT_GE(kernel::now_ns() - start, 10'000'000u);
        EXPECT_EQ(board.dev()->stats.rx_over_errors, 1u);
        EXPECT_EQ(kernel::find_log("Receiver overrun\n", LOGLEVEL_DEBUG).size(), 1u);

        std::vector<std::string> trace = board.driver_accesses();
        auto stop = std::find(trace.begin(), trace.end(), "CR=21");
        ASSERT_NE(stop, trace.end());
        ASSERT_NE(stop, trace.begin());
        // The command register is read just before the stop, because afterwards it could no longer
        // show that a frame was on its way out.
        EXPECT_EQ(*(stop - 1), "CR?");
        // The status is consulted only when a frame was going out.
        std::vector<std::string> restart{"RBCR0=00", "RBCR1=00", "ISR?", "TCR=02", "CR=22"};
        // Index 2 is the "ISR?" entry, the look at whether the interrupted frame had finished.
        if (c.frame == in_flight::none) restart.erase(restart.begin() + 2);
        EXPECT_EQ(std::vector<std::string>(stop + 1, stop + 1 + long(restart.size())), restart);
        auto back_to_normal = std::find(stop, trace.end(), "TCR=00");
        ASSERT_NE(back_to_normal, trace.end());
        // The overrun status is acknowledged before TCR goes back to 00, and a resend may only
        // follow after that.
        EXPECT_EQ(*(back_to_normal - 1), "ISR=10");
        bool resend = back_to_normal + 1 != trace.end() && *(back_to_normal + 1) == "CR=26";
        EXPECT_EQ(resend, c.resent);

        // The receiver is back; the outgoing frame reaches the wire once.
        chip::register_snapshot regs = board.chip().registers();
        EXPECT_EQ(regs.cr & 0x03, chip::CR_STA);
        EXPECT_EQ(regs.tcr, 0);
        // In the cut-off case the resent frame is still going out here and has to be completed.
        // One frame on the wire then shows that a cut-off frame is not lost and a finished one is
        // not sent twice.
        if (board.chip().transmitting()) board.chip().finish_transmit();
        std::vector<chip::transmitted_frame> wire = board.chip().take_wire();
        ASSERT_EQ(wire.size(), c.frame == in_flight::none ? 0u : 1u);
        if (!wire.empty()) { EXPECT_EQ(wire[0].bytes, outgoing); }
        EXPECT_EQ(board.dev()->stats.tx_packets, c.frame == in_flight::none ? 0u : 1u);
        std::vector<u8> after = frame_to(board, 100, 8);
        ASSERT_EQ(board.chip().receive(after), chip::receive_result::stored);
        EXPECT_EQ(received(board), frames{payload(after)});
        // The two lost frames are the one that overflowed the ring and the one missed after it.
        EXPECT_EQ(kernel::dev_get_stats(board.dev()).rx_missed_errors, 2u);
    }
}

// A card pulled out of its slot reads all ones: the shared line's handler
// must not take that for an overrun and busy-wait on every interrupt.
TEST_F(RingethTest, RemovedCardIsNotServed) {
    fake_board& board = open_board();
    board.chip().set_removed(true);
    u64 start = kernel::now_ns();
    for (int i = 0; i < 3; ++i) kernel::raise_irq(board.config().irq);
    kernel::dev_poll(board.dev());
    // The kernel clock has not moved, so none of the calls went into the recovery's wait.
    EXPECT_EQ(kernel::now_ns(), start);
    // Reporting the interrupt as not handled leaves it to other devices on the shared line.
    EXPECT_EQ(kernel::irq_unhandled_count(board.config().irq), 3u);
    std::vector<std::string> trace = board.driver_accesses();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "CR=21"), 0);
    // The three interrupts and the poll make four runs of the handler, and each gives up after
    // selecting the register page and reading the status once.
    EXPECT_EQ(trace.size(), 4u * 2);    // CR=20 and ISR? per interrupt
    EXPECT_EQ(board.dev()->stats.rx_over_errors, 0u);
    board.chip().set_removed(false);
}

}  // namespace
