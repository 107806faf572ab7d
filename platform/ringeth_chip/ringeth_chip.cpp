/*
 * Models an Ethernet controller with paged registers, on-board packet memory and a receive ring,
 * driven through port reads and writes on one side and by a test acting as the wire on the other.
 * A driver sets up a remote DMA through the registers and moves bytes through the data port.
 * Transmitted frames are copied from packet memory to a list the test collects, and receive() puts
 * frames into the ring between curr_ and bnry_. One mutex guards all state. Operations that can
 * change the interrupt output end in notify(), which drops the lock before it calls the test's
 * callbacks.
 */
#include "platform/ringeth_chip/ringeth_chip.h"


namespace ringeth_chip {

namespace {

constexpr uint32_t ETHERNET_POLYNOMIAL = 0x04c11db7;
// The tally counters stop here; their top bit has raised ISR.CNT long before.
constexpr uint8_t TALLY_LIMIT = 192;

uint8_t low(uint16_t value) { return uint8_t(value & 0xff); }
uint8_t high(uint16_t value) { return uint8_t(value >> 8); }

}  // namespace

// Runs a CRC-32 over the six address bytes, each from its lowest bit up, without a final
// inversion. The top six bits are the result, 0 to 63, which picks one of the 64 bits of the
// multicast filter.
unsigned multicast_filter_index(const uint8_t address[6]) {
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < 6; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            uint32_t in = (address[i] >> bit) & 1u;
            uint32_t feedback = in ^ (crc >> 31);
            crc <<= 1;
            if (feedback) crc ^= ETHERNET_POLYNOMIAL;
        }
    }
    return crc >> 26;
}

controller::controller() : memory_(MEMORY_BYTES, 0) {
    std::unique_lock guard(lock_);
    reset_locked();
    // reset_locked() has just counted itself; construction is not to show up as a reset.
    resets_ = 0;
}

// The caller must hold lock_. An unfinished transmit is dropped without reaching the wire, and no
// interrupt is raised for it.
void controller::reset_locked() {
    // The reset port leaves the controller stopped with every interrupt
    // masked; the ring and address registers keep their contents.
    started_ = false;
    transmitting_ = false;
    overflowed_ = false;
    rx_blocked_ = false;
    page_ = 0;
    // 4 is the idle state: the data port reports a fault until a command sets up a remote read (1)
    // or write (2).
    dma_command_ = 4;
    isr_ = 0;
    imr_ = 0;
    ++resets_;
}

// ---------------------------------------------------------------- ports

uint8_t controller::read8(unsigned offset) {
    std::unique_lock guard(lock_);
    // A removed card reads as all ones and nothing in it changes, but the access is still traced.
    uint8_t value = 0xff;
    if (!removed_) {
        if (offset < 0x10) {
            value = read_register(offset);
            // The filter changes what the caller sees, not the register, and side effects such as
            // clearing a tally have already happened. It runs with lock_ held, so it must not call
            // back into the controller.
            if (read_filter_) value = read_filter_(page_, uint8_t(offset), value);
        } else if (offset == DATA_PORT) {
            value = data_in();
        } else if (offset == RESET_PORT) {
            // Reading the reset port resets just as writing it does.
            reset_locked();
            value = 0;
        } else {
            value = 0;
        }
    }
    // Built after the read was carried out, so a read of the reset port is traced with page 0.
    port_access access{false, page_, uint8_t(offset), value, 1, board_access_};
    record(access);
    notify(guard, &access);
    return value;
}

void controller::write8(unsigned offset, uint8_t value) {
    std::unique_lock guard(lock_);
    // Built before the write takes effect, so a command that switches pages is traced under the
    // page it was written on.
    port_access access{true, page_, uint8_t(offset), value, 1, board_access_};
    if (!removed_) {
        if (offset < 0x10)
            write_register(offset, value);
        else if (offset == DATA_PORT)
            data_out(value);
        else if (offset == RESET_PORT)
            reset_locked();
    }
    record(access);
    notify(guard, &access);
}

