#include "tests/support/NetNamespace.h"

#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Set in the child's environment only.
constexpr const char* kInsideVariable = "TYXORA_IN_NETNS";

std::string ThisProgram() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

bool PrepareLoopback() {
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up", "multicast", "on"},
        {"ip", "route", "replace", "224.0.0.0/4", "dev", "lo"},
    };
    for (const auto& step : steps) {
        const ProgramResult result = RunProgram(step);
        if (result.status != 0) {
            std::string command;
            for (const std::string& word : step)
                command += word + " ";
            ADD_FAILURE() << command << "failed (status " << result.status << "); package iproute2 is needed";
            return false;
        }
    }
    return true;
}

}  // namespace

bool RunInNewNetNamespace() {
    const char* inside = std::getenv(kInsideVariable);
    if (inside != nullptr && std::string(inside) == "1")
        return PrepareLoopback();
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const ProgramResult child = RunProgram({"unshare", "--net", "--", "env", std::string(kInsideVariable) + "=1",
                                            ThisProgram(), "--gtest_filter=" + name, "--gtest_color=no"});
    EXPECT_EQ(child.status, 0) << "the test failed in its own network namespace, or no namespace could be made "
                                  "(unshare --net needs root; its reason is on standard error):\n"
                               << child.out;
    return false;
}
