// A Silicon Labs microcontroller seen through its two-wire C2 programming
// interface, for host tests of C2 port code.
//
// The model stands at the far end of a board's two lines. It sees what the
// board's pins do (clock latch, data latch, data direction, and whether the
// board has handed the pins to the C2 host at all) and answers the way the
// published C2 interface does:
//
//   * C2CK idles high. A low pulse of 20 ns .. 5 us is a strobe; the target
//     latches host bits on the rising edge and puts its own bits on C2D at
//     the falling edge, holding them until the next falling edge. A low
//     phase of 20 us or more resets the device.
//   * A frame is START (one strobe), INS (2 bits, LSB first: 0 data read,
//     1 data write, 2 address read, 3 address write), then per kind the
//     ADDRESS (8 bits), LENGTH (2 bits, 0 = one byte), DATA (8 bits, LSB
//     first) and WAIT fields, and STOP (one strobe).
//   * An address read returns the flash programming interface's status
//     byte: bit 1 InBusy, bit 0 OutReady.
//   * DEVICEID 0x00 and REVID 0x01 read the ids; FPCTL 0x02 takes the
//     unlock sequence 0x02, 0x01; FPDAT carries flash commands (0x03 device
//     erase with the arming bytes 0xde 0xad 0xa5, 0x06 block read, 0x07
//     block write), their parameters, data and status bytes (0x0d accepted).
//
// Programming only clears bits (flash AND semantics); erase sets every byte
// to 0xff. Protocol faults (line contention, clock phases out of limits or
// with interrupts on, reads before OutReady, writes while InBusy, frames
// interleaved by two threads) are recorded, not thrown; a test checks that
// none were recorded. Target faults can be injected through the config.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace c2_target {

// C2 registers and flash programming interface codes.
inline constexpr uint8_t DEVICEID = 0x00;
inline constexpr uint8_t REVID = 0x01;
inline constexpr uint8_t FPCTL = 0x02;
inline constexpr uint8_t FPDAT_DEFAULT = 0xb4;
inline constexpr uint8_t STATUS_IN_BUSY = 0x02;
inline constexpr uint8_t STATUS_OUT_READY = 0x01;
inline constexpr uint8_t FPI_DEVICE_ERASE = 0x03;
inline constexpr uint8_t FPI_BLOCK_READ = 0x06;
inline constexpr uint8_t FPI_BLOCK_WRITE = 0x07;
inline constexpr uint8_t FPI_COMMAND_OK = 0x0d;
inline constexpr uint8_t FPI_BAD_ADDRESS = 0x02;
inline constexpr uint8_t FPI_BAD_COMMAND = 0x01;

// Electrical timing of the interface, in nanoseconds.
inline constexpr uint64_t STROBE_LOW_MIN_NS = 20;
inline constexpr uint64_t STROBE_LOW_MAX_NS = 5000;
inline constexpr uint64_t STROBE_HIGH_MIN_NS = 120;
inline constexpr uint64_t RESET_LOW_MIN_NS = 20000;
// The flash programming interface needs this long after the unlock
// sequence before it takes commands.
inline constexpr uint64_t UNLOCK_SETTLE_NS = 20'000'000;

// What the model reads from its surroundings. Either may be left empty: no
// clock means timing is not checked and every low phase counts as a strobe
// (a reset pulse cannot be told apart), no interrupt probe means the
// interrupt state is not checked.
struct environment {
    std::function<uint64_t()> now_ns;
    std::function<bool()> interrupts_disabled;
};

struct config {
    size_t flash_bytes = 0;
    uint8_t device_id = 0x0f;
    uint8_t revision_id = 0x02;
    uint8_t fpdat = FPDAT_DEFAULT;
    // Level the data line reads when nobody drives it (pull-up).
    int undriven_level = 1;
    // WAIT cells the target answers with 0 before the 1 (0: first strobe).
    unsigned wait_cells = 0;
    // Injected target faults.
    bool wait_never = false;       // data frames' WAIT is never answered
    unsigned hang_data_frame = 0;  // n > 0: the n-th data frame from now hangs in WAIT
    bool stuck_busy = false;       // InBusy never clears after an FPDAT write
    bool no_ready = false;         // OutReady is never set
    int status_override = -1;      // >= 0: every command status byte given
    // Latencies counted in status polls (address reads) that still see the
    // old state, and the device erase time on the virtual clock.
    unsigned busy_polls = 0;
    unsigned ready_polls = 0;
    uint64_t erase_ns = 0;
};

