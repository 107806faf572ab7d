// Processors: every thread that enters the kernel is one processor with its
// own id and its own interrupt flag. Rules of atomic context are checked here.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/module_services/internal.h"

namespace kernel::detail {
namespace {

// Gives each thread a processor id on its first this_cpu call and keeps its interrupt flag and
// nesting depths in thread-local state, which the atomic-context checks read. Ids come from this
// shared mask, one bit per processor, and go back to it when the thread ends. Violations are
// formatted and passed to a replaceable handler, which by default prints and aborts.
std::atomic<u64> cpus_in_use{0};

int claim_cpu_id() {
    u64 used = cpus_in_use.load();
    for (;;) {
        // Must precede __builtin_ctzll, which is undefined for 0. A failed exchange reloads used,
        // so both steps run again on the current mask: with used 0b1011 the lowest free bit is 2,
        // and id 2 is claimed.
        if (used == ~u64{0}) fatal_violation("more than %d threads entered the kernel at once", NR_CPUS);
        int id = __builtin_ctzll(~used);
        if (cpus_in_use.compare_exchange_weak(used, used | (u64{1} << id))) return id;
    }
}

// Returns the id when the thread ends, so later threads can run as that processor.
struct cpu_slot {
    cpu_state state;
    ~cpu_slot() {
        // A negative id means the thread never claimed one, so there is no bit to clear.
        if (state.id >= 0) cpus_in_use.fetch_and(~(u64{1} << state.id));
    }
};
thread_local cpu_slot slot;

void default_violation(const std::string& message) {
    std::fprintf(stderr, "kernel: %s\n", message.c_str());
    std::abort();
}
std::atomic<violation_handler> current_handler{default_violation};

std::string format_message(const char* format, va_list args) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

}  // namespace

cpu_state& this_cpu() {
    cpu_state& state = slot.state;
    if (state.id < 0) state.id = claim_cpu_id();
    return state;
}

int cpu_id() { return this_cpu().id; }

void might_sleep(const char* what) {
    cpu_state& cpu = this_cpu();
    if (cpu.irqs_off || cpu.preempt_depth > 0 || cpu.handler_depth > 0)
        report_violation("sleeping call %s in atomic context (cpu %d: interrupts %s, preempt depth %d, handler depth %d)",
                         what, cpu.id, cpu.irqs_off ? "off" : "on", cpu.preempt_depth, cpu.handler_depth);
}

void fatal_violation(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = format_message(format, args);
    va_end(args);
    std::fprintf(stderr, "kernel: fatal: %s\n", message.c_str());
    current_handler.load()(message);
    // Ends the process even when the installed handler returns; claim_cpu_id depends on this,
    // having no id left to give.
    std::abort();
}

void local_irqs_off() { this_cpu().irqs_off = true; }

void reset_this_cpu() {
    cpu_state& cpu = this_cpu();
    cpu.irqs_off = false;
    cpu.preempt_depth = 0;
    cpu.handler_depth = 0;
    // Deferred interrupts are dropped, not delivered. The id is kept, so the thread stays the same
    // processor.
    cpu.deferred_irqs.clear();
}

}  // namespace kernel::detail

namespace kernel {

void set_violation_handler(violation_handler handler) {
    detail::current_handler.store(handler ? handler : detail::default_violation);
}

void report_violation(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = detail::format_message(format, args);
    va_end(args);
    detail::current_handler.load()(message);
}

int current_cpu() { return detail::cpu_id(); }
bool local_irqs_disabled() { return detail::this_cpu().irqs_off; }
bool in_atomic_context() {
    const detail::cpu_state& cpu = detail::this_cpu();
    return cpu.irqs_off || cpu.preempt_depth > 0 || cpu.handler_depth > 0;
}

}  // namespace kernel

using namespace kernel;
using namespace kernel::detail;

extern "C" {

int raw_smp_processor_id(void) { return cpu_id(); }

void arch_local_irq_disable(void) { local_irqs_off(); }
void arch_local_irq_enable(void) { local_irqs_on(); }
unsigned long arch_local_irq_save(void) {
    cpu_state& cpu = this_cpu();
    // Bit 0 records whether interrupts were already off, which lets pairs nest: an inner restore
    // gets 1 and leaves them off, and the outer one gets 0 and turns them on.
    unsigned long flags = cpu.irqs_off ? 1 : 0;
    cpu.irqs_off = true;
    return flags;
}
void arch_local_irq_restore(unsigned long flags) {
    if (flags & 1)
        local_irqs_off();
    else
        local_irqs_on();
}

}  // extern "C"