uint16_t controller::read16(unsigned offset) {
    std::unique_lock guard(lock_);
    uint16_t value = 0xffff;
    if (!removed_) {
        if (offset == DATA_PORT) {
            // The first byte is taken in a statement of its own, so that it becomes the low half:
            // 0x34 then 0x12 in memory read as 0x1234. With one byte left in the count, the high
            // half is 0xff and a fault is noted.
            uint8_t first = data_in();
            value = uint16_t(first | (data_in() << 8));
        } else {
            faults_.push_back("16-bit read of port " + std::to_string(offset));
        }
    }
    port_access access{false, page_, uint8_t(offset), value, 2, board_access_};
    record(access);
    notify(guard, &access);
    return value;
}

void controller::write16(unsigned offset, uint16_t value) {
    std::unique_lock guard(lock_);
    port_access access{true, page_, uint8_t(offset), value, 2, board_access_};
    if (!removed_) {
        if (offset == DATA_PORT) {
            // Low byte first, to match read16.
            data_out(low(value));
            data_out(high(value));
        } else {
            faults_.push_back("16-bit write of port " + std::to_string(offset));
        }
    }
    record(access);
    notify(guard, &access);
}

// The command register is not stored but put together from the state, so it shows a finished
// transmit or DMA by itself. Page 1 with the DMA idle gives 0x40 | 0x20, plus the start or the
// stop bit.
uint8_t controller::command_value() const {
    uint8_t value = uint8_t(page_ << 6) | uint8_t(dma_command_ << 3);
    if (transmitting_) value |= CR_TXP;
    value |= started_ ? CR_STA : CR_STP;
    return value;
}

uint8_t controller::read_register(unsigned offset) {
    if (offset == CR) return command_value();
    switch (page_) {
    case 0:
        switch (offset) {
        case BNRY: return bnry_;
        case TSR: return tsr_;
        // The reset bit is worked out at each read and is not held in isr_, so writing ISR cannot
        // clear it. It goes away once the controller is started and no overflow is pending.
        case ISR: return uint8_t(isr_ | ((!started_ || overflowed_) ? ISR_RST : 0));
        case RSAR0: return low(rsar_);
        case RSAR1: return high(rsar_);
        case RSR: return rsr_;
        case CNTR0:
        case CNTR1:
        case CNTR2: {
            // Tally counters clear when read.
            uint8_t value = tally_[offset - CNTR0];
            tally_[offset - CNTR0] = 0;
            return value;
        }
        default: return 0;
        }
    case 1:
        if (offset >= PAR0 && offset < PAR0 + 6) return par_[offset - PAR0];
        if (offset == CURR) return curr_;
        return mar_[offset - MAR0];
    // Page 2 reads back the settings that are written on page 0.
    case 2:
        switch (offset) {
        case PSTART: return pstart_;
        case PSTOP: return pstop_;
        case TPSR: return tpsr_;
        case RCR: return rcr_;
        case TCR: return tcr_;
        case DCR: return dcr_;
        case IMR: return imr_;
        default: return 0;
        }
    default: return 0;
    }
}

