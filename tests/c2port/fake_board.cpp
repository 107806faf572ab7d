/*
 * Turns the port core's line callbacks into pin changes on a simulated C2 target and a text trace
 * of them. A callback finds its board through the ops table the port was registered with, appends
 * a letter and then passes the level on to the target model. The trace, the fault text and the
 * access flag share one mutex; the target and the high-line value are used outside it.
 */
#include "tests/c2port/fake_board.h"

#include "platform/module_services/kernel.h"

namespace {

c2_target::config config_for(u16 block_bytes, u16 block_count) {
    c2_target::config cfg;
    cfg.flash_bytes = size_t(block_bytes) * block_count;
    // The model is capped at 64 KiB, so a board with a geometry the core must refuse, such as
    // 65535 x 65535, can still be built without about 4 GiB of flash.
    if (cfg.flash_bytes > 0x10000) cfg.flash_bytes = 0x10000;
    return cfg;
}

c2_target::environment environment_for(bool timed) {
    c2_target::environment env;
    if (timed) env.now_ns = [] { return kernel::now_ns(); };
    env.interrupts_disabled = [] { return kernel::local_irqs_disabled(); };
    return env;
}

}  // namespace

fake_board::fake_board(u16 block_bytes, u16 block_count, bool timed)
    : link_{{block_bytes, block_count, set_access, set_data_direction, get_data, set_data, set_clock}, this},
      target_(config_for(block_bytes, block_count), environment_for(timed)) {}

// Works only for ports registered with the table inside link_. A copied table has no board pointer
// behind it, so a callback reached through a copy would read past its end.
fake_board& fake_board::of(c2port_instance* port) {
    return *reinterpret_cast<ops_link*>(port->board_ops)->board;
}

void fake_board::trace(const char* event) {
    std::lock_guard guard(lock_);
    trace_ += event;
}

std::string fake_board::take_trace() {
    std::lock_guard guard(lock_);
    // Returns the trace and leaves it empty in one locked step.
    return std::exchange(trace_, {});
}

std::string fake_board::board_faults() {
    std::lock_guard guard(lock_);
    return board_faults_;
}

void fake_board::set_access(c2port_instance* port, int on) {
    fake_board& board = of(port);
    board.trace(on ? "A1" : "A0");
    {
        // trace() has already released lock_; calling it inside this scope would lock a
        // non-recursive mutex twice.
        std::lock_guard guard(board.lock_);
        board.access_ = on != 0;
    }
    board.target_.set_access(on != 0);
}

void fake_board::set_data_direction(c2port_instance* port, int dir) {
    fake_board& board = of(port);
    board.trace(dir ? "R" : "D");
    board.target_.set_data_direction(dir);
}

int fake_board::get_data(c2port_instance* port) {
    fake_board& board = of(port);
    board.trace("?");
    return board.target_.get_data() ? board.high_value_ : 0;
}

void fake_board::set_data(c2port_instance* port, int level) {
    fake_board& board = of(port);
    board.trace(level ? "1" : "0");
    board.target_.set_data(level);
}

void fake_board::set_clock(c2port_instance* port, int level) {
    fake_board& board = of(port);
    board.trace(level ? "^" : "_");
    {
        // Presetting the clock latch high before taking the lines is fine;
        // a strobe without the lines reaches nobody.
        std::lock_guard guard(board.lock_);
        if (!board.access_ && level == 0) board.board_faults_ += "clock strobed while the board has the lines\n";
    }
    board.target_.set_clock(level);
}
