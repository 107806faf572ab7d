// The real-mode PC of the setup's host tests (see pc_bios.h).
#include "platform/pc_bios/pc_bios.h"

#include <cstring>
#include <optional>
#include <stdexcept>

#include "boot/setup/far_memory.h"
#include "boot/setup/mode_switch.h"
#include "platform/fake_cpu/fake_cpu.h"

// The setup's zero-initialised data (SETUP_DATA) in host builds.
extern "C" {
// Plays the BIOS, the I/O ports and the segmented memory for setup code running as a host program.
// bios_call logs each interrupt and picks a service by vector and AH, port accesses arrive through
// hooks on the fake processor, and far accesses resolve through machine::bytes. An offset in the
// setup's segment leads to linked zero-initialised data, to an object registered by setup_offset,
// or to the machine's plain bytes. All of this is global state, so reset() has to run before each
// use.
extern char __start_setup_segment_data[] __attribute__((weak));
extern char __stop_setup_segment_data[] __attribute__((weak));
}

namespace pc_bios {

namespace {

machine the_machine;

// Where the zero-initialised data starts in the modelled segment, and where
// objects outside the segment (the setup's initialised tables) are given
// offsets, 0x100 bytes apart.
constexpr u32 DATA_BASE = 0x4800;
constexpr u32 FOREIGN_BASE = 0x3000;
constexpr u32 FOREIGN_SLOT = 0x100;
// 16 slots of 0x100 bytes from 0x3000 end at 0x4000, below DATA_BASE, so the two ranges cannot
// overlap.
constexpr u32 FOREIGN_SLOTS = 16;
constexpr u32 SEGMENT_SIZE = 0x10000;

// The position in this list is the slot number. Entries are only appended until the next reset, so
// offsets already given out stay valid.
std::vector<const u8*> foreign_objects;

const u8* data_start() { return reinterpret_cast<const u8*>(__start_setup_segment_data); }
// The symbols are weak: in a program without that section both are null and the size is 0.
u32 data_size() { return u32(__stop_setup_segment_data - __start_setup_segment_data); }

// Cleared the way the setup's entry clears its data; ASan's guard bytes
// between the objects are part of the range, so this loop is not checked.
__attribute__((no_sanitize("address"))) void clear_setup_data() {
    // volatile keeps the loop from becoming a memset call, which AddressSanitizer would check in
    // spite of the attribute.
    volatile u8* p = reinterpret_cast<volatile u8*>(__start_setup_segment_data);
    for (u32 i = 0; i < data_size(); ++i)
        p[i] = 0;
}

constexpr u16 COM1 = 0x3f8;
constexpr u16 COM2 = 0x2f8;

struct uart_state {
    u8 line_control = 0x03;
    u16 divisor = 12;  // 9600 baud, as the BIOS left it
    u8 interrupt_enable = 0;
};
std::map<u16, uart_state> uarts;

// Each port owns eight addresses, 0x3f8 to 0x3ff for COM1. base is left alone when the result is
// false.
bool uart_port(u16 port, u16* base) {
    for (u16 b : {COM1, COM2}) {
        if (port >= b && port < b + 8) {
            *base = b;
            return true;
        }
    }
    return false;
}

std::optional<u32> read_port(u16 port, u8 width) {
    machine& m = the_machine;
    if (width != 1)
        return std::nullopt;
    u16 base;
    if (uart_port(port, &base)) {
        uart_state& u = uarts[base];
        // Bit 7 of the line control turns registers 0 and 1 into the two divisor bytes; the
        // initial 12 then reads as 12 and 0.
        const bool dlab = (u.line_control & 0x80) != 0;
        switch (port - base) {
        case 0: return dlab ? u32(u.divisor & 0xff) : 0u;
        case 1: return dlab ? u32(u.divisor >> 8) : u32(u.interrupt_enable);
        case 3: return u.line_control;
        case 5: return 0x60u;  // transmitter empty and idle
        default: return 0u;
        }
    }
    switch (port) {
    case 0x64:
        // A missing controller reads as all ones, like a bus nobody drives.
        if (!m.kbc.present)
            return 0xffu;
        return u32((m.kbc.pending_output != 0 ? 0x01 : 0) | (m.kbc.input_stuck ? 0x02 : 0));
    case 0x60:
        if (!m.kbc.present)
            return 0xffu;
        m.kbc.data_reads++;
        // Each read takes one waiting byte, so a loop that drains the controller ends once the
        // count reaches zero.
        if (m.kbc.pending_output != 0)
            m.kbc.pending_output--;
        return 0u;
    case 0x92:
        return m.fast_gate_present ? u32(m.fast_gate) : 0xffu;
    default:
        return std::nullopt;
    }
}

void write_port(u16 port, u8 width, u32 value) {
    machine& m = the_machine;
    if (width != 1)
        return;
    u16 base;
    if (uart_port(port, &base)) {
        uart_state& u = uarts[base];
        const bool dlab = (u.line_control & 0x80) != 0;
        switch (port - base) {
        case 0:
            // Only the low byte changes here and only the high byte in case 1: writing 1 there
            // turns 0x000c into 0x010c.
            if (dlab)
                u.divisor = u16((u.divisor & 0xff00) | value);
            else
                m.serial_output[base].push_back(char(value));
            break;
        case 1:
            if (dlab)
                u.divisor = u16((u.divisor & 0x00ff) | (value << 8));
            else
                u.interrupt_enable = u8(value);
            break;
        case 3: u.line_control = u8(value); break;
        default: break;
        }
        return;
    }
    switch (port) {
    case 0x64:
        // 0xd1 announces that the next byte on port 0x60 is for the output port; any other command
        // cancels that.
        if (m.kbc.present && !m.kbc.input_stuck)
            m.kbc.awaiting_output_port = value == 0xd1;
        break;
    case 0x60:
        if (m.kbc.present && !m.kbc.input_stuck && m.kbc.awaiting_output_port) {
            m.kbc.awaiting_output_port = false;
            // Counted even when the write does not move the gate, so a test can tell an attempt
            // from its effect.
            m.kbc.output_port_writes++;
            if (m.kbc.drives_a20)
                m.a20 = (value & 0x02) != 0;
        }
        break;
    case 0x92:
        if (m.fast_gate_present) {
            m.fast_gate = u8(value);
            m.a20 = (value & 0x02) != 0;
        }
        break;
    default: break;
    }
}

void teletype(bios_registers& regs) {
    the_machine.teletype.push_back(char(regs.al));
}

// When the service does not work, the registers stay as they came, carry included, so a caller
// sees failure only if it set the carry first. The request is counted either way.
void bios_a20(bios_registers& regs) {
    machine& m = the_machine;
    if (regs.al != 0x01)
        return;
    m.bios_a20_requests++;
    if (m.bios_a20_works) {
        m.a20 = true;
        regs.eflags &= ~EFLAGS_CARRY;
        regs.ah = 0;
    }
}

u8* segment_byte(u32 offset) {
    return static_cast<u8*>(setup_pointer(offset));
}

}  // namespace

machine& pc() { return the_machine; }

u32 machine::calls_to(u8 vector, u8 ah) const {
    u32 n = 0;
    for (const auto& c : calls)
        n += c.vector == vector && c.in.ah == ah;
    return n;
}

u32 machine::linear(u16 seg, u32 offset) const {
    const u32 address = u32(seg) * 16 + offset;
    // With the gate off, bit 20 is lost: FFFF:0010 is 0x100000 and wraps to 0.
    return a20 ? address : address & 0xfffff;
}

u8* machine::bytes(u16 seg, u32 offset, u32 len) {
    const u32 address = linear(seg, offset);
    const u32 base = u32(segment) * 16;
    // Addresses inside the setup's segment go to segment_byte, because its variables are real host
    // objects and not part of low_memory.
    if (address >= base && address - base < SEGMENT_SIZE) {
        if (address - base + len > SEGMENT_SIZE)
            throw std::out_of_range("access runs past the setup's segment");
        return segment_byte(address - base);
    }
    if (address + len > low_memory.size())
        throw std::out_of_range("access beyond FFFF:FFFF");
    return &low_memory[address];
}

void reset() {
    the_machine = machine{};
    foreign_objects.clear();
    uarts = {{COM1, uart_state{}}, {COM2, uart_state{}}};
    clear_setup_data();
    // Registered after the machine was replaced, which discarded all earlier services.
    the_machine.serve(0x10, 0x0e, teletype);
    the_machine.serve(0x15, 0x24, bios_a20);

    fake_cpu::reset();
    fake_cpu::processor& cpu = fake_cpu::cpu();
    // Set after fake_cpu::reset(), so that the reset cannot drop them.
    cpu.on_port_read = read_port;
    cpu.on_port_write = write_port;
    cpu.quiet_ports.insert(0x80);
    cpu.interrupt_flag = true;
}

void load_setup_area(const std::vector<u8>& image_start) {
    // Cut at DATA_BASE, because offsets from there on lead to the linked data and would never show
    // these bytes.
    const size_t n = image_start.size() < DATA_BASE ? image_start.size() : DATA_BASE;
    std::memcpy(the_machine.segment_bytes.data(), image_start.data(), n);
}

void put_cmdline(u32 linear_address, const std::string& text) {
    // Splits the address into a segment and an offset below 16: 0x90005 becomes 9000:0005. The
    // length includes the terminating zero.
    std::memcpy(the_machine.bytes(u16(linear_address >> 4), linear_address & 0xf, u32(text.size() + 1)),
                text.c_str(), text.size() + 1);
}

}  // namespace pc_bios

