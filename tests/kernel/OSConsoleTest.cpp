/*
 * Checks console output, line input and fatal errors against consoles that record what is written
 * and, where input is needed, answer from a prepared string. Line editing is driven by a table: a
 * row gives the keys, the buffer length, the result, the line and the exact echo, and one
 * parameterised test runs them all. Fatal paths are death tests, because they end the process.
 */
#include "kernel/OSConsole.h"

#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Answers Getc from a script; -1 once the script is used up.
class ScriptedConsole : public RecordingConsole {
public:
    explicit ScriptedConsole(std::string input) : input_(std::move(input)) {}
    int Getc() override {
        // The cast keeps bytes above 0x7F positive: 0xC1 arrives as 193 and cannot be mistaken for
        // the -1 that marks the end.
        return next_ < input_.size() ? static_cast<unsigned char>(input_[next_++]) : -1;
    }

private:
    std::string input_;
    size_t next_ = 0;
};

}  // namespace

TEST(OSConsoleTest, WarningAndNotifyAreThreeWrites) {
    RecordingConsole console;
    console.Warning("x %d", 1);
    console.Notify("%s", "y");
    EXPECT_EQ(console.Writes(),
              (std::vector<std::string>{"WARNING:\r\n", "x 1", "\r\n", "NOTIFICATION:\r\n", "y", "\r\n"}));
}

TEST(OSConsoleTest, BaseConsoleWritesNothingAndReadsNothing) {
    OSConsole console;
    console.Print("%s", "dropped");
    EXPECT_EQ(console.Getc(), -1);
    char buf[4];
    EXPECT_EQ(console.Gets(buf, sizeof buf, nullptr), -1);
}

TEST(OSConsoleTest, FatalWritesItsTextAndAborts) {
    EXPECT_DEATH(
        {
            RecordingConsole console;
            console.Fatal("broken %s", "invariant");
        },
        "broken invariant");
    // With no console installed the text must still reach standard error, which is where a death
    // test looks for it.
    EXPECT_DEATH(
        {
            ScopedConsole none(nullptr);
            os_fatal("before any console %d", 7);
        },
        "before any console 7");
}

struct GetsCase {
    const char* name;
    std::string input;
    int len;
    int result;
    std::string line;    // what the buffer holds (up to len characters when no line ended)
    std::string echoed;  // everything printed
};

void PrintTo(const GetsCase& c, std::ostream* os) { *os << c.name; }

class GetsTest : public testing::TestWithParam<GetsCase> {};

TEST_P(GetsTest, EditsTheLine) {
    const GetsCase& c = GetParam();
    ScriptedConsole console(c.input);
    static char first[] = "first", second[] = "sec\tond";
    char* history[] = {first, second, nullptr};
    // Filled with '#' rather than zeros, so a line that Gets fails to terminate cannot pass by
    // luck.
    std::vector<char> buf(static_cast<size_t>(c.len) + 1, '#');
    EXPECT_EQ(console.Gets(buf.data(), c.len, history), c.result);
    // After a failure no terminator is relied on, so only as many characters as the expected line
    // has are compared.
    if (c.result == 0)
        EXPECT_STREQ(buf.data(), c.line.c_str());
    else
        EXPECT_EQ(std::string(buf.data(), c.line.size()), c.line);
    EXPECT_EQ(console.Text(), c.echoed);
}

// In the last row the first step prints "first", the second erases it with five "\b \b" and prints
// "sec", stopping at the tab, and the third erases three characters and wraps to "first".
INSTANTIATE_TEST_SUITE_P(
    Lines, GetsTest,
    testing::Values(
        GetsCase{"Plain", "ab\r", 8, 0, "ab", "ab\r\n"},
        GetsCase{"BackspaceErases", "ab\bc\r", 8, 0, "ac", "ab\b \bc\r\n"},
        GetsCase{"DeleteOnEmptyLineDoesNothing", "\x7f" "a\r", 8, 0, "a", "a\r\n"},
        GetsCase{"FullBufferFails", "abcd", 3, -1, "abc", "abc"},
        GetsCase{"InputEndsFails", "ab", 8, -1, "ab", "ab"},
        GetsCase{"ControlCharacterRingsTheBell", "a\x01\r", 8, 0, "a", "a\a\r\n"},
        GetsCase{"HighBitIsDropped", "\xc1\r", 8, 0, "A", "A\r\n"},
        GetsCase{"HistoryReplacesTheLine", "x\x12\r", 8, 0, "first", "x\b \bfirst\r\n"},
        GetsCase{"HistoryStepsStopAtControlAndWrap", "\x12\x12\x12\r", 8, 0, "first",
                 "first\b \b\b \b\b \b\b \b\b \bsec\b \b\b \b\b \bfirst\r\n"}),
    [](const testing::TestParamInfo<GetsCase>& info) { return info.param.name; });

TEST(OSConsoleTest, GetsRefusesNoBuffer) {
    ScriptedConsole console("a\r");
    EXPECT_EQ(console.Gets(nullptr, 4, nullptr), -1);
    char buf[2];
    EXPECT_EQ(console.Gets(buf, 0, nullptr), -1);
}
