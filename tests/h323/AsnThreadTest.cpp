#include "h323/Asn.h"

#include "tests/h323/AsnFixture.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Tracing keeps its text per call, so two call threads may trace at once.
TEST(AsnThreadTest, TracesFromTwoThreadsAtOnce) {
    auto trace = [](const char* text) {
        Asn value(Fixture_module, Fixture_Kinds);
        value.Add(kIa5, text);
        for (int i = 0; i < 200; ++i)
            value.Print(0);
    };
    std::thread first(trace, "first");
    std::thread second(trace, "second");
    first.join();
    second.join();
    EXPECT_TRUE(TestConsole().Contains("ia5 (\"first\")"));
    EXPECT_TRUE(TestConsole().Contains("ia5 (\"second\")"));
}

}  // namespace
