#include "h323/Asn.h"

#include "tests/h323/AsnFixture.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

// A value may be freed on another thread than the one that built it (a
// message handed to the call's thread): its nodes and contents go to the
// freeing thread's cache and serve that thread's next values, and the
// building thread's cache returns to the shared reserve when it ends.
TEST(AsnThreadTest, ValuesBuiltOnOneThreadAreFreedOnAnother) {
    constexpr int kValues = 300;
    const std::string longText(100, 'p');
    std::vector<Asn*> built;
    std::thread builder([&] {
        for (int i = 0; i < kValues; ++i) {
            Asn* value = Asn::Alloc(Fixture_module, Fixture_Kinds);
            value->Add(kIa5, i % 2 == 0 ? "short" : longText.c_str());
            value->Add(kList).Append("element");
            built.push_back(value);
        }
    });
    builder.join();
    std::vector<Asn*> rebuilt;
    std::thread freer([&] {
        for (Asn* value : built)
            value->Free();
        for (int i = 0; i < kValues; ++i) {
            Asn* value = Asn::Alloc(Fixture_module, Fixture_Kinds);
            value->Add(kIa5, i % 2 == 0 ? longText.c_str() : "other");
            rebuilt.push_back(value);
        }
    });
    freer.join();
    for (int i = 0; i < kValues; ++i) {
        EXPECT_STREQ(rebuilt[static_cast<std::size_t>(i)]->Get(kIa5).Text(), i % 2 == 0 ? longText.c_str() : "other");
        rebuilt[static_cast<std::size_t>(i)]->Free();
    }
}

}  // namespace
