/*
 * Checks the text PCConsole writes to standard output and to its log file: the time stamp, line
 * endings, the length limit, warnings and the fatal stop. The global logging switch decides
 * whether Print reaches standard output, so tests that capture output there turn it on first.
 */
#include "app/call/PCConsole.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

class PCConsoleTest : public testing::Test {
protected:
    // logging outlives the test, and left on it would break the test that expects nothing on
    // standard output.
    void TearDown() override { logging = false; }
};

// True when text starts with the time stamp "HH:MM:SS.mmm ".
bool Stamped(const std::string& text) {
    // A pattern: each '0' stands for any digit and the other characters must match exactly. Ranges
    // are not checked, so "99:99:99.999 " passes too.
    const std::string shape = "00:00:00.000 ";
    if (text.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '0' ? !digit : text[i] != shape[i])
            return false;
    }
    return true;
}

// The lines of text, each without its time stamp; empty when one lacks it.
std::vector<std::string> Unstamped(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Steps past the newline so that the line keeps it; a last line without one runs to the
        // end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        if (!Stamped(line))
            return {};
        // 13 is the length of the stamp with its trailing space.
        lines.push_back(line.substr(13));
        start = end;
    }
    return lines;
}

std::string Printed(PCConsole& console, const std::string& text) {
    testing::internal::CaptureStdout();
    console.Print("%s", text.c_str());
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST_F(PCConsoleTest, LinesCarryTheTimeAndEndInOneNewline) {
    PCConsole console(nullptr);
    logging = true;
    EXPECT_EQ(Unstamped(Printed(console, "hello")), std::vector<std::string>{"hello\n"});
    EXPECT_EQ(Unstamped(Printed(console, "done\n")), std::vector<std::string>{"done\n"}) << "no second newline";
}

TEST_F(PCConsoleTest, LongLinesAreCutBeforeTheirNewline) {
    PCConsole console(nullptr);
    logging = true;
    std::string line = Printed(console, std::string(3000, 'x'));
    // The captured size includes the stamp, so kMaxLine covers stamp and text together, and the
    // newline comes on top.
    ASSERT_EQ(line.size(), static_cast<size_t>(PCConsole::kMaxLine) + 1);
    EXPECT_EQ(line.back(), '\n');
}

TEST_F(PCConsoleTest, WithoutLoggingOnlyTheFileIsWritten) {
    std::string path = testing::TempDir() + "pcconsole.log";
    {
        // The console is destroyed at the end of this block, before the file is read back.
        PCConsole console(path.c_str());
        EXPECT_EQ(Printed(console, "to the file"), "");
        console.Warning("careful");
    }
    std::ifstream file(path);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // One Warning gives three stamped lines: heading, text and a blank one. Splitting at '\n'
    // leaves the '\r' in place.
    EXPECT_EQ(Unstamped(all), (std::vector<std::string>{"to the file\n", "WARNING:\r\n", "careful\n", "\r\n"}))
        << all;
    std::remove(path.c_str());
}

TEST_F(PCConsoleTest, FatalStopsTheProgramWithItsText) {
    // The statement runs in a child process, whose error output must contain the text.
    EXPECT_DEATH(
        {
            PCConsole console(nullptr);
            console.Fatal("stopped: %d", 42);
        },
        "stopped: 42");
}
