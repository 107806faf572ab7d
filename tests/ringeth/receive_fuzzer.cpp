// Fuzzes the receive path of the loaded ringeth.ko: the input chooses the
// ring's place and size, the boundary, current and read pages, the ring's
// bytes (headers included) and which interrupt status the controller
// raises. Whatever it holds, the module must never ask the board for card
// memory outside the ring, break a kernel rule or leak.
//
// Input: ring position, ring size, BNRY, CURR, ring_read_page, options,
// then the ring's bytes (repeated to fill it). Options: bit 0 overrun status
// as well, bit 1 a packet-buffer failure, bit 2 a level-triggered line.
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "tests/ringeth/fake_board.h"

namespace {

namespace chip = ringeth_chip;

void abort_on_violation(const std::string& message) {
    std::fprintf(stderr, "kernel rule broken: %s\n", message.c_str());
    std::abort();
}

std::string baseline_leaks;

// The module is not instrumented, so libFuzzer learns what it did from
// these extra coverage counters: one per pair of successive register
// accesses of the module (command and status writes with their values),
// and one per receive statistic that moved, by size.
constexpr size_t FEATURE_SLOTS = 1 << 12;
[[gnu::section("__libfuzzer_extra_counters"), gnu::used]] u8 module_features[FEATURE_SLOTS];

void mark(u32 feature) {
    u8& counter = module_features[(feature * 2654435761u) >> 20];
    if (counter < 255) ++counter;
}

void record_features(fake_board& board) {
    u32 previous = 0;
    for (const chip::port_access& access : board.chip().trace()) {
        if (access.by_board) continue;
        bool keeps_value = access.write && (access.offset == chip::CR || access.offset == chip::ISR);
        u32 current = u32(access.write) << 16 | u32(access.page) << 12 | u32(access.offset) << 8 |
                      (keeps_value ? access.value : 0);
        mark(previous * 31 + current);
        previous = current;
    }
    const net_device_stats& stats = board.dev()->stats;
    const unsigned long counts[] = {stats.rx_packets, stats.rx_errors, stats.rx_length_errors, stats.rx_dropped,
                                    stats.rx_fifo_errors, stats.rx_over_errors, stats.multicast};
    for (u32 i = 0; i < std::size(counts); ++i)
        if (counts[i]) mark(0x100000 + i * 64 + u32(counts[i] < 16 ? counts[i] : 16 + counts[i] / 16));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kernel::reset();
    kernel::set_violation_handler(abort_on_violation);
    // Every message of the receive path on, so its formatting runs too.
    if (kernel::load_module(RINGETH_MODULE_PATH, "msg_enable=12") != 0) {
        std::fprintf(stderr, "cannot load %s\n", RINGETH_MODULE_PATH);
        std::abort();
    }
    kernel::set_dynamic_debug("ringeth", "", "", true);
    baseline_leaks = kernel::leak_report();
    // The kernel's objects go before the leak check at exit.
    std::atexit([] { kernel::reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 6) return 0;
    board_config config;
    config.ring_first_page = u8(0x0c + data[0] % 0x60);
    config.ring_end_page = u8(config.ring_first_page + 1 + data[1] % (0xff - config.ring_first_page));
    config.tx_first_page = u8(config.ring_first_page - 12);
    config.level_triggered = (data[5] & 4) != 0;
    {
        fake_board board(config);
        if (kernel::dev_open(board.dev()) != 0) std::abort();

        size_t ring_bytes = size_t(config.ring_end_page - config.ring_first_page) * chip::PAGE_BYTES;
        std::vector<u8> ring(ring_bytes, 0);
        if (size > 6)
            for (size_t i = 0; i < ring_bytes; ++i) ring[i] = data[6 + i % (size - 6)];
        board.chip().poke(size_t(config.ring_first_page) * chip::PAGE_BYTES, ring);
        board.chip().set_boundary_page(data[2]);
        board.chip().set_current_page(data[3]);
        board.state()->ring_read_page = data[4];
        if (data[5] & 2) kernel::fail_nth_call("skb", 1 + (data[5] >> 4));

        board.chip().set_isr_bits(u8(chip::ISR_PRX | ((data[5] & 1) ? chip::ISR_OVW : 0)));
        record_features(board);
        kernel::take_received(board.dev());
        kernel::clear_faults();
        kernel::clear_log();

        std::vector<std::string> faults = board.faults();
        if (!faults.empty()) {
            for (const std::string& fault : faults) std::fprintf(stderr, "board: %s\n", fault.c_str());
            std::abort();
        }
    }
    std::string leaks = kernel::leak_report();
    if (leaks != baseline_leaks) {
        std::fprintf(stderr, "left behind:\n%s", leaks.c_str());
        std::abort();
    }
    return 0;
}
