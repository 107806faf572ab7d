// Reset and leak report of the whole stand-in kernel.
#include "platform/module_services/internal.h"

namespace kernel {

void reset() {
    using namespace detail;
    reset_modules();
    reset_netdev();
    reset_sysfs();
    reset_idr();
    reset_irq();
    reset_packets();
    reset_memory();
    reset_faults();
    reset_log();
    reset_time();
    reset_random();
    reset_this_cpu();
}

std::string leak_report() {
    using namespace detail;
    return module_leaks() + netdev_leaks() + sysfs_leaks() + idr_leaks() + irq_leaks() + packet_leaks() +
           memory_leaks();
}

}  // namespace kernel