using pc_bios::pc;

// ---- boot/setup/bios.h ----

void bios_call(u8 vector, const bios_registers& in, bios_registers* out) {
    pc_bios::machine& m = pc();
    // Logged before the lookup, so calls without a service are recorded too.
    m.calls.push_back({vector, in});
    // Services change a copy, so in and out may be the same object, and an unserved call returns
    // its input.
    bios_registers regs = in;
    if (auto it = m.services.find({vector, in.ah}); it != m.services.end())
        it->second(regs);
    if (out != nullptr)
        *out = regs;
}

// ---- boot/setup/far_memory.h ----

u8 far_read8(u16 segment, u16 offset) { return *pc().bytes(segment, offset, 1); }

u16 far_read16(u16 segment, u16 offset) {
    u16 v;
    // memcpy, because a far address need not be aligned for the type.
    std::memcpy(&v, pc().bytes(segment, offset, 2), 2);
    return v;
}

u32 far_read32(u16 segment, u16 offset) {
    u32 v;
    std::memcpy(&v, pc().bytes(segment, offset, 4), 4);
    return v;
}

void far_write8(u16 segment, u16 offset, u8 value) { *pc().bytes(segment, offset, 1) = value; }
void far_write16(u16 segment, u16 offset, u16 value) { std::memcpy(pc().bytes(segment, offset, 2), &value, 2); }
void far_write32(u16 segment, u16 offset, u32 value) { std::memcpy(pc().bytes(segment, offset, 4), &value, 4); }