void controller::write_register(unsigned offset, uint8_t value) {
    // The command register answers on every page; otherwise a driver could not leave a page it had
    // selected.
    if (offset == CR) {
        write_command(value);
        return;
    }
    if (page_ == 1) {
        if (offset >= PAR0 && offset < PAR0 + 6)
            par_[offset - PAR0] = value;
        else if (offset == CURR)
            curr_ = value;
        else
            mar_[offset - MAR0] = value;
        return;
    }
    // Writes to pages 2 and 3 are dropped and noted as a fault, so a test can catch a driver that
    // is on the wrong page.
    if (page_ != 0) {
        faults_.push_back("write to register " + std::to_string(offset) + " of page " + std::to_string(page_));
        return;
    }
    switch (offset) {
    case PSTART: pstart_ = value; break;
    case PSTOP: pstop_ = value; break;
    case BNRY:
        bnry_ = value;
        // Frames have been taken out of the ring.
        overflowed_ = false;
        break;
    case TPSR: tpsr_ = value; break;
    case TBCR0: tbcr0_ = value; break;
    case TBCR1: tbcr1_ = value; break;
    // Writing a one clears that bit and a zero leaves it: 0x03 written with 0x01 becomes 0x02.
    case ISR: isr_ = uint8_t(isr_ & ~(value & 0x7f)); break;
    // The two halves are written separately and the other half is kept. Data port transfers
    // advance this same value, so it must be loaded again for each new block.
    case RSAR0: rsar_ = uint16_t((rsar_ & 0xff00) | value); break;
    case RSAR1: rsar_ = uint16_t((rsar_ & 0x00ff) | (value << 8)); break;
    case RBCR0: rbcr_ = uint16_t((rbcr_ & 0xff00) | value); break;
    case RBCR1: rbcr_ = uint16_t((rbcr_ & 0x00ff) | (value << 8)); break;
    case RCR: rcr_ = value; break;
    case TCR: tcr_ = value; break;
    case DCR: dcr_ = value; break;
    case IMR: imr_ = uint8_t(value & 0x7f); break;
    }
}

void controller::write_command(uint8_t value) {
    page_ = uint8_t(value >> 6);
    uint8_t dma = uint8_t((value >> 3) & 7);
    // Bit 2 ends any remote DMA, whatever the other two bits say. 0x0a holds a 1 here and starts a
    // remote read, 0x12 holds a 2 and starts a write. With 0 or 3 the current state stays.
    if (dma & 4)
        dma_command_ = 4;
    else if (dma == 1 || dma == 2)
        dma_command_ = dma;

    // Stop wins when both the stop and the start bit are set.
    if (value & CR_STP) {
        if (transmitting_) {
            // A cut transmit leaves no frame on the wire and sets no interrupt bit, so a driver
            // waiting for one gets nothing. Otherwise the frame is completed before the controller
            // stops.
            if (stop_cuts_transmit_)
                transmitting_ = false;
            else
                end_transmit(TSR_PTX);
        }
        started_ = false;
        rx_blocked_ = false;
    } else if (value & CR_STA) {
        started_ = true;
    }
    // Checked after the start bit was handled, so a single command can start the controller and
    // send. It has no effect while a transmit is running.
    if ((value & CR_TXP) && started_ && !transmitting_) start_transmit();
}

// Page and count are copied here, so the driver may load the registers for its next frame during
// this one. Without auto_complete_ the transmit stays open until finish_transmit() or a stop.
void controller::start_transmit() {
    transmitting_ = true;
    tx_page_ = tpsr_;
    tx_count_ = uint16_t(tbcr0_ | (tbcr1_ << 8));
    if (auto_complete_) end_transmit(TSR_PTX);
}

void controller::end_transmit(uint8_t tsr) {
    transmitting_ = false;
    tsr_ = tsr;
    // An aborted transmit or an underrun raises the error interrupt and puts nothing on the wire.
    if (tsr & (TSR_ABT | TSR_FU)) {
        isr_ |= ISR_TXE;
        return;
    }
    tsr_ |= TSR_PTX;
    transmitted_frame frame;
    // The bytes are fetched at completion, not at the start, so a driver that overwrites the
    // buffer during a transmit sends the new contents. Addresses wrap at the end of memory.
    size_t start = size_t(tx_page_) * PAGE_BYTES;
    for (size_t i = 0; i < tx_count_; ++i) frame.bytes.push_back(memory_[(start + i) % MEMORY_BYTES]);
    frame.loopback = (tcr_ & TCR_LOOPBACK) != 0;
    wire_.push_back(std::move(frame));
    isr_ |= ISR_PTX;
}

// ---------------------------------------------------------------- remote DMA

