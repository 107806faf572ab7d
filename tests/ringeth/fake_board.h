// A board driver for tests of module ringeth: a fake ringeth board whose
// controller is the register model of platform/ringeth_chip.
//
// The board allocates its device through the module's __alloc_ei_netdev,
// fills the board fields, claims its I/O ports (routed to the model),
// hooks the module's ei_interrupt to its interrupt line and registers the
// device. Its callbacks copy card memory by remote DMA through the model's
// data port and record a fault for any access outside the receive ring or
// the transmit buffers; a transmit block that does not fit its buffer is
// still copied, as remote DMA would, so the damage it does shows in card
// memory and on the wire. The port handler records a fault for any register
// access made without the device's chip_lock held by the calling processor.
//
// The model's interrupt output drives the line: edge-triggered boards raise
// it on each rising edge only; level-triggered boards also raise it again
// after a handler run that leaves the output asserted.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/net/ethernet/ringeth/ringeth.h"
#include "platform/module_services/kernel.h"
#include "platform/ringeth_chip/ringeth_chip.h"

struct board_config {
    unsigned long io_base = 0x300;
    unsigned irq = 10;
    u8 tx_first_page = 0x40;
    u8 ring_first_page = 0x4c;
    u8 ring_end_page = 0x80;
    bool word_wide = false;
    bool big_endian_bus = false;
    bool level_triggered = false;
    // Locally administered: no maker's address block.
    std::array<u8, 6> address{0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
    const char* name = "fake-ringeth";
};

class fake_board {
public:
    // Needs module ringeth loaded. Allocates and registers the device.
    explicit fake_board(const board_config& config);
    ~fake_board();
    fake_board(const fake_board&) = delete;
    fake_board& operator=(const fake_board&) = delete;

    net_device* dev() const { return dev_; }
    ei_chip_state* state() const { return ei_status(dev_); }
    ringeth_chip::controller& chip() { return chip_; }
    const board_config& config() const { return config_; }

    // Faults of the module seen by the board and the model.
    std::vector<std::string> faults();
    unsigned chip_resets() const { return resets_.load(); }
    // Whether the controller's interrupt output was still asserted when the
    // first handler run after clear_exit_levels returned.
    bool output_at_first_exit() const { return first_exit_output_.load(); }
    unsigned handler_exits() const { return exits_.load(); }
    void clear_exit_levels() { exits_.store(0); first_exit_output_.store(false); }
    // Register accesses are checked against chip_lock unless switched off
    // (a board owns its device exclusively before registering it).
    void require_lock(bool on) { require_lock_.store(on); }

    // Driver-side accesses of the model's trace, one "W PAGE0.ISR=05" or
    // "R PAGE1.CURR" text each (the board's own copies left out).
    std::vector<std::string> driver_accesses();
    void clear_trace() { chip_.clear_trace(); }

private:
    static fake_board& of(net_device* dev);
    static irqreturn_t interrupt(int irq, void* dev_id);
    static void reset_chip(net_device* dev);
    static void read_ring_header(net_device* dev, ei_ring_header* header, int page);
    static void write_tx_block(net_device* dev, int count, const unsigned char* data, int start_page);
    static void read_rx_block(net_device* dev, int count, sk_buff* skb, int ring_offset);

    u32 port_read(unsigned long port, int width);
    void port_write(unsigned long port, u32 value, int width);
    void check_lock(const char* what, unsigned long port);
    std::vector<u8> remote_read(unsigned address, unsigned count);
    void remote_write(unsigned address, const unsigned char* data, unsigned count);
    void fault(const std::string& text);

    board_config config_;
    ringeth_chip::controller chip_;
    net_device* dev_ = nullptr;
    irqreturn_t (*ei_interrupt_)(int, void*) = nullptr;
    bool ports_claimed_ = false;
    bool irq_requested_ = false;
    bool registered_ = false;
    std::atomic<bool> require_lock_{true};
    std::atomic<unsigned> resets_{0};
    std::atomic<unsigned> storm_{0};
    std::atomic<unsigned> exits_{0};
    std::atomic<bool> first_exit_output_{false};
    std::mutex faults_lock_;
    std::vector<std::string> faults_;
};

// Register name of a port access as the test trace shows it.
std::string describe_access(const ringeth_chip::port_access& access);
