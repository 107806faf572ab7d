// Interrupt lines and I/O ports of the simulated machine.
//
// A raised line runs its handler on the raising thread's processor, in
// interrupt context (interrupts off, sleeping forbidden). A line disabled
// by the driver latches the interrupt and delivers it at the enable that
// unmasks it; a processor with interrupts off keeps it until they go on.
// One handler of a line runs at a time; a raise during a run repeats it.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/module_services/internal.h"

namespace kernel::detail {
namespace {

// The atomic members are used without lines_mutex. They form a small protocol between raising,
// disabling and enabling, in which the order of the stores and checks matters.
struct irq_line {
    irq_handler_t handler = nullptr;
    void* dev_id = nullptr;
    std::string name;
    // Counts nested disables; the line is unmasked only at 0.
    std::atomic<int> depth{0};
    std::atomic<bool> latched{false};
    // The processor that runs the handler, or -1 when idle. It doubles as the line's lock, taken
    // by compare-and-exchange in run_pending.
    std::atomic<int> running_cpu{-1};
    std::atomic<bool> pending{false};      // raised, handler not yet called
    std::atomic<u64> handled{0};
    std::atomic<u64> unhandled{0};
};

std::mutex lines_mutex;
std::map<unsigned int, std::unique_ptr<irq_line>> lines;

// The returned pointer is used after the mutex is released. That works because lines are removed
// only by reset_irq, which therefore must not run while interrupts are in use.
irq_line* line_of(unsigned int irq, bool create) {
    std::lock_guard guard(lines_mutex);
    auto found = lines.find(irq);
    if (found != lines.end()) return found->second.get();
    if (!create) return nullptr;
    return (lines[irq] = std::make_unique<irq_line>()).get();
}

void call_handler(unsigned int irq, irq_line* line) {
    cpu_state& cpu = this_cpu();
    if (!line->handler) {
        line->unhandled.fetch_add(1);
        return;
    }
    // The handler runs with interrupts marked off, so an interrupt raised inside it on this
    // processor is queued by deliver instead of nesting. The saved values restore the state and
    // show whether the handler left it unbalanced.
    bool was_off = cpu.irqs_off;
    int preempt_before = cpu.preempt_depth;
    cpu.irqs_off = true;
    ++cpu.handler_depth;
    irqreturn_t result = line->handler(static_cast<int>(irq), line->dev_id);
    --cpu.handler_depth;
    if (!cpu.irqs_off) report_violation("handler of interrupt %u returned with interrupts on", irq);
    if (cpu.preempt_depth != preempt_before)
        report_violation("handler of interrupt %u returned with a spinlock held or released too often", irq);
    cpu.irqs_off = was_off;
    (result == IRQ_HANDLED ? line->handled : line->unhandled).fetch_add(1);
}


// Runs the handler for every pending interrupt unless another processor is
// running it already (that one then sees the pending flag and goes round
// again), so one raise is never lost and handlers of a line never overlap.
void run_pending(unsigned int irq, irq_line* line) {
    cpu_state& cpu = this_cpu();
    // Checks again after running_cpu is released: a raise that arrived just before the release
    // found the line busy and returned, leaving its pending flag for this loop.
    while (line->pending.load()) {
        int idle = -1;
        if (!line->running_cpu.compare_exchange_strong(idle, cpu.id)) return;
        while (line->pending.exchange(false)) {
            // The line may have been disabled since the flag was set, so the mask is checked
            // before each run and the interrupt is moved to the latch.
            if (line->depth.load() > 0) {
                line->latched.store(true);
                break;
            }
            call_handler(irq, line);
        }
        line->running_cpu.store(-1);
        // An enable that ran before the latch was set found nothing to deliver, so the latch is
        // taken back here. The exchange lets only one side win it, which prevents a second
        // delivery.
        if (line->latched.load() && line->depth.load() == 0 && line->latched.exchange(false)) line->pending.store(true);
    }
}

// Delivers now, or keeps it for this processor until its interrupts go on.
void deliver(unsigned int irq, irq_line* line) {
    cpu_state& cpu = this_cpu();
    if (cpu.irqs_off) {
        // A line is queued once however often it is raised: three raises with interrupts off give
        // one handler run.
        for (unsigned int deferred : cpu.deferred_irqs)
            if (deferred == irq) return;
        cpu.deferred_irqs.push_back(irq);
        return;
    }
    line->pending.store(true);
    run_pending(irq, line);
}

// Latches an interrupt of a masked line; if the line was unmasked meanwhile,
// the latch is taken back here and the interrupt delivered.
void latch(unsigned int irq, irq_line* line) {
    // The latch is set before depth is read, while enable_irq lowers depth before it reads the
    // latch. Whatever the interleaving, at least one of them sees the interrupt, and the exchange
    // gives it to just one.
    line->latched.store(true);
    if (line->depth.load() == 0 && line->latched.exchange(false)) deliver(irq, line);
}

struct port_range {
    unsigned long base;
    unsigned long count;
    port_handler handler;
};
std::shared_mutex ports_mutex;
std::vector<port_range> ports;

// The caller must hold ports_mutex for as long as it uses the result, which points into the
// vector. Subtracting the base avoids overflow at the top of the range: with base 0x300 and count
// 8, port 0x307 gives 7 and matches, 0x308 gives 8 and does not.
const port_handler* handler_for(unsigned long port) {
    for (const port_range& range : ports)
        if (port >= range.base && port - range.base < range.count) return &range.handler;
    return nullptr;
}

u32 port_read(unsigned long port, int width) {
    // The shared lock is held during the callback, so accesses can run in parallel, but a callback
    // must not claim or release ports: that needs the same mutex exclusively.
    std::shared_lock guard(ports_mutex);
    const port_handler* handler = handler_for(port);
    if (!handler || !handler->read) {
        report_violation("read of unclaimed I/O port %#lx", port);
        return width == 1 ? 0xff : 0xffff;
    }
    return handler->read(port, width);
}

void port_write(unsigned long port, u32 value, int width) {
    std::shared_lock guard(ports_mutex);
    const port_handler* handler = handler_for(port);
    if (!handler || !handler->write) {
        report_violation("write of %#x to unclaimed I/O port %#lx", value, port);
        return;
    }
    handler->write(port, value, width);
}

}  // namespace

void local_irqs_on() {
    cpu_state& cpu = this_cpu();
    cpu.irqs_off = false;
    while (!cpu.deferred_irqs.empty() && !cpu.irqs_off) {
        unsigned int irq = cpu.deferred_irqs.front();
        // The entry is removed before its handler runs, because the handler may add to the queue.
        cpu.deferred_irqs.erase(cpu.deferred_irqs.begin());
        irq_line* line = line_of(irq, false);
        if (!line) continue;
        // The line may have been disabled while the interrupt waited here; it then goes to the
        // latch for enable_irq to deliver.
        if (line->depth.load() > 0) {
            latch(irq, line);
        } else {
            line->pending.store(true);
            run_pending(irq, line);
        }
    }
}

void reset_irq() {
    {
        std::lock_guard guard(lines_mutex);
        lines.clear();
    }
    std::unique_lock guard(ports_mutex);
    ports.clear();
}

std::string irq_leaks() {
    std::string report;
    {
        std::lock_guard guard(lines_mutex);
        for (auto& [irq, line] : lines)
            if (line->handler) report += "interrupt " + std::to_string(irq) + " (" + line->name + ") still has a handler\n";
    }
    std::shared_lock guard(ports_mutex);
    for (const port_range& range : ports) report += "I/O ports at " + std::to_string(range.base) + " still claimed\n";
    return report;
}

void check_irq_references(const std::string& module_name, const void* begin, const void* end) {
    std::lock_guard guard(lines_mutex);
    for (auto& [irq, line] : lines)
        if (line->handler && points_into(reinterpret_cast<const void*>(line->handler), begin, end))
            report_violation("module %s was removed but interrupt %u still runs its handler", module_name.c_str(), irq);
}

u8 module_inb(unsigned long port) { return static_cast<u8>(port_read(port, 1)); }
void module_outb(u8 value, unsigned long port) { port_write(port, value, 1); }
u16 module_inw(unsigned long port) { return static_cast<u16>(port_read(port, 2)); }
void module_outw(u16 value, unsigned long port) { port_write(port, value, 2); }

}  // namespace kernel::detail

