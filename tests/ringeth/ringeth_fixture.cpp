/*
 * Keeps the fake boards of one test, loads the module when it is first needed, and builds, sends
 * and collects frames. Opening a board goes through add_board, which loads the module without
 * parameters if nothing has loaded it yet, so a test that wants parameters must load before its
 * first board. At the end the faults recorded by each board become test failures, then the boards
 * are destroyed, and only after that does the base class tear down.
 */
#include "tests/ringeth/ringeth_fixture.h"

void RingethTest::TearDown() {
    for (auto& board : boards) {
        for (const std::string& fault : board->faults()) ADD_FAILURE() << "board " << board->config().name << ": " << fault;
    }
    boards.clear();
    KernelTest::TearDown();
}

void RingethTest::load_ringeth(const std::string& parameters) {
    ASSERT_FALSE(loaded) << "ringeth is loaded already";
    ASSERT_NE(load("ringeth", parameters), nullptr);
    loaded = true;
}

fake_board& RingethTest::add_board(const board_config& config) {
    if (!loaded) load_ringeth();
    boards.push_back(std::make_unique<fake_board>(config));
    fake_board& board = *boards.back();
    EXPECT_NE(board.dev(), nullptr);
    return board;
}

fake_board& RingethTest::open_board(const board_config& config) {
    fake_board& board = add_board(config);
    EXPECT_EQ(kernel::dev_open(board.dev()), 0);
    board.clear_trace();
    return board;
}

int RingethTest::transmit(fake_board& board, const std::vector<u8>& frame, bool want_timestamp) {
    sk_buff* skb = kernel::alloc_packet(board.dev(), frame.data(), frame.size(), want_timestamp);
    EXPECT_NE(skb, nullptr);
    int result = kernel::dev_transmit(board.dev(), skb);
    // On NETDEV_TX_BUSY the packet still belongs to the caller; after NETDEV_TX_OK the driver owns
    // it and skb must not be touched.
    if (result == NETDEV_TX_BUSY) dev_kfree_skb_any(skb);
    return result;
}

// The length must be at least 14, since both addresses and the type field are written over the
// pattern unchecked.
std::vector<u8> RingethTest::make_frame(size_t length, u8 seed, const std::array<u8, 6>& destination) {
    std::vector<u8> frame(length);
    for (size_t i = 0; i < length; ++i) frame[i] = u8(seed + i * 7);
    std::copy(destination.begin(), destination.end(), frame.begin());
    const u8 source[6] = {0x02, 0x00, 0x00, 0x00, 0x00, seed};
    std::copy(source, source + 6, frame.begin() + 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    return frame;
}

std::vector<std::vector<u8>> RingethTest::received(fake_board& board) {
    std::vector<std::vector<u8>> packets;
    for (kernel::received_packet& packet : kernel::take_received(board.dev())) packets.push_back(std::move(packet.data));
    return packets;
}
