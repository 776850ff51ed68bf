// The main of every test program: starts the kernel once with its built-in
// configuration and installs the recording test console. Once the tests
// are done, every thread the layers started is stopped and joined before
// the program's static objects go.

#include "kernel/KernelCfg.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Death tests re-run the program for each death, so no thread of the
    // parent is duplicated into the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Console = &TestConsole();
    os_startup(nullptr, 0, nullptr);
    const int result = RUN_ALL_TESTS();
    os_shutdown();
    return result;
}