// One decoded frame, for tests that check what reached the target.
struct frame {
    enum kind_t { data_read = 0, data_write = 1, address_read = 2, address_write = 3 };
    kind_t kind;
    uint8_t address;    // address register in force (or written)
    uint8_t value;      // byte written or read, status for address reads
    unsigned wait_cells;
    bool completed;     // ended with STOP (false: abandoned in WAIT)
};

class target {
public:
    target(const config& cfg, environment env);

    // Pins of the host side, as a board driver moves them.
    void set_access(bool on);
    void set_clock(int level);
    void set_data_direction(int dir);  // 0: host drives C2D, 1: host releases
    void set_data(int level);
    int get_data();                    // level seen on C2D

    // Test controls and inspection. All are safe to call from any thread.
    void configure(const std::function<void(config&)>& change);
    std::vector<uint8_t> flash() const;
    void fill_flash(const std::vector<uint8_t>& content);
    std::vector<std::string> faults() const;
    std::vector<frame> frames() const;
    void clear_frames();
    unsigned resets() const;
    bool unlocked() const;
    bool clock_line() const;

private:
    enum class phase { idle, ins, address_bits, length, host_data, wait, target_data, stop };
    enum class fpi_state { idle, erase_arm, read_params, read_data, write_params, write_data };

    void fault(const std::string& what);
    uint64_t now() const;
    bool irqs_off() const;
    bool host_drives() const { return access_ && direction_ == 0; }
    int effective_clock() const { return access_ ? clock_latch_ : 1; }
    void clock_edge(int new_level);
    void falling_edge();
    void rising_edge(uint64_t low_ns);
    void strobe();
    void target_reset();
    void check_contention(const char* where);
    int target_bit_for_cell();
    void complete_frame(bool completed);

    // Register side.
    uint8_t read_register(uint8_t address);
    void write_register(uint8_t address, uint8_t value);
    uint8_t status_byte();
    void fpi_input(uint8_t byte);
    void fpi_output(uint8_t byte);
    uint8_t fpi_status(uint8_t normal) const;
    void accept(fpi_state next);
    bool out_ready_now() const;

    mutable std::mutex lock_;
    config cfg_;
    environment env_;
    std::vector<uint8_t> flash_;
    std::vector<std::string> faults_;
    std::vector<frame> frames_;

    // Pins.
    bool access_ = false;
    int clock_latch_ = 0;
    int data_latch_ = 0;
    int direction_ = 1;
    uint64_t fell_at_ = 0;
    uint64_t rose_at_ = 0;
    bool rose_by_strobe_ = false;

    // Frame parser.
    phase phase_ = phase::idle;
    unsigned bits_ = 0;
    unsigned shift_ = 0;
    frame current_{};
    bool target_drives_ = false;
    int target_level_ = 0;
    uint8_t out_byte_ = 0;
    bool hung_ = false;  // this frame's WAIT will never be answered
    unsigned data_frames_ = 0;  // data frames since the last configure()
    std::thread::id frame_thread_{};

    // Registers and the flash programming interface.
    uint8_t address_ = 0;
    unsigned fpctl_step_ = 0;
    bool unlocked_ = false;
    uint64_t unlocked_at_ = 0;
    bool in_busy_ = false;
    bool polled_since_write_ = true;
    unsigned busy_left_ = 0;
    bool out_pending_ = false;
    uint8_t out_value_ = 0;
    unsigned ready_left_ = 0;
    uint64_t ready_at_ = 0;
    fpi_state fpi_ = fpi_state::idle;
    unsigned fpi_step_ = 0;
    uint8_t fpi_command_ = 0;
    uint32_t fpi_address_ = 0;
    unsigned fpi_length_ = 0;
    unsigned fpi_done_ = 0;
    unsigned resets_ = 0;
};

}  // namespace c2_target