u16 setup_segment() { return pc().segment; }

// Turns a host pointer into a 16-bit offset that setup_pointer can turn back. An unknown pointer
// gets a slot of its own.
u16 setup_offset(const void* object) {
    using namespace pc_bios;
    const u8* p = static_cast<const u8*>(object);
    if (p >= data_start() && p < data_start() + data_size())
        return u16(DATA_BASE + (p - data_start()));
    const u8* segment_start = pc().segment_bytes.data();
    if (p >= segment_start && p < segment_start + SEGMENT_SIZE)
        return u16(p - segment_start);
    for (u32 i = 0; i < foreign_objects.size(); ++i) {
        // Pointers into the 0x100 bytes after a registered start share its slot: 4 bytes past the
        // first object gives 0x3004. An object's start should therefore be passed before its inner
        // parts.
        if (p >= foreign_objects[i] && p < foreign_objects[i] + FOREIGN_SLOT)
            return u16(FOREIGN_BASE + i * FOREIGN_SLOT + (p - foreign_objects[i]));
    }
    if (foreign_objects.size() == FOREIGN_SLOTS)
        throw std::logic_error("too many objects outside the setup's data");
    foreign_objects.push_back(p);
    return u16(FOREIGN_BASE + (foreign_objects.size() - 1) * FOREIGN_SLOT);
}

void* setup_pointer(u32 offset) {
    using namespace pc_bios;
    if (offset >= DATA_BASE && offset < DATA_BASE + data_size())
        return const_cast<u8*>(data_start()) + (offset - DATA_BASE);
    // Only slots in use count; offsets of unused ones fall through to the plain segment bytes.
    if (offset >= FOREIGN_BASE && offset < FOREIGN_BASE + foreign_objects.size() * FOREIGN_SLOT) {
        const u32 i = (offset - FOREIGN_BASE) / FOREIGN_SLOT;
        return const_cast<u8*>(foreign_objects[i]) + (offset - FOREIGN_BASE) % FOREIGN_SLOT;
    }
    if (offset > SEGMENT_SIZE)
        throw std::out_of_range("offset outside the setup's segment");
    return pc().segment_bytes.data() + offset;
}

// Rounds the end of the data up to 16 bytes: a size of 0x123 gives 0x4923 and so 0x4930.
u32 setup_heap_start() { return (pc_bios::DATA_BASE + pc_bios::data_size() + 15) & ~15u; }
u32 setup_stack_pointer() { return pc().stack_pointer; }
u16 current_fs() { return 0; }
u16 current_gs() { return 0; }

// ---- boot/setup/mode_switch.h ----

void call_real_mode_hook(u32 hook) { pc().hook_calls.push_back(hook); }

// Only notes the values, so a test can check what would have been loaded and how often.
void load_idt_register(const table_register* idt) {
    pc().idt_limit = idt->limit;
    pc().idt_base = idt->base;
    pc().idt_loads++;
}

void load_gdt_register(const table_register* gdt) {
    pc().gdt_limit = gdt->limit;
    pc().gdt_base = gdt->base;
    pc().gdt_loads++;
}

// The real jump does not come back, so an exception leaves the setup code and carries both
// arguments to the test.
void pm_far_jump(u32 entry, u32 record) { throw pc_bios::protected_mode_entered{entry, record}; }