namespace kernel {

using namespace detail;

int request_irq(unsigned int irq, irq_handler_t handler, void* dev_id, const std::string& name) {
    // line_of takes lines_mutex itself and the mutex is not recursive, so this call must come
    // before the guard. The disable depth is left alone: a line disabled before the request stays
    // disabled.
    irq_line* line = line_of(irq, true);
    std::lock_guard guard(lines_mutex);
    if (line->handler) return -EBUSY;
    line->dev_id = dev_id;
    line->name = name;
    line->handler = handler;
    return 0;
}

// Waits for a handler running on another processor before clearing it. A run on the calling
// processor is not waited for, as it could not end while this call waits.
void free_irq(unsigned int irq, void* dev_id) {
    irq_line* line = line_of(irq, false);
    if (!line || !line->handler || line->dev_id != dev_id) {
        report_violation("free_irq of interrupt %u, which has no handler for that device", irq);
        return;
    }
    while (line->running_cpu.load() >= 0 && line->running_cpu.load() != cpu_id()) std::this_thread::yield();
    std::lock_guard guard(lines_mutex);
    line->handler = nullptr;
    line->dev_id = nullptr;
}

void raise_irq(unsigned int irq) {
    irq_line* line = line_of(irq, true);
    if (line->depth.load() > 0)
        latch(irq, line);
    else
        deliver(irq, line);
}

int irq_disable_depth(unsigned int irq) {
    irq_line* line = line_of(irq, false);
    return line ? line->depth.load() : 0;
}

u64 irq_handled_count(unsigned int irq) {
    irq_line* line = line_of(irq, false);
    return line ? line->handled.load() : 0;
}

u64 irq_unhandled_count(unsigned int irq) {
    irq_line* line = line_of(irq, false);
    return line ? line->unhandled.load() : 0;
}

int claim_ports(unsigned long base, unsigned long count, port_handler handler) {
    std::unique_lock guard(ports_mutex);
    // Treats claims as half-open ranges. With 0x300 to 0x307 taken, a claim of 8 ports at 0x308
    // succeeds, and one at 0x304 gets -EBUSY.
    for (const port_range& range : ports)
        if (base < range.base + range.count && range.base < base + count) return -EBUSY;
    ports.push_back({base, count, std::move(handler)});
    return 0;
}

// The base must be the one given to claim_ports; an address inside a range does not match.
void release_ports(unsigned long base) {
    std::unique_lock guard(ports_mutex);
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        if (it->base == base) {
            ports.erase(it);
            return;
        }
    }
    report_violation("release_ports of %#lx, which is not claimed", base);
}

}  // namespace kernel

