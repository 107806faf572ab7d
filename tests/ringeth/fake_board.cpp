/*
 * Connects a register model of the controller to the module under test, so that the module drives
 * it as it would a real card. The constructor looks up the module's functions, stores the board's
 * own pointer in the device's private area and fills in the callbacks, then claims ports and
 * interrupt line and registers the device last. Port accesses go through a lock check to the
 * model, while the callbacks bypass the ports and copy card memory by remote DMA on the model
 * itself. Problems are collected as text instead of stopping the run, since they can arise inside
 * an interrupt handler or on another processor; faults() returns them together with the model's
 * own.
 */
#include "tests/ringeth/fake_board.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace chip = ringeth_chip;

namespace {

// Pattern in the board words: the library must never touch them.
constexpr u64 BOARD_WORD_PATTERN = 0x5a5a'1234'a5a5'4321ull;
// With the default first page 0x40, twelve pages end at 0x4c, where the default receive ring
// begins.
constexpr unsigned TX_AREA_PAGES = 12;
// Number of back-to-back re-raises allowed before a line that stays asserted is reported as a
// fault.
constexpr unsigned STORM_LIMIT = 1000;

// Pads to at least two digits: 5 becomes "05", while larger values simply grow wider.
std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

// Reads and writes need separate tables on page 0 because one offset reaches different registers:
// offset 1 is PSTART when written and CLDA0 when read.
const char* const page0_write[16] = {"CR", "PSTART", "PSTOP", "BNRY", "TPSR", "TBCR0", "TBCR1", "ISR",
                                     "RSAR0", "RSAR1", "RBCR0", "RBCR1", "RCR", "TCR", "DCR", "IMR"};
const char* const page0_read[16] = {"CR", "CLDA0", "CLDA1", "BNRY", "TSR", "NCR", "FIFO", "ISR",
                                    "CRDA0", "CRDA1", "P0R0A", "P0R0B", "RSR", "CNTR0", "CNTR1", "CNTR2"};
const char* const page1[16] = {"CR", "PAR0", "PAR1", "PAR2", "PAR3", "PAR4", "PAR5", "CURR",
                               "MAR0", "MAR1", "MAR2", "MAR3", "MAR4", "MAR5", "MAR6", "MAR7"};
const char* const page2_read[16] = {"CR", "PSTART", "PSTOP", "RNPP", "TPSR", "LNPP", "ACU", "ACL",
                                    "P2R08", "P2R09", "P2R0A", "P2R0B", "RCR", "TCR", "DCR", "IMR"};

}  // namespace

// The tests compare these strings exactly. Writing 5 to offset 7 on page 0 gives "ISR=05", and
// reading it gives "ISR?". The data and reset ports are recognised first because their names do
// not depend on the selected page.
std::string describe_access(const chip::port_access& access) {
    std::string name;
    if (access.offset == chip::DATA_PORT) {
        name = "DATA";
    } else if (access.offset == chip::RESET_PORT) {
        name = "RESET";
    } else if (access.offset < 16) {
        switch (access.page) {
        case 0: name = (access.write ? page0_write : page0_read)[access.offset]; break;
        case 1: name = page1[access.offset]; break;
        case 2: name = access.write ? "P2W" + hex(access.offset) : page2_read[access.offset]; break;
        default: name = "P3R" + hex(access.offset); break;
        }
    } else {
        name = "PORT" + hex(access.offset);
    }
    return access.write ? name + "=" + hex(access.value) : name + "?";
}

