/*
 * Runs a test in two processes, with an environment variable telling the two sides apart. The
 * parent finds it unset, starts its own executable under unshare with a filter for the current
 * test, then checks the exit status and the report file. The child finds it set, appends a
 * listener that writes the report, prepares lo and lets the test body go on. The entry point must
 * be called from within a running test, whose name the parent needs.
 */
#include "tests/support/NetNamespace.h"

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Set in the child's environment only: the file the child reports to.
constexpr const char* kReportVariable = "TYXORA_NETNS_REPORT";

std::string ThisProgram() {
    char path[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string FullName(const testing::TestInfo& test) {
    return std::string(test.test_suite_name()) + "." + test.name();
}

// In the child: writes "<suite>.<name> passed" (or "failed") for every test
// that ends there, so that the parent knows which test ran and how.
class Reporter : public testing::EmptyTestEventListener {
public:
    explicit Reporter(std::string path) : path_(std::move(path)) {}
    void OnTestEnd(const testing::TestInfo& test) override {
        // The temporary stream closes at the end of the statement, so the line is in the file
        // before the next test starts.
        std::ofstream(path_, std::ios::app) << FullName(test) << (test.result()->Passed() ? " passed" : " failed")
                                            << "\n";
    }

private:
    std::string path_;
};

void InstallReporter(const char* path) {
    // A second listener would write each result twice and break the parent's exact comparison, so
    // later calls add none.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // googletest owns the listener from here and deletes it.
    testing::UnitTest::GetInstance()->listeners().Append(new Reporter(path));
}

bool PrepareLoopback() {
    // The order matters: the kernel refuses a route through an interface that is down.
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

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool RunInNewNetNamespace() {
    const char* report = std::getenv(kReportVariable);
    if (report != nullptr && *report != 0) {
        InstallReporter(report);
        return PrepareLoopback();
    }
    const std::string name = FullName(*testing::UnitTest::GetInstance()->current_test_info());
    TempDir dir;
    const std::string reportFile = dir.File("report");
    // The child runs exactly this test: no sharding of the parent's run
    // may leave it out.
    const ProgramResult child = RunProgram({"unshare", "--net", "--", "env", "-u", "GTEST_SHARD_INDEX", "-u",
                                            "GTEST_TOTAL_SHARDS", std::string(kReportVariable) + "=" + reportFile,
                                            ThisProgram(), "--gtest_filter=" + name, "--gtest_color=no"});
    EXPECT_EQ(child.status, 0) << "the test failed in its own network namespace, or no namespace could be made "
                                  "(unshare --net needs root; its reason is on standard error):\n"
                               << child.out;
    // The status alone is not enough: a filter that matches no test can also end with 0. The file
    // is then empty and differs from, say, "MulticastTest.Something passed".
    EXPECT_EQ(ReadAll(reportFile), name + " passed\n")
        << "the child did not report that it ran this test, and passed it, alone:\n"
        << child.out;
    return false;
}