uint8_t controller::data_in() {
    // A read with no transfer set up, or past its count, is noted as a fault and changes nothing
    // else.
    if (dma_command_ != 1 || rbcr_ == 0) {
        faults_.push_back("data port read without a remote read set up");
        return 0xff;
    }
    uint8_t value = memory_[rsar_];
    // The address simply counts up and does not go from pstop_ back to pstart_, so a frame that
    // crosses the end of the ring takes two transfers.
    ++rsar_;
    // The last byte raises the DMA-complete interrupt and makes the port idle, so one more access
    // is a fault.
    if (--rbcr_ == 0) {
        isr_ |= ISR_RDC;
        dma_command_ = 4;
    }
    return value;
}

void controller::data_out(uint8_t value) {
    if (dma_command_ != 2 || rbcr_ == 0) {
        faults_.push_back("data port write without a remote write set up");
        return;
    }
    memory_[rsar_] = value;
    ++rsar_;
    // Completion works as in data_in(): a driver can wait for ISR_RDC once it has written the
    // whole count.
    if (--rbcr_ == 0) {
        isr_ |= ISR_RDC;
        dma_command_ = 4;
    }
}

// ---------------------------------------------------------------- wire

uint8_t controller::next_page(uint8_t page) const {
    uint8_t next = uint8_t(page + 1);
    return next == pstop_ ? pstart_ : next;
}

bool controller::accepts(const std::vector<uint8_t>& frame) const {
    if (frame.size() < 6) return false;
    const uint8_t* destination = frame.data();
    // The lowest bit of the first byte marks a group address. Without it the frame must match the
    // station address, unless promiscuous mode takes it.
    if (!(destination[0] & 1)) {
        if (rcr_ & RCR_PRO) return true;
        for (int i = 0; i < 6; ++i)
            if (destination[i] != par_[size_t(i)]) return false;
        return true;
    }
    bool broadcast = true;
    for (int i = 0; i < 6; ++i) broadcast = broadcast && destination[i] == 0xff;
    // Broadcast is settled before the multicast test, since it has the group bit as well; it
    // depends on RCR_AB alone.
    if (broadcast) return (rcr_ & RCR_AB) != 0;
    if (!(rcr_ & RCR_AM)) return false;
    unsigned index = multicast_filter_index(destination);
    // The upper bits of the index choose the byte and the lower three the bit: index 43 is bit 3
    // of mar_[5].
    return (mar_[index >> 3] >> (index & 7)) & 1;
}

// Counts up to the limit and stays there, so a counter cannot wrap to zero. From 128 on, bit 7
// raises the counter interrupt: 100 + 50 = 150 does. The caller holds lock_.
void controller::count_tally(unsigned counter, unsigned count) {
    unsigned value = tally_[counter] + count;
    tally_[counter] = uint8_t(value > TALLY_LIMIT ? TALLY_LIMIT : value);
    if (tally_[counter] & 0x80) isr_ |= ISR_CNT;
}

