// A board driver for tests: its five line callbacks move the pins of a C2
// target model and append to a line trace:
//   A0/A1 set_access, D core drives C2D, R core releases C2D,
//   0/1 set_data, _ clock low, ^ clock high, ? data line sampled.
#pragma once

#include "drivers/c2port/c2port.h"
#include "platform/c2_target/c2_target.h"

#include <mutex>
#include <utility>
#include <string>

class fake_board {
public:
    // timed: the model checks strobe and reset timing on the stand-in's
    // virtual clock. That clock is shared by all threads, so tests that run
    // several ports at once leave timing unchecked.
    fake_board(u16 block_bytes, u16 block_count, bool timed = true);
    fake_board(const fake_board&) = delete;
    fake_board& operator=(const fake_board&) = delete;

    c2port_board_ops* ops() { return &link_.ops; }
    c2_target::target& target() { return target_; }

    std::string take_trace();
    // Faults of the board side: lines moved while the board has them.
    std::string board_faults();
    // Value get_data returns for a high line (any non-zero must read as 1).
    void set_high_value(int value) { high_value_ = value; }

private:
    struct ops_link {
        c2port_board_ops ops;  // first: the port's board_ops pointer leads back here
        fake_board* board;
    };
    static fake_board& of(c2port_instance* port);
    static void set_access(c2port_instance* port, int on);
    static void set_data_direction(c2port_instance* port, int dir);
    static int get_data(c2port_instance* port);
    static void set_data(c2port_instance* port, int level);
    static void set_clock(c2port_instance* port, int level);
    void trace(const char* event);

    ops_link link_;
    c2_target::target target_;
    std::mutex lock_;
    std::string trace_;
    std::string board_faults_;
    bool access_ = false;
    int high_value_ = 1;
};