// Each failure records a fault and returns early. The three flags are set only after their step
// has succeeded, so the destructor undoes exactly what was done.
fake_board::fake_board(const board_config& config) : config_(config) {
    auto* alloc = kernel::find_function<net_device*(int)>("__alloc_ei_netdev");
    ei_interrupt_ = kernel::find_function<irqreturn_t(int, void*)>("ei_interrupt");
    if (!alloc || !ei_interrupt_) {
        fault("module ringeth is not loaded");
        return;
    }
    // The private area needs room for one pointer only; of() reads it back to get from a device to
    // its board.
    dev_ = alloc(int(sizeof(fake_board*)));
    if (!dev_) {
        fault("__alloc_ei_netdev failed");
        return;
    }
    *static_cast<fake_board**>(ei_board_private(dev_)) = this;

    ei_chip_state* ei = state();
    ei->board_name = config_.name;
    ei->reset_chip = &fake_board::reset_chip;
    ei->read_ring_header = &fake_board::read_ring_header;
    ei->write_tx_block = &fake_board::write_tx_block;
    ei->read_rx_block = &fake_board::read_rx_block;
    // The pattern is checked again in faults(), which reports each word that no longer holds it.
    for (u64& word : ei->board_words) word = BOARD_WORD_PATTERN;
    ei->tx_first_page = config_.tx_first_page;
    ei->ring_first_page = config_.ring_first_page;
    ei->ring_end_page = config_.ring_end_page;
    if (config_.word_wide) ei->flags |= EI_FLAG_WORD_WIDE;
    if (config_.big_endian_bus) ei->flags |= EI_FLAG_BIG_ENDIAN_BUS;
    dev_->base_addr = config_.io_base;
    dev_->irq = int(config_.irq);
    dev_addr_mod(dev_, 0, config_.address.data(), ETH_ALEN);

    kernel::port_handler handler;
    handler.read = [this](unsigned long port, int width) { return port_read(port, width); };
    handler.write = [this](unsigned long port, u32 value, int width) { port_write(port, value, width); };
    if (kernel::claim_ports(config_.io_base, chip::PORT_COUNT, std::move(handler)) != 0) {
        fault("I/O ports busy");
        return;
    }
    ports_claimed_ = true;
    // Only a change to the asserted level raises the line. Level-triggered boards get their
    // repeats from interrupt() instead.
    chip_.on_interrupt_output([this](bool level) {
        if (level) kernel::raise_irq(config_.irq);
    });
    if (kernel::request_irq(config_.irq, &fake_board::interrupt, dev_, config_.name) != 0) {
        fault("interrupt line busy");
        return;
    }
    irq_requested_ = true;
    // Registration comes last because the device may be opened from then on, and that needs
    // working ports and an interrupt line.
    if (int error = register_netdev(dev_)) {
        fault("register_netdev failed: " + std::to_string(error));
        return;
    }
    registered_ = true;
}

fake_board::~fake_board() {
    // Unregistering goes first, while ports, interrupt line and model still work, because closing
    // the device may touch the chip. The device is freed last, as free_irq still needs it as its
    // cookie.
    if (registered_) unregister_netdev(dev_);
    if (irq_requested_) kernel::free_irq(config_.irq, dev_);
    chip_.on_interrupt_output(nullptr);
    chip_.on_access(nullptr);
    chip_.on_register_read(nullptr);
    if (ports_claimed_) kernel::release_ports(config_.io_base);
    if (dev_) free_netdev(dev_);
}

// The private area holds a pointer to the board, not the board itself, hence the double
// dereference.
fake_board& fake_board::of(net_device* dev) { return **static_cast<fake_board**>(ei_board_private(dev)); }

void fake_board::fault(const std::string& text) {
    // Faults can come from handlers and port accesses on several processors at once.
    std::lock_guard guard(faults_lock_);
    faults_.push_back(text);
}

std::vector<std::string> fake_board::faults() {
    std::vector<std::string> all;
    {
        // The lock covers only the copy and is released before the model is asked for its own
        // faults.
        std::lock_guard guard(faults_lock_);
        all = faults_;
    }
    for (const std::string& text : chip_.faults()) all.push_back("controller: " + text);
    // dev_ is null if the constructor stopped early, and state() needs a device.
    if (dev_) {
        for (u64 word : state()->board_words)
            if (word != BOARD_WORD_PATTERN) all.push_back("the library changed a board word");
    }
    return all;
}

std::vector<std::string> fake_board::driver_accesses() {
    std::vector<std::string> lines;
    for (const chip::port_access& access : chip_.trace())
        if (!access.by_board) lines.push_back(describe_access(access));
    return lines;
}

// ---------------------------------------------------------------- interrupt line and ports