receive_result controller::receive(const std::vector<uint8_t>& frame, wire_fault fault) {
    std::unique_lock guard(lock_);
    receive_result result = receive_result::stored;
    if (removed_ || !started_ || (tcr_ & TCR_LOOPBACK)) {
        // The filter comes before the fault check, so a damaged frame for another station is
        // ignored and not counted.
        result = receive_result::not_listening;
    } else if (!accepts(frame)) {
        result = receive_result::filtered;
    } else if (fault != wire_fault::none) {
        count_tally(fault == wire_fault::crc_error ? 1 : 0, 1);
        rsr_ = fault == wire_fault::crc_error ? RSR_CRC : RSR_FAE;
        isr_ |= ISR_RXE;
        result = receive_result::errored;
    } else if (rx_blocked_ || (rcr_ & RCR_MON)) {
        count_tally(2, 1);
        result = receive_result::missed;
    } else {
        // The four extra bytes match the header put in front of the frame. With 256-byte pages a
        // 60-byte frame takes one page; a 252-byte frame makes 256 and is given two.
        size_t count = frame.size() + 4;
        size_t pages = 1 + count / PAGE_BYTES;
        uint8_t page = curr_;
        // A trial walk over the needed pages, before anything is written. Reaching bnry_ is an
        // overflow, so that page is never overwritten, and curr_ equal to bnry_ means no room at
        // all. With curr_ 0x4c and bnry_ 0x4e, two pages fit and three do not. If the frame fits,
        // page ends up where the next one starts.
        for (size_t i = 0; i < pages && result == receive_result::stored; ++i) {
            if (page == bnry_) result = receive_result::overflow;
            page = next_page(page);
        }
        if (result == receive_result::overflow) {
            count_tally(2, 1);
            isr_ |= ISR_OVW;
            overflowed_ = true;
            // Further frames are missed from now on, even if the driver makes room, until the
            // controller is stopped or reset.
            rx_blocked_ = true;
        } else {
            uint8_t status = RSR_PRX | ((frame[0] & 1) ? RSR_PHY : 0);
            // The header a driver reads first: receive status, page of the next frame, and the
            // length with its low byte first.
            std::vector<uint8_t> stored{status, page, low(uint16_t(count)), high(uint16_t(count))};
            stored.insert(stored.end(), frame.begin(), frame.end());
            uint8_t write_page = curr_;
            // Copied page by page so that next_page() can wrap at the end of the ring in the
            // middle of a frame.
            for (size_t i = 0; i < stored.size(); i += PAGE_BYTES) {
                for (size_t j = 0; j < PAGE_BYTES && i + j < stored.size(); ++j)
                    memory_[size_t(write_page) * PAGE_BYTES + j] = stored[i + j];
                write_page = next_page(write_page);
            }
            // Takes the page from the trial walk, the same one as in the header, and not
            // write_page, which can be one page short when the data ends exactly on a page
            // boundary.
            curr_ = page;
            rsr_ = status;
            isr_ |= ISR_PRX;
        }
    }
    notify(guard, nullptr);
    return result;
}

// Hands over the frames sent so far and leaves the list empty, so each frame is returned once.
std::vector<transmitted_frame> controller::take_wire() {
    std::lock_guard guard(lock_);
    std::vector<transmitted_frame> frames;
    frames.swap(wire_);
    return frames;
}

bool controller::transmitting() const {
    std::lock_guard guard(lock_);
    return transmitting_;
}

// Completes a transmit left open when auto-complete is off, with the status the test wants.
// Returns false and changes nothing if none is running or the card is removed.
bool controller::finish_transmit(uint8_t tsr) {
    std::unique_lock guard(lock_);
    bool was = transmitting_ && !removed_;
    if (was) end_transmit(tsr);
    notify(guard, nullptr);
    return was;
}

// Takes effect at the next start: a transmit already open still needs finish_transmit().
void controller::set_auto_complete(bool on) {
    std::lock_guard guard(lock_);
    auto_complete_ = on;
}

void controller::set_stop_cuts_transmit(bool on) {
    std::lock_guard guard(lock_);
    stop_cuts_transmit_ = on;
}

void controller::tally(unsigned counter, unsigned count) {
    std::unique_lock guard(lock_);
    count_tally(counter, count);
    notify(guard, nullptr);
}

// ---------------------------------------------------------------- interrupt output and hooks

void controller::on_interrupt_output(std::function<void(bool)> callback) {
    std::lock_guard guard(lock_);
    interrupt_callback_ = std::move(callback);
}

bool controller::interrupt_output() const {
    std::lock_guard guard(lock_);
    return !removed_ && (isr_ & imr_ & 0x7f) != 0;
}

void controller::on_access(std::function<void(const port_access&)> hook) {
    std::lock_guard guard(lock_);
    access_hook_ = std::move(hook);
}

void controller::on_register_read(std::function<uint8_t(uint8_t, uint8_t, uint8_t)> filter) {
    std::lock_guard guard(lock_);
    read_filter_ = std::move(filter);
}

