// Test fixture for module ringeth: loads the built ringeth.ko into the
// stand-in kernel, puts fake ringeth boards around it and checks at
// the end that no board, controller or kernel rule was broken and that
// nothing leaked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/module_services/testing.h"
#include "tests/ringeth/fake_board.h"

class RingethTest : public kernel::testing::KernelTest {
protected:
    void TearDown() override;

    // Loads ringeth.ko (once per test) with these parameters.
    void load_ringeth(const std::string& parameters = "");
    // A registered board (loading the module first if needed).
    fake_board& add_board(const board_config& config = {});
    // A board whose device is open, with the model's trace cleared.
    fake_board& open_board(const board_config& config = {});

    // Sends a frame through the kernel's transmit path; the result of the
    // start-transmit operation (a refused packet is freed here).
    int transmit(fake_board& board, const std::vector<u8>& frame, bool want_timestamp = false);
    // An Ethernet frame of length bytes to destination, payload from seed.
    static std::vector<u8> make_frame(size_t length, u8 seed, const std::array<u8, 6>& destination);
    static std::vector<u8> frame_to(const fake_board& board, size_t length, u8 seed) {
        return make_frame(length, seed, board.config().address);
    }
    // What the kernel received on the board's device: each packet after its
    // Ethernet header, oldest first.
    static std::vector<std::vector<u8>> received(fake_board& board);
    static std::vector<u8> payload(const std::vector<u8>& frame) {
        return std::vector<u8>(frame.begin() + ETH_HLEN, frame.end());
    }

    // Runs fn with the board's interrupt line masked and delivers what it
    // latched once the line is enabled again.
    template <typename F>
    void with_line_disabled(fake_board& board, F&& fn) {
        disable_irq_nosync(board.config().irq);
        fn();
        enable_irq(board.config().irq);
    }

    std::vector<std::unique_ptr<fake_board>> boards;
    bool loaded = false;
};

inline constexpr std::array<u8, 6> BROADCAST{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