irqreturn_t fake_board::interrupt(int irq, void* dev_id) {
    fake_board& board = of(static_cast<net_device*>(dev_id));
    irqreturn_t result = board.ei_interrupt_(irq, dev_id);
    // Sampled after the module's handler has returned, so it shows whether status was left
    // unacknowledged.
    bool asserted = board.chip_.interrupt_output();
    // fetch_add returns the old count, so only the first exit after clear_exit_levels stores its
    // level.
    if (board.exits_.fetch_add(1) == 0) board.first_exit_output_.store(asserted);
    if (board.config_.level_triggered && asserted) {
        // A level-triggered line still asserted interrupts again at once.
        if (board.storm_.fetch_add(1) < STORM_LIMIT)
            kernel::raise_irq(unsigned(irq));
        else
            board.fault("interrupt storm: the controller's output stays asserted");
    } else {
        // An exit with the output low, or any exit on an edge-triggered board, ends the streak, so
        // only consecutive asserted exits count toward the limit.
        board.storm_.store(0);
    }
    return result;
}

void fake_board::check_lock(const char* what, unsigned long port) {
    // Without a device there is no lock to look at, and a test may switch the check off.
    if (!require_lock_.load() || !dev_) return;
    s32 owner = __atomic_load_n(&state()->chip_lock.owner, __ATOMIC_RELAXED);
    // The owner field holds the processor number plus one, so processor 0 appears as 1. A lock
    // held by another processor therefore counts as a fault too.
    if (owner != kernel::current_cpu() + 1) {
        char text[96];
        std::snprintf(text, sizeof text, "%s of port %#lx without chip_lock", what, port);
        fault(text);
    }
}

u32 fake_board::port_read(unsigned long port, int width) {
    // The model counts registers from the card's base: with io_base 0x300, port 0x307 is offset 7.
    unsigned offset = unsigned(port - config_.io_base);
    check_lock("read", port);
    return width == 2 ? chip_.read16(offset) : chip_.read8(offset);
}

void fake_board::port_write(unsigned long port, u32 value, int width) {
    unsigned offset = unsigned(port - config_.io_base);
    check_lock("write", port);
    if (width == 2)
        chip_.write16(offset, u16(value));
    else
        chip_.write8(offset, u8(value));
}

// ---------------------------------------------------------------- card memory by remote DMA

std::vector<u8> fake_board::remote_read(unsigned address, unsigned count) {
    std::vector<u8> bytes;
    // A zero count leaves the chip untouched. read_rx_block relies on this for the second part of
    // a frame that does not wrap.
    if (count == 0) return bytes;
    // Marks the following accesses as the board's own, so driver_accesses() leaves them out.
    chip_.set_board_access(true);
    // Only the stop and start bits are kept, so a running chip stays running. The page bits become
    // zero, which selects page 0, where the count and address registers are; the earlier page is
    // not restored.
    u8 run = chip_.read8(chip::CR) & (chip::CR_STP | chip::CR_STA);
    chip_.write8(chip::CR, run | chip::CR_RD_ABORT);
    // Count and address go in as low and high bytes before the read command starts the transfer:
    // address 0x4c00 gives RSAR0=00 and RSAR1=4c.
    chip_.write8(chip::RBCR0, u8(count & 0xff));
    chip_.write8(chip::RBCR1, u8(count >> 8));
    chip_.write8(chip::RSAR0, u8(address & 0xff));
    chip_.write8(chip::RSAR1, u8(address >> 8));
    chip_.write8(chip::CR, run | chip::CR_RD_READ);
    for (unsigned i = 0; i < count; ++i) bytes.push_back(chip_.read8(chip::DATA_PORT));
    // Acknowledges the remote DMA completion, so the copy leaves no status bit behind for the
    // module to find.
    chip_.write8(chip::ISR, chip::ISR_RDC);
    chip_.set_board_access(false);
    return bytes;
}

void fake_board::remote_write(unsigned address, const unsigned char* data, unsigned count) {
    // As in remote_read, no bytes means no DMA at all. The sequence below is the same, with the
    // write command and the data flowing toward the card.
    if (count == 0) return;
    chip_.set_board_access(true);
    u8 run = chip_.read8(chip::CR) & (chip::CR_STP | chip::CR_STA);
    chip_.write8(chip::CR, run | chip::CR_RD_ABORT);
    chip_.write8(chip::RBCR0, u8(count & 0xff));
    chip_.write8(chip::RBCR1, u8(count >> 8));
    chip_.write8(chip::RSAR0, u8(address & 0xff));
    chip_.write8(chip::RSAR1, u8(address >> 8));
    chip_.write8(chip::CR, run | chip::CR_RD_WRITE);
    for (unsigned i = 0; i < count; ++i) chip_.write8(chip::DATA_PORT, data[i]);
    chip_.write8(chip::ISR, chip::ISR_RDC);
    chip_.set_board_access(false);
}

