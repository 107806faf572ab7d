// GoogleTest support for module tests: a fixture that gives every test a
// fresh kernel, turns the kernel's rule checks into test failures, loads
// the built module objects and checks at the end that nothing was leaked.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/module_services/kernel.h"

namespace kernel::testing {

// Path of a built module object: <build>/modules/NAME.ko.
std::string module_path(const std::string& name);

// Runs body(index) on count threads at once; each thread is its own processor.
void run_on_cpus(int count, const std::function<void(int index)>& body);

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Unloads what the test left loaded (last first), then expects an empty
    // leak report; the kernel is reset either way.
    void TearDown() override;

    // Loads <build>/modules/NAME.ko; a failure is a test failure and gives NULL.
    module* load(const std::string& name, const std::string& parameters = "");
    // Same, returning the loader's result.
    int try_load(const std::string& name, const std::string& parameters = "");
    int unload(const std::string& name) { return unload_module(name); }

    // An exported function of a loaded module (test failure when missing).
    template <typename F>
    F* symbol(const std::string& name) {
        F* function = find_function<F>(name);
        EXPECT_NE(function, nullptr) << "no exported symbol " << name;
        return function;
    }

    // Whether some log line at this level (any when < 0) contains fragment.
    bool logged(std::string_view fragment, int level = -1) { return !find_log(fragment, level).empty(); }
    // The log, one "<level>prefix text" line per entry, for failure messages.
    std::string log_dump();

    // Violations reported by the kernel so far (each is also a test failure
    // unless expect_violations was set).
    std::vector<std::string> violations();
    void expect_violations(bool expected);
};

}  // namespace kernel::testing