using namespace kernel;
using namespace kernel::detail;

extern "C" {

// Does not wait, so a handler may call it for its own line; a run on another processor may still
// be going on at return.
void disable_irq_nosync(unsigned int irq) { line_of(irq, true)->depth.fetch_add(1); }

void disable_irq(unsigned int irq) {
    irq_line* line = line_of(irq, true);
    // Masks first and waits second, so that no new run keeps the wait going.
    line->depth.fetch_add(1);
    int me = cpu_id();
    if (line->running_cpu.load() == me)
        fatal_violation("disable_irq(%u) inside its own handler waits for itself (deadlock)", irq);
    while (line->running_cpu.load() >= 0) std::this_thread::yield();
}

void enable_irq(unsigned int irq) {
    irq_line* line = line_of(irq, true);
    int depth = line->depth.load();
    // A failed exchange reloads depth and repeats the check, so concurrent enables cannot take it
    // below 0.
    do {
        if (depth <= 0) {
            report_violation("unbalanced enable_irq(%u)", irq);
            return;
        }
    } while (!line->depth.compare_exchange_weak(depth, depth - 1));
    // Only the step from 1 to 0 delivers. After two disables, the first enable leaves the latch
    // set and the second runs the handler once.
    if (depth == 1 && line->latched.exchange(false)) deliver(irq, line);
}

}  // extern "C"
