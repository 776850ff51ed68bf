// A process ends with its sockets open and its threads busy (the socket
// monitor delivering, a synchronous socket's own thread answering, the
// resolver inside a look-up, a speaker's stream playing): every thread is
// stopped and joined before the static objects they use are destroyed, on
// each path by which a process ends. Many times over, since the fault this
// guards against is a matter of timing; under ThreadSanitizer a race on the
// way out makes the process's status non-zero.

#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kRuns = 6;

class ProcessEndTest : public testing::TestWithParam<const char*> {};

TEST_P(ProcessEndTest, EndsCleanlyWithItsThreadsBusy) {
    for (int run = 0; run < kRuns; ++run) {
        const ProgramResult result = RunProgram({PROCESS_END_CHILD, GetParam()});
        ASSERT_EQ(result.status, 0) << "run " << run << " of the process ending by " << GetParam()
                                    << " (its reports are on standard error):\n"
                                    << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, ProcessEndTest, testing::Values("return", "exit", "fork"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