// Marks the trace entries made from now on; the ports behave the same either way.
void controller::set_board_access(bool on) {
    std::lock_guard guard(lock_);
    board_access_ = on;
}

void controller::record(const port_access& access) { trace_.push_back(access); }

// Entered with the lock held and returns with it released, so callers must have finished with the
// shared state. The callbacks run unlocked because they may use the controller again, which would
// deadlock on lock_.
void controller::notify(std::unique_lock<std::mutex>& guard, const port_access* access) {
    bool level = !removed_ && (isr_ & imr_ & 0x7f) != 0;
    // Only a change of level is reported: a second interrupt bit set while the output is already
    // high causes no call. The new level is stored before unlocking, so a nested access does not
    // report the same change again.
    bool changed = level != output_reported_;
    output_reported_ = level;
    // The functions are copied under the lock, so another thread can replace them while these
    // calls run.
    auto callback = changed ? interrupt_callback_ : nullptr;
    auto hook = access ? access_hook_ : nullptr;
    port_access copy = access ? *access : port_access{};
    guard.unlock();
    if (callback) callback(level);
    if (hook) hook(copy);
}

// ---------------------------------------------------------------- test controls

void controller::set_removed(bool removed) {
    // Removing the card drops a raised interrupt output and reports it. The registers keep their
    // values, so putting it back can raise the output again.
    std::unique_lock guard(lock_);
    removed_ = removed;
    notify(guard, nullptr);
}

// Looks at the registers without the effects of a port read: the tallies are not cleared, the
// filter is not applied and nothing is traced.
register_snapshot controller::registers() const {
    std::lock_guard guard(lock_);
    register_snapshot s{};
    s.cr = command_value();
    s.pstart = pstart_;
    s.pstop = pstop_;
    s.bnry = bnry_;
    s.tpsr = tpsr_;
    s.tbcr0 = tbcr0_;
    s.tbcr1 = tbcr1_;
    s.isr = uint8_t(isr_ | ((!started_ || overflowed_) ? ISR_RST : 0));
    s.imr = imr_;
    s.rcr = rcr_;
    s.tcr = tcr_;
    s.dcr = dcr_;
    s.curr = curr_;
    s.tsr = tsr_;
    s.rsar = rsar_;
    s.rbcr = rbcr_;
    s.par = par_;
    s.mar = mar_;
    s.tally = tally_;
    return s;
}

std::vector<uint8_t> controller::memory(size_t address, size_t count) const {
    std::lock_guard guard(lock_);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(memory_[(address + i) % MEMORY_BYTES]);
    return bytes;
}

// Writes packet memory directly, leaving the remote DMA address and count alone. Addresses wrap as
// in memory().
void controller::poke(size_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < bytes.size(); ++i) memory_[(address + i) % MEMORY_BYTES] = bytes[i];
}

void controller::set_current_page(uint8_t page) {
    std::lock_guard guard(lock_);
    curr_ = page;
}

// Unlike a driver's write to BNRY, this does not end a pending overflow indication.
void controller::set_boundary_page(uint8_t page) {
    std::lock_guard guard(lock_);
    bnry_ = page;
}

void controller::set_isr_bits(uint8_t bits) {
    std::unique_lock guard(lock_);
    // Bit 7 is masked off because the reset bit is worked out on reading and must not be stored.
    isr_ |= uint8_t(bits & 0x7f);
    notify(guard, nullptr);
}

std::vector<port_access> controller::trace() const {
    std::lock_guard guard(lock_);
    return trace_;
}

void controller::clear_trace() {
    std::lock_guard guard(lock_);
    trace_.clear();
}

// Counts resets through the reset port, by reading or by writing.
unsigned controller::resets() const {
    std::lock_guard guard(lock_);
    return resets_;
}

// Wrong accesses are collected here rather than thrown, so the driver runs on and the test checks
// at the end. The list keeps growing over the controller's life; a reset does not empty it.
std::vector<std::string> controller::faults() const {
    std::lock_guard guard(lock_);
    return faults_;
}

}  // namespace ringeth_chip
