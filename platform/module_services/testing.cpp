// GoogleTest fixture of the stand-in kernel.
#include "platform/module_services/testing.h"

#include <mutex>
#include <thread>
#include <vector>

#ifndef KERNEL_MODULE_DIR
#error "KERNEL_MODULE_DIR must name the directory of the built modules"
#endif

namespace kernel::testing {
namespace {

// Records broken kernel rules and wraps module loading for the tests. SetUp resets the kernel and
// clears the record before it installs the handler; TearDown unloads modules and checks for leaks
// while the handler is still in place, so rules broken during unloading also count. The mutex
// guards the list and the flag because violations may come from several threads.
std::mutex violations_mutex;
std::vector<std::string> seen_violations;
bool violations_expected = false;

void record_violation(const std::string& message) {
    bool expected;
    {
        std::lock_guard guard(violations_mutex);
        seen_violations.push_back(message);
        expected = violations_expected;
    }
    // The flag was copied under the lock, so GoogleTest is called without holding it.
    if (!expected) ADD_FAILURE() << "kernel rule broken: " << message;
}

}  // namespace

std::string module_path(const std::string& name) { return std::string(KERNEL_MODULE_DIR) + "/" + name + ".ko"; }

void run_on_cpus(int count, const std::function<void(int index)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
    // Returning only after every join keeps whatever body captured by reference valid while the
    // threads run.
    for (std::thread& thread : threads) thread.join();
}

void KernelTest::SetUp() {
    reset();
    {
        std::lock_guard guard(violations_mutex);
        seen_violations.clear();
        violations_expected = false;
    }
    set_violation_handler(record_violation);
    set_module_directory(KERNEL_MODULE_DIR);
}

void KernelTest::TearDown() {
    EXPECT_FALSE(in_atomic_context()) << "the test's processor ended with interrupts off or a lock held";
    std::vector<std::string> names = loaded_modules();
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        EXPECT_EQ(unload_module(*it), 0) << "unloading " << *it << "\n" << log_dump();
    // Asked only after unloading, since modules release their resources on the way out.
    std::string leaks = leak_report();
    EXPECT_EQ(leaks, "") << "left behind by the test";
    set_violation_handler(nullptr);
    reset();
}

int KernelTest::try_load(const std::string& name, const std::string& parameters) {
    return load_module(module_path(name), parameters);
}

module* KernelTest::load(const std::string& name, const std::string& parameters) {
    module* loaded = nullptr;
    int result = load_module(module_path(name), parameters, &loaded);
    EXPECT_EQ(result, 0) << "loading " << name << " " << parameters << "\n" << log_dump();
    // EXPECT_EQ does not end the test, so callers go on and must cope with the null.
    return result == 0 ? loaded : nullptr;
}

std::string KernelTest::log_dump() {
    std::string text;
    for (const log_entry& entry : log_entries())
        text += "<" + std::to_string(entry.level) + ">" + entry.prefix + entry.text;
    return text;
}

std::vector<std::string> KernelTest::violations() {
    std::lock_guard guard(violations_mutex);
    return seen_violations;
}

void KernelTest::expect_violations(bool expected) {
    std::lock_guard guard(violations_mutex);
    violations_expected = expected;
}

}  // namespace kernel::testing