// ---------------------------------------------------------------- the board's callbacks

void fake_board::reset_chip(net_device* dev) {
    fake_board& board = of(dev);
    // The callback reaches the model directly, not through port_read, so it has to check the lock
    // itself.
    board.check_lock("reset_chip", board.config_.io_base + chip::RESET_PORT);
    board.resets_.fetch_add(1);
    board.chip_.set_board_access(true);
    // The read itself triggers the reset; its value has no use.
    board.chip_.read8(chip::RESET_PORT);
    board.chip_.set_board_access(false);
}

void fake_board::read_ring_header(net_device* dev, ei_ring_header* header, int page) {
    fake_board& board = of(dev);
    board.check_lock("read_ring_header", board.config_.io_base + chip::DATA_PORT);
    const board_config& config = board.config_;
    // ring_end_page is exclusive. A page outside the ring yields a zeroed header, so the caller
    // never sees uninitialised fields.
    if (page < config.ring_first_page || page >= config.ring_end_page) {
        board.fault("ring header read at page " + hex(unsigned(page)) + ", outside the ring");
        *header = {};
        return;
    }
    std::vector<u8> bytes = board.remote_read(unsigned(page) * chip::PAGE_BYTES, 4);
    header->status = bytes[0];
    header->next = bytes[1];
    // The length is stored low byte first: bytes 0x40 and 0x01 give 0x0140, or 320.
    header->count = u16(bytes[2] | (bytes[3] << 8));
}

void fake_board::read_rx_block(net_device* dev, int count, sk_buff* skb, int ring_offset) {
    fake_board& board = of(dev);
    board.check_lock("read_rx_block", board.config_.io_base + chip::DATA_PORT);
    const board_config& config = board.config_;
    int ring_low = config.ring_first_page * int(chip::PAGE_BYTES);
    int ring_high = config.ring_end_page * int(chip::PAGE_BYTES);
    if (count <= 0 || ring_offset < ring_low || ring_offset >= ring_high || count > ring_high - ring_low) {
        board.fault("receive block of " + std::to_string(count) + " bytes at " + std::to_string(ring_offset) +
                    ", outside the ring");
        return;
    }
    // skb_put must not go beyond the buffer, so the room is checked before anything is copied.
    // count is already known to be positive, which makes the cast harmless.
    if (unsigned(count) > skb_tailroom(skb)) {
        board.fault("receive block of " + std::to_string(count) + " bytes larger than its packet");
        return;
    }
    // A frame that runs past the ring's end continues at its first page.
    unsigned first = unsigned(std::min(count, ring_high - ring_offset));
    // If 300 bytes start 100 bytes before the ring's end, this reads 100 and the next call reads
    // the other 200 from the ring's first page.
    std::vector<u8> bytes = board.remote_read(unsigned(ring_offset), first);
    std::vector<u8> rest = board.remote_read(unsigned(ring_low), unsigned(count) - first);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    std::memcpy(skb_put(skb, unsigned(count)), bytes.data(), bytes.size());
}

void fake_board::write_tx_block(net_device* dev, int count, const unsigned char* data, int start_page) {
    fake_board& board = of(dev);
    board.check_lock("write_tx_block", board.config_.io_base + chip::DATA_PORT);
    const board_config& config = board.config_;
    int buffer1 = config.tx_first_page;
    int buffer2 = config.tx_first_page + EI_TX_BUFFER_PAGES;
    // Ties the constant to the module's buffer size: two buffers of six pages each, starting at
    // pages 0x40 and 0x46 by default.
    static_assert(2 * EI_TX_BUFFER_PAGES == TX_AREA_PAGES);
    if ((start_page != buffer1 && start_page != buffer2) || count <= 0 ||
        count > EI_TX_BUFFER_PAGES * int(chip::PAGE_BYTES)) {
        board.fault("transmit block of " + std::to_string(count) + " bytes at page " + hex(unsigned(start_page)) +
                    ", outside the transmit buffers");
        // Remote DMA knows no buffers: the copy goes ahead as on a real
        // board, so its damage to the other buffer and the ring shows.
        if (count <= 0) return;
    }
    // Also reached after a fault with a positive count, so the bytes land wherever the module
    // pointed them.
    board.remote_write(unsigned(start_page) * chip::PAGE_BYTES, data, unsigned(count));
}
