/*
 * Models the device end of a two-wire debug link, so that host code driving the clock and data
 * lines gets a device's answers. Pin calls work out the line levels, and a change of the effective
 * clock goes to clock_edge, which tells strobes from resets by their length. Strobes walk a frame
 * bit by bit through phase_; in its WAIT phase a data frame reads or writes a register, and bytes
 * written to FPDAT feed a flash command interpreter. Broken rules are collected as faults and do
 * not stop the model. Public pin and test calls take lock_, and the private helpers rely on it
 * being held.
 */
#include "platform/c2_target/c2_target.h"

#include <algorithm>
#include <cstdio>

namespace c2_target {

namespace {

// Arguments are unsigned long long, so the format may use only %llu; one with a single placeholder
// ignores b. Text beyond 159 characters is cut.
std::string format(const char* fmt, unsigned long long a, unsigned long long b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

constexpr uint8_t erase_arming[3] = {0xde, 0xad, 0xa5};

}  // namespace

// Flash starts out erased, with all bits set. Its size is fixed here; changing flash_bytes later
// through configure does not resize it.
target::target(const config& cfg, environment env)
    : cfg_(cfg), env_(std::move(env)), flash_(cfg.flash_bytes, 0xff) {}

// Without a clock hook time stands at 0, and the pulse and unlock timing checks are skipped.
uint64_t target::now() const { return env_.now_ns ? env_.now_ns() : 0; }

bool target::irqs_off() const { return env_.interrupts_disabled ? env_.interrupts_disabled() : true; }

void target::fault(const std::string& what) { faults_.push_back(what); }

// ---------------------------------------------------------------- pins

void target::set_access(bool on) {
    std::lock_guard guard(lock_);
    int before = effective_clock();
    access_ = on;
    int after = effective_clock();
    check_contention("when the board handed the lines over");
    if (before != after) {
        // A handover is no strobe. Clearing the flag first keeps a fall from being measured
        // against the last strobe, and clearing it again keeps a rise seen here from starting a
        // high-time measurement.
        rose_by_strobe_ = false;
        clock_edge(after);
        rose_by_strobe_ = false;
    }
}

void target::set_clock(int level) {
    std::lock_guard guard(lock_);
    int before = effective_clock();
    clock_latch_ = level ? 1 : 0;
    int after = effective_clock();
    // Writing the level the line already has makes no edge and so no strobe.
    if (before != after) clock_edge(after);
}

void target::set_data_direction(int dir) {
    std::lock_guard guard(lock_);
    direction_ = dir ? 1 : 0;
    if (!(host_drives() && target_drives_)) return;
    // The host never takes the line while the target holds a WAIT unless it
    // has given up on the frame; the strobe it just gave was the START of
    // the next frame.
    if (phase_ == phase::wait && target_level_ == 0) {
        // The abandoned frame is logged as not completed, and the new one starts in INS because
        // its START strobe was already spent as a WAIT cell.
        complete_frame(false);
        target_drives_ = false;
        phase_ = phase::ins;
        bits_ = 0;
        shift_ = 0;
        current_ = frame{};
        frame_thread_ = std::this_thread::get_id();
        return;
    }
    check_contention("when the host took the data line");
}

void target::set_data(int level) {
    std::lock_guard guard(lock_);
    data_latch_ = level ? 1 : 0;
}

// The target's level wins over the host's latch; with neither side driving, the configured idle
// level is read.
int target::get_data() {
    std::lock_guard guard(lock_);
    if (target_drives_) return target_level_;
    if (host_drives()) return data_latch_;
    return cfg_.undriven_level;
}

void target::check_contention(const char* where) {
    if (host_drives() && target_drives_)
        fault(std::string("line contention on C2D ") + where);
}

// ---------------------------------------------------------------- clock

void target::clock_edge(int new_level) {
    uint64_t t = now();
    if (new_level == 0) {
        if (env_.now_ns && rose_by_strobe_ && t - rose_at_ < STROBE_HIGH_MIN_NS)
            fault(format("C2CK high for %llu ns between strobes (minimum %llu ns)", t - rose_at_,
                         STROBE_HIGH_MIN_NS));
        if (!irqs_off()) fault("C2CK driven low with local interrupts enabled");
        fell_at_ = t;
        falling_edge();
        return;
    }
    if (!irqs_off()) fault("C2CK driven high with local interrupts enabled");
    uint64_t low = t - fell_at_;
    rose_at_ = t;
    rose_by_strobe_ = true;
    // With no time source the low width is unknown, so every rising edge counts as a strobe and
    // none as a reset.
    if (!env_.now_ns) {
        strobe();
        return;
    }
    if (low >= RESET_LOW_MIN_NS) {
        target_reset();
        return;
    }
    // Too long for a strobe and too short for a reset: the edge is dropped and the frame stays
    // where it was. A pulse that is too short is also reported, but still counts as a strobe.
    if (low > STROBE_LOW_MAX_NS) {
        fault(format("C2CK low for %llu ns: neither a strobe (at most %llu ns) nor a reset", low,
                     STROBE_LOW_MAX_NS));
        return;
    }
    if (low < STROBE_LOW_MIN_NS)
        fault(format("C2CK low for %llu ns: a strobe needs at least %llu ns", low, STROBE_LOW_MIN_NS));
    strobe();
}

// The target puts its bit for the coming cell on C2D at the falling edge and
// holds it until the next falling edge, so the host samples it after the
// rising edge.
void target::falling_edge() {
    // Releasing first ends the previous cell; only the two phases below take the line again, so it
    // is free for the host at STOP.
    target_drives_ = false;
    switch (phase_) {
    case phase::wait:
        target_level_ = target_bit_for_cell();
        target_drives_ = true;
        break;
    case phase::target_data:
        // status_byte counts down the busy and ready polls, so it is called for the first bit only
        // and one frame counts as one poll, not eight.
        if (bits_ == 0 && current_.kind == frame::address_read) out_byte_ = status_byte();
        target_level_ = (out_byte_ >> bits_) & 1;
        target_drives_ = true;
        break;
    default:
        break;
    }
    check_contention("in a cell the target drives");
}

// WAIT cell: 0 while the target is still busy with the frame, 1 once it has
// taken the written byte or has the read byte ready.
int target::target_bit_for_cell() {
    // With wait_cells at 2, the first two cells answer 0 and the third performs the register
    // access and answers 1. The strobe on that 1 leaves WAIT, so the access is not repeated.
    if (hung_ || current_.wait_cells < cfg_.wait_cells) return 0;
    if (current_.kind == frame::data_write)
        write_register(address_, current_.value);
    else
        out_byte_ = read_register(address_);
    return 1;
}

void target::strobe() {
    auto self = std::this_thread::get_id();
    if (phase_ != phase::idle && frame_thread_ != self)
        fault("frame interleaved with strobes from another thread");
    int host_bit = host_drives() ? data_latch_ : -1;
    auto take_host_bit = [&](const char* field) {
        // A released line is reported, but the bit is still taken from whatever level the line
        // has, so the frame keeps its length. Bits arrive lowest first.
        int bit = host_bit;
        if (bit < 0) {
            fault(std::string("host bit of the ") + field + " field sent with C2D released");
            bit = target_drives_ ? target_level_ : cfg_.undriven_level;
        }
        shift_ |= unsigned(bit) << bits_;
        return ++bits_;
    };
    switch (phase_) {
    case phase::idle:
        phase_ = phase::ins;
        bits_ = shift_ = 0;
        current_ = frame{};
        frame_thread_ = self;
        break;
    case phase::ins:
        if (take_host_bit("INS") < 2) break;
        current_.kind = frame::kind_t(shift_);
        current_.address = address_;
        bits_ = shift_ = 0;
        switch (current_.kind) {
        case frame::address_write: phase_ = phase::address_bits; break;
        case frame::address_read: phase_ = phase::target_data; break;
        default: phase_ = phase::length; break;
        }
        break;
    case phase::address_bits:
        if (take_host_bit("ADDRESS") < 8) break;
        current_.value = uint8_t(shift_);
        phase_ = phase::stop;
        break;
    case phase::length:
        if (take_host_bit("LENGTH") < 2) break;
        if (shift_ != 0) fault(format("LENGTH field %llu: only one-byte transfers are modelled", shift_));
        bits_ = shift_ = 0;
        // Data frames are counted from 1 since the last configure, so hang_data_frame = 3 hangs
        // the third. While wait_never is set the count stands still.
        hung_ = cfg_.wait_never || ++data_frames_ == cfg_.hang_data_frame;
        phase_ = current_.kind == frame::data_write ? phase::host_data : phase::wait;
        break;
    case phase::host_data:
        if (take_host_bit("DATA") < 8) break;
        current_.value = uint8_t(shift_);
        bits_ = shift_ = 0;
        phase_ = phase::wait;
        break;
    case phase::wait:
        if (target_level_ == 0) {
            current_.wait_cells++;
            break;
        }
        phase_ = current_.kind == frame::data_write ? phase::stop : phase::target_data;
        bits_ = 0;
        break;
    case phase::target_data:
        if (++bits_ < 8) break;
        current_.value = out_byte_;
        phase_ = phase::stop;
        break;
    case phase::stop:
        // The new address takes effect only at STOP; a frame broken off earlier leaves the old one
        // selected.
        if (current_.kind == frame::address_write) address_ = current_.value;
        complete_frame(true);
        phase_ = phase::idle;
        break;
    }
}

void target::complete_frame(bool completed) {
    current_.completed = completed;
    frames_.push_back(current_);
}

void target::target_reset() {
    // A frame cut off by the reset is still logged, as not completed. Flash contents and the
    // selected address survive, but the unlock sequence must be sent again.
    if (phase_ != phase::idle) complete_frame(false);
    phase_ = phase::idle;
    target_drives_ = false;
    hung_ = false;
    fpctl_step_ = 0;
    unlocked_ = false;
    in_busy_ = false;
    polled_since_write_ = true;
    out_pending_ = false;
    fpi_ = fpi_state::idle;
    resets_++;
}

// ---------------------------------------------------------------- registers

uint8_t target::read_register(uint8_t address) {
    if (address == DEVICEID) return cfg_.device_id;
    if (address == REVID) return cfg_.revision_id;
    if (address != cfg_.fpdat) return 0;
    // The fault does not block the read: the last output value is still returned.
    if (!out_ready_now()) fault("FPDAT read while OutReady is clear");
    // Saved first, because fpi_output below overwrites out_value_. Each read queues the next byte,
    // so a block read of 2 takes three reads: the status, which queues byte 0, then byte 0, then
    // byte 1, which returns the interface to idle.
    uint8_t value = out_value_;
    out_pending_ = false;
    if (fpi_ == fpi_state::read_data) {
        if (fpi_done_ < fpi_length_)
            fpi_output(flash_[fpi_address_ + fpi_done_++]);
        else
            fpi_ = fpi_state::idle;
    }
    return value;
}

void target::write_register(uint8_t address, uint8_t value) {
    if (address == FPCTL) {
        // Unlocking takes 0x02 directly followed by 0x01; any other value starts the sequence
        // over, but does not lock an interface already unlocked.
        if (value == 0x02) {
            fpctl_step_ = 1;
        } else if (value == 0x01 && fpctl_step_ == 1) {
            unlocked_ = true;
            unlocked_at_ = now();
            fpctl_step_ = 0;
        } else {
            fpctl_step_ = 0;
        }
        return;
    }
    if (address != cfg_.fpdat) return;
    // in_busy_ is cleared only by a status poll, so the host has to poll at least once between two
    // writes. The byte itself is handled at once; being busy is only reported.
    if (in_busy_ && !polled_since_write_) fault("FPDAT written again without a status poll in between");
    in_busy_ = true;
    polled_since_write_ = false;
    busy_left_ = cfg_.busy_polls;
    fpi_input(value);
}

// Status read by an address-read frame: InBusy until the written byte has
// been taken, OutReady once a byte waits in FPDAT.
uint8_t target::status_byte() {
    uint8_t status = 0;
    polled_since_write_ = true;
    if (in_busy_) {
        if (cfg_.stuck_busy) {
            status |= STATUS_IN_BUSY;
        } else if (busy_left_ > 0) {
            // With busy_polls at 2, two polls show InBusy and the third shows it clear.
            busy_left_--;
            status |= STATUS_IN_BUSY;
        } else {
            in_busy_ = false;
        }
    }
    if (out_pending_ && !cfg_.no_ready) {
        if (ready_left_ > 0)
            ready_left_--;
        else if (now() >= ready_at_)
            status |= STATUS_OUT_READY;
    }
    return status;
}

bool target::out_ready_now() const {
    return out_pending_ && !cfg_.no_ready && ready_left_ == 0 && now() >= ready_at_;
}

void target::fpi_output(uint8_t byte) {
    out_pending_ = true;
    out_value_ = byte;
    ready_left_ = cfg_.ready_polls;
    // max keeps a later deadline, such as the one a device erase sets just before calling this, so
    // its status is held back until the erase time has passed.
    ready_at_ = std::max(ready_at_, now());
}

uint8_t target::fpi_status(uint8_t normal) const {
    return cfg_.status_override >= 0 ? uint8_t(cfg_.status_override) : normal;
}

// Answers a command or its parameters with a status byte; a refused
// command leaves the interface waiting for the next command.
void target::accept(fpi_state next) {
    uint8_t status = fpi_status(FPI_COMMAND_OK);
    // A status override other than FPI_COMMAND_OK therefore also makes the command fail, not just
    // look failed.
    fpi_output(status);
    fpi_ = status == FPI_COMMAND_OK ? next : fpi_state::idle;
}

// Flash programming interface: one byte written to FPDAT at a time.
void target::fpi_input(uint8_t byte) {
    switch (fpi_) {
    case fpi_state::idle:
        if (!unlocked_) return;  // interface not enabled: commands go nowhere
        if (env_.now_ns && now() - unlocked_at_ < UNLOCK_SETTLE_NS)
            fault(format("flash command %llu ns after the unlock (needs %llu ns)", now() - unlocked_at_,
                         UNLOCK_SETTLE_NS));
        out_pending_ = false;  // a new command drops output nobody read
        fpi_command_ = byte;
        fpi_step_ = 0;
        switch (byte) {
        case FPI_DEVICE_ERASE: accept(fpi_state::erase_arm); return;
        case FPI_BLOCK_READ: accept(fpi_state::read_params); return;
        case FPI_BLOCK_WRITE: accept(fpi_state::write_params); return;
        default: fpi_output(fpi_status(FPI_BAD_COMMAND)); return;
        }
    case fpi_state::erase_arm:
        if (byte != erase_arming[fpi_step_]) {
            // A wrong arming byte drops the erase without any status, and is not itself taken as a
            // command.
            fpi_ = fpi_state::idle;
            return;
        }
        if (++fpi_step_ < 3) return;
        std::fill(flash_.begin(), flash_.end(), 0xff);
        ready_at_ = now() + cfg_.erase_ns;
        fpi_output(fpi_status(FPI_COMMAND_OK));
        fpi_ = fpi_state::idle;
        return;
    case fpi_state::read_params:
    case fpi_state::write_params:
        // High address byte, low address byte, then length, where 0 stands for 256: 0x12, 0x00,
        // 0x00 selects 256 bytes from 0x1200.
        if (fpi_step_ == 0) fpi_address_ = uint32_t(byte) << 8;
        if (fpi_step_ == 1) fpi_address_ |= byte;
        if (fpi_step_ == 2) fpi_length_ = byte ? byte : 256;
        if (++fpi_step_ < 3) return;
        fpi_done_ = 0;
        // This is the only bounds check; the indexing in read_register and in write_data relies on
        // it.
        if (size_t(fpi_address_) + fpi_length_ > flash_.size()) {
            fpi_output(fpi_status(FPI_BAD_ADDRESS));
            fpi_ = fpi_state::idle;
            return;
        }
        accept(fpi_ == fpi_state::read_params ? fpi_state::read_data : fpi_state::write_data);
        return;
    case fpi_state::write_data:
        // Programming can only clear bits: 0x0F written over 0x5A leaves 0x0A, and only an erase
        // brings ones back. No status follows until the last byte.
        flash_[fpi_address_ + fpi_done_] &= byte;
        if (++fpi_done_ < fpi_length_) return;
        fpi_output(fpi_status(FPI_COMMAND_OK));
        fpi_ = fpi_state::idle;
        return;
    case fpi_state::read_data:
        // The host writes while the block read still owes it bytes: the
        // interface drops the read and treats the byte as a new command.
        fpi_ = fpi_state::idle;
        // fpi_ is idle by now, so this recurses just once, and the idle case discards the output
        // still pending.
        fpi_input(byte);
        return;
    }
}

// ---------------------------------------------------------------- test side

void target::configure(const std::function<void(config&)>& change) {
    // The callback runs with lock_ held, so no pin call sees a half-made change.
    std::lock_guard guard(lock_);
    change(cfg_);
    data_frames_ = 0;
}

std::vector<uint8_t> target::flash() const {
    std::lock_guard guard(lock_);
    return flash_;
}

void target::fill_flash(const std::vector<uint8_t>& content) {
    std::lock_guard guard(lock_);
    // Replaces bytes directly, without the clear-only rule of programming. Excess content is cut
    // off, and flash beyond a shorter one keeps its bytes.
    std::copy_n(content.begin(), std::min(content.size(), flash_.size()), flash_.begin());
}

std::vector<std::string> target::faults() const {
    std::lock_guard guard(lock_);
    return faults_;
}

std::vector<frame> target::frames() const {
    std::lock_guard guard(lock_);
    return frames_;
}

void target::clear_frames() {
    std::lock_guard guard(lock_);
    // Faults are kept, and a frame still in progress is logged later, when it ends.
    frames_.clear();
}

unsigned target::resets() const {
    std::lock_guard guard(lock_);
    return resets_;
}

bool target::unlocked() const {
    std::lock_guard guard(lock_);
    return unlocked_;
}

bool target::clock_line() const {
    std::lock_guard guard(lock_);
    return effective_clock() != 0;
}

}  // namespace c2_target
