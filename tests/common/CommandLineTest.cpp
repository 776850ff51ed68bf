/*
 * Checks how CommandLine splits a line into fields, with its quotes, backslash escapes, white
 * space and line ends, and how it keeps to its limits on line length and field count. The line
 * comes either from a caller's buffer with a length or from the object's own text buffer. Results
 * are mostly compared through Fields, which reads all maxArgs entries, so the entries a line does
 * not fill are tested as well.
 */
#include "common/CommandLine.h"

#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Building a string from a null pointer is undefined, so this relies on every entry below maxArgs
// being set, also those past argc.
std::vector<std::string> Fields(const CommandLine& line) {
    std::vector<std::string> fields;
    for (int i = 0; i < line.maxArgs; ++i)
        fields.emplace_back(line.argv[i]);
    return fields;
}

}  // namespace

TEST(CommandLineTest, SplitsFields) {
    struct Case {
        const char* name;
        std::string line;
        int maxArgs;
        char separator;
        int argc;
        std::vector<std::string> fields;  // all maxArgs entries
    };
    // The octal cases work out as follows: \101 is 65, "A"; \0101 takes only 010, which is 8 (\b),
    // and leaves the "1"; \18 is 1 * 8 + 8 = 16; \777 is 511, whose low byte is 255.
    const Case cases[] = {
        {"quotes, blanks and an octal escape", "a, b ,\"c,d\",\\101x", 5, ',', 4, {"a", "b ", "c,d", "Ax", ""}},
        {"CR LF ends the line", "x,y\r\nz", 3, ',', 2, {"x", "y", ""}},
        {"LF alone ends the line", "x\ny", 2, ',', 1, {"x", ""}},
        {"CR alone ends the line", "x,y\rz", 2, ',', 2, {"x", "y"}},
        {"line break at the start", "\r\nx", 2, ',', 1, {"", ""}},
        {"= and a quote open a quoted field", "=\"abc\",d", 2, ',', 2, {"abc", "d"}},
        {"= and a quote in a later field", "x,=\"y,z\"", 2, ',', 2, {"x", "y,z"}},
        {"= alone is text", "=x,a=b", 2, ',', 2, {"=x", "a=b"}},
        {"fields past maxArgs are dropped", "1,2,3", 2, ',', 2, {"1", "2"}},
        {"quotes inside a field", "ab\"c,d\"e,f", 2, ',', 2, {"abc,de", "f"}},
        {"an unclosed quote runs to the end", "\"a,b", 2, ',', 1, {"a,b", ""}},
        {"empty quotes", "\"\",x", 2, ',', 2, {"", "x"}},
        {"backslash before a separator is dropped", "a\\,b", 2, ',', 2, {"a", "b"}},
        {"backslash before a letter is dropped", "a\\qb\\", 1, ',', 1, {"aqb"}},
        {"three digits at most", "\\0101", 1, ',', 1, {"\b1"}},
        {"8 and 9 count as digits", "\\18\\9x", 1, ',', 1, {"\x10\x09x"}},
        {"an escape above 255 keeps its low byte", "\\777", 1, ',', 1, {"\xFF"}},
        {"an escape in quotes", "\"\\054\"", 1, ',', 1, {","}},
        {"white space after a separator", "a,\t b,\v\fc", 3, ',', 3, {"a", "b", "c"}},
        {"leading white space", "  a", 1, ',', 1, {"a"}},
        {"trailing separator", "a,", 3, ',', 2, {"a", "", ""}},
        {"empty line", "", 2, ',', 1, {"", ""}},
        {"another separator", "a;b,c", 2, ';', 2, {"a", "b,c"}},
        {"blank separator", "CONFIG -gk  10.0.0.1", 4, ' ', 3, {"CONFIG", "-gk", "10.0.0.1", ""}},
        {"text behind a NUL is not read", std::string("ab\0,cd", 6), 2, ',', 1, {"ab", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandLine line(64, c.maxArgs);
        line.separator = c.separator;
        // Passing the size lets the NUL case hand over the bytes behind the NUL, which must still
        // be ignored.
        ASSERT_TRUE(line.Parse(c.line.data(), static_cast<int>(c.line.size())));
        EXPECT_EQ(line.argc, c.argc);
        EXPECT_EQ(Fields(line), c.fields);
        // argv has one entry more than maxArgs, and it stays null even when all fields are filled.
        EXPECT_EQ(line.argv[line.maxArgs], nullptr);
    }
}

TEST(CommandLineTest, OverlongLineIsRefused) {
    CommandLine line(8, 3);
    // A good parse first, so that the refusal below has old fields to clear.
    ASSERT_TRUE(line.Parse("a,b,c", 5));
    TestConsole().Clear();
    const char* text = "123456789";
    EXPECT_FALSE(line.Parse(text, 9));
    EXPECT_EQ(line.argc, 0);
    EXPECT_EQ(Fields(line), (std::vector<std::string>{"", "", ""}));
    EXPECT_TRUE(TestConsole().Contains("CommandLine::Parse - line of 9 bytes refused, the limit is 8"));

    // A negative length and a null pointer with a length are refused, but null with length 0 is an
    // empty line, which counts as one empty field.
    EXPECT_FALSE(line.Parse(text, -1));
    EXPECT_FALSE(line.Parse(nullptr, 3));
    ASSERT_TRUE(line.Parse(nullptr, 0));
    EXPECT_EQ(line.argc, 1);

    // Exactly the limit fits.
    ASSERT_TRUE(line.Parse("1234,678", 8));
    EXPECT_EQ(Fields(line), (std::vector<std::string>{"1234", "678", ""}));
}

TEST(CommandLineTest, ParsesTheLineItsOwnerAssembled) {
    CommandLine line(16, 4);
    std::strcpy(line.text, "p,\"q r\"");
    line.Parse();
    EXPECT_EQ(line.argc, 2);
    EXPECT_EQ(Fields(line), (std::vector<std::string>{"p", "q r", "", ""}));

    // A buffer filled to its last byte is still read no further.
    std::memset(line.text, 'z', 17);
    // The 17 bytes also cover the place of the closing zero behind the 16 allowed, so only the
    // length limit can stop the parse.
    line.Parse();
    EXPECT_EQ(line.argc, 1);
    EXPECT_EQ(std::string(line.argv[0]), std::string(16, 'z'));

    // The buffer itself as the source.
    std::strcpy(line.text, "1,2,3");
    // Length 3 covers just "1,2", so the "3" still in the buffer must not become a field.
    ASSERT_TRUE(line.Parse(line.text, 3));
    EXPECT_EQ(Fields(line), (std::vector<std::string>{"1", "2", "", ""}));
}

TEST(CommandLineTest, ANewParseForgetsTheOldFields) {
    CommandLine line(32, 4);
    ASSERT_TRUE(line.Parse("a,b,c,d", 7));
    EXPECT_EQ(line.argc, 4);
    ASSERT_TRUE(line.Parse("e", 1));
    EXPECT_EQ(line.argc, 1);
    EXPECT_EQ(Fields(line), (std::vector<std::string>{"e", "", "", ""}));
}

TEST(CommandLineTest, OddSizesAreMadeUsable) {
    // The length is raised to 0 and the field count to 1, which leaves room for just the empty
    // line and its single empty field.
    CommandLine line(-5, 0);
    EXPECT_EQ(line.maxLen, 0);
    EXPECT_EQ(line.maxArgs, 1);
    EXPECT_FALSE(line.Parse("x", 1));
    ASSERT_TRUE(line.Parse("", 0));
    EXPECT_EQ(line.argc, 1);
    EXPECT_STREQ(line.argv[0], "");
}
