// Prints the stand-in kernel's export list, one name a line (used to check
// that a module imports nothing else).
#include <cstdio>

#include "platform/module_services/kernel.h"

int main() {
    for (const std::string& name : kernel::kernel_export_names()) std::printf("%s\n", name.c_str());
    return 0;
}
