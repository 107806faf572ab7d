// Fuzzes the module loader with arbitrary bytes as a module object: reading
// the ELF object, laying out and mapping its sections, resolving imports,
// applying relocations, checking the module's tables and parsing the
// parameters. No module code runs. Whatever the bytes, the result must be 0
// or a negative error, with no kernel rule broken and nothing left behind.
#include <cstdio>
#include <cstdlib>

#include "platform/module_services/internal.h"

namespace {

void abort_on_violation(const std::string& message) {
    std::fprintf(stderr, "kernel rule broken: %s\n", message.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static const bool ready = [] {
        kernel::set_violation_handler(abort_on_violation);
        return true;
    }();
    (void)ready;
    int result = kernel::detail::link_module_image(data, size, "numdummies=2 value=0x10");
    if (result > 0) {
        std::fprintf(stderr, "loader returned %d\n", result);
        std::abort();
    }
    std::string leaks = kernel::leak_report();
    if (!leaks.empty()) {
        std::fprintf(stderr, "left behind: %s", leaks.c_str());
        std::abort();
    }
    kernel::clear_log();
    return 0;
}
