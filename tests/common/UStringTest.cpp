/*
 * Pins down the behaviour of a growable byte string: buffer sizes, comparison, escaping,
 * searching, formatting, reading lines and conversion to and from wide text. Text and Wide copy
 * the contents out through the string's two pointer conversions, so checks compare values and do
 * not depend on a buffer that later calls may move. Many tests take their rows from a table. The
 * closing tests deal with state kept inside the string, namely its length and its cached wide
 * copy, and there the order matters: take the pointer, write through it, call Dirty where the test
 * does, then read.
 */
#include "common/UString.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stops at the first NUL, so bytes left behind the terminator play no part in a comparison.
std::string Text(const UString& s) { return std::string(static_cast<char*>(s)); }

std::wstring Wide(const UString& s) { return std::wstring(static_cast<wchar_t*>(s)); }

std::string Repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

}  // namespace

TEST(UStringTest, StringWithoutBufferReadsAsEmpty) {
    UString none;
    EXPECT_TRUE(none == "");
    EXPECT_TRUE(none == UString());
    EXPECT_TRUE(UString("") == none);
    EXPECT_EQ(none.GetLength(), 0);
    EXPECT_TRUE(none.IsEmpty());
    // No buffer exists yet, but the pointer conversions below must still give readable empty text
    // instead of null.
    EXPECT_EQ(none.Capacity(), 0);
    EXPECT_STREQ(static_cast<char*>(none), "");
    EXPECT_EQ(Wide(none), L"");
    EXPECT_EQ(none[0], 0);
    EXPECT_TRUE(none.Mid(0).IsEmpty());
    UString nullText(static_cast<const char*>(nullptr));
    EXPECT_TRUE(nullText.IsEmpty());
    UString nullWide(static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(nullWide.IsEmpty());
}

TEST(UStringTest, CapacityRule) {
    struct Case {
        int n;
        int capacity;
    };
    // The capacity counts the terminator. Up to 8190 bytes the rule picks the smallest step that
    // also leaves a spare byte: 62 fits 64, while 63 goes to 128. From 8191 on it is exactly n +
    // 1.
    const Case cases[] = {{0, 64},      {62, 64},     {63, 128},    {126, 128},   {127, 256},
                          {254, 256},   {255, 1024},  {1022, 1024}, {1023, 4096}, {4094, 4096},
                          {4095, 8192}, {8190, 8192}, {8191, 8192}, {8192, 8193}, {100000, 100001}};
    for (const Case& c : cases)
        EXPECT_EQ(UString::LengthRound(c.n), c.capacity) << "n " << c.n;

    UString s(Repeat('a', 62).c_str());
    EXPECT_EQ(s.Capacity(), 64);
    const char* buffer = s;
    s += 'b';  // 63 bytes and the terminator fill the buffer
    EXPECT_EQ(s.Capacity(), 64);
    // An unchanged address shows that the append used the room it had. Growth starts when the text
    // no longer fits, so this string stays at 64 with 63 bytes, while one built from 63 bytes gets
    // 128.
    EXPECT_EQ(static_cast<const char*>(s), buffer);
    s += 'c';
    EXPECT_EQ(s.Capacity(), 128);
    EXPECT_EQ(Text(s), Repeat('a', 62) + "bc");
    EXPECT_EQ(UString(Repeat('a', 63).c_str()).Capacity(), 128);

    UString room;
    // SetLength only makes room: the text stays empty here, and the smaller request further down
    // neither cuts the text nor shrinks the buffer.
    room.SetLength(300);
    EXPECT_EQ(room.Capacity(), 1024);
    EXPECT_TRUE(room.IsEmpty());
    room = "kept";
    room.SetLength(10);
    EXPECT_EQ(Text(room), "kept");
    EXPECT_EQ(room.Capacity(), 1024);
}

TEST(UStringTest, LargeStringsGrowGeometrically) {
    // One byte at a time to 100000 bytes: under a rule of exactly n + 1 above
    // 8192 that would be over 90000 copies of an ever longer text.
    UString s;
    std::vector<int> capacities;
    for (int i = 0; i < 100000; ++i) {
        s += static_cast<char>('a' + i % 26);
        if (capacities.empty() || capacities.back() != s.Capacity())
            capacities.push_back(s.Capacity());
    }
    EXPECT_EQ(s.GetLength(), 100000);
    // Following the table up to 8192 takes six capacities, and doubling from there passes 100000
    // at 131072, the tenth. The limit leaves some slack but fails for growth by small amounts.
    EXPECT_LT(capacities.size(), 16u);
    for (std::size_t i = 1; i < capacities.size(); ++i) {
        if (capacities[i - 1] >= 8192) {
            EXPECT_GE(capacities[i], 2 * capacities[i - 1]);
        }
    }
    // 99999 % 26 is 3, so the last byte is 'd'; the check shows that the text came through the
    // moves in order.
    EXPECT_EQ(s[99999], 'a' + 99999 % 26);

    // A text that arrives whole gets exactly its size.
    UString whole(Repeat('x', 20000).c_str());
    EXPECT_EQ(whole.Capacity(), 20001);
}

TEST(UStringTest, ImpossibleSizeIsFatal) {
    UString s;
    // The death test runs the call in a child process, so the fatal exit does not end the whole
    // run. INT_MAX leaves no int value for the terminator's extra byte, and the message must still
    // name the size asked for.
    EXPECT_DEATH(s.SetLength(INT_MAX), "UStringX::Allocate - Out Of memory for size 2147483647");
}

TEST(UStringTest, IndexOutsideTheTextGivesZero) {
    UString s("ab\xE9");
    struct Case {
        int index;
        char expected;
    };
    // Index 3 is the terminator, 4 and 63 lie inside the 64-byte buffer but behind the text, and
    // 64 and up lie outside it. All of them must read as zero, so the bound is the length and not
    // the capacity.
    const Case cases[] = {{-1, 0},  {0, 'a'},  {1, 'b'},         {2, static_cast<char>(0xE9)},
                          {3, 0},   {4, 0},    {63, 0},          {64, 0},
                          {1000, 0}, {INT_MAX, 0}, {INT_MIN, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(s[c.index], c.expected) << "index " << c.index;
    // 0xE9 read as a signed byte is -23.
    EXPECT_LT(s[2], 0) << "bytes read as signed values";

    // Stale bytes behind a shortened text do not show through.
    UString shortened("abcdef");
    shortened = "ab";
    // The shorter text needs only three bytes, so a reused buffer would still hold 'e' at this
    // index.
    EXPECT_EQ(shortened[4], 0);
}

TEST(UStringTest, AssignmentAndCopies) {
    UString a("first");
    UString b(a);
    EXPECT_EQ(Text(b), "first");
    b = "second";
    EXPECT_EQ(Text(a), "first");
    a = b;
    EXPECT_EQ(Text(a), "second");
    a = UString();
    EXPECT_TRUE(a.IsEmpty());
    a = static_cast<const char*>(nullptr);
    EXPECT_TRUE(a.IsEmpty());
    const unsigned char bytes[] = {'u', 'c', 0};
    a = bytes;
    EXPECT_EQ(Text(a), "uc");
    UString moved(std::move(b));
    EXPECT_EQ(Text(moved), "second");
    // The source of a move must be empty afterwards and still usable.
    EXPECT_TRUE(b.IsEmpty());

    // Sources inside the string itself.
    UString self("abcdef");
    // Source and destination overlap here, so the copy has to work on bytes it is also
    // overwriting.
    self = static_cast<char*>(self) + 2;
    EXPECT_EQ(Text(self), "cdef");
    self = self;
    EXPECT_EQ(Text(self), "cdef");
    // The first appended byte lands on the terminator of the source, so the length to copy must be
    // fixed before the append begins.
    self += self;
    EXPECT_EQ(Text(self), "cdefcdef");
    UString grow(Repeat('g', 60).c_str());
    // 60 bytes plus the 50 from offset 10 make 110, too many for a 64-byte buffer. The argument
    // points into the old buffer, which must therefore stay alive until its bytes are copied.
    grow += static_cast<char*>(grow) + 10;  // the append moves the buffer
    EXPECT_EQ(Text(grow), Repeat('g', 110));
}

TEST(UStringTest, Concatenation) {
    UString a("ab");
    UString b("cd");
    EXPECT_EQ(Text(a + b), "abcd");
    EXPECT_EQ(Text(a + "x"), "abx");
    EXPECT_EQ(Text("x" + a), "xab");
    EXPECT_EQ(Text(UString() + UString()), "");
    a += static_cast<const char*>(nullptr);
    a += 'e';
    // Appending a NUL adds nothing, so the length cannot run past the end of the visible text.
    a += '\0';
    EXPECT_EQ(Text(a), "abe");
    // Only the ASCII letters f, G and h are kept; the digit, the punctuation, the blank and the
    // byte 0xE9 are dropped.
    a.AddStripped("1f-G h\xE9!");
    EXPECT_EQ(Text(a), "abefGh");
    a.AddStripped(nullptr);
    EXPECT_EQ(Text(a), "abefGh");
}

TEST(UStringTest, ComparisonIsBytewise) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a against b
    };
    // Bytes are ordered as unsigned values, unlike what the index operator returns: 0xE9 is 233
    // and sorts after 'z', which is 122. A text that is a prefix of another sorts first.
    const Case cases[] = {
        {"", "", 0}, {"a", "", 1}, {"abc", "abd", -1}, {"ab", "abc", -1}, {"\xE9", "z", 1}, {"Z", "a", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        UString a(c.a);
        UString b(c.b);
        EXPECT_EQ(a == b, c.order == 0);
        EXPECT_EQ(a == c.b, c.order == 0);
        EXPECT_EQ(c.a == b, c.order == 0);
        EXPECT_EQ(a != b, c.order != 0);
        EXPECT_EQ(a != c.b, c.order != 0);
        EXPECT_EQ(c.a != b, c.order != 0);
        EXPECT_EQ(a < b, c.order < 0);
        EXPECT_EQ(a < c.b, c.order < 0);
        EXPECT_EQ(c.a < b, c.order < 0);
        EXPECT_EQ(a > b, c.order > 0);
        EXPECT_EQ(a > c.b, c.order > 0);
        EXPECT_EQ(c.a > b, c.order > 0);
        EXPECT_EQ(a <= b, c.order <= 0);
        EXPECT_EQ(a <= c.b, c.order <= 0);
    }
    EXPECT_TRUE(UString() < "a");
    EXPECT_TRUE("a" > UString());
}

TEST(UStringTest, Mid) {
    UString s("abc");
    EXPECT_EQ(Text(s.Mid(0)), "abc");
    EXPECT_EQ(Text(s.Mid(2)), "c");
    EXPECT_TRUE(s.Mid(3).IsEmpty());
    EXPECT_TRUE(s.Mid(5).IsEmpty());
    // A start at the end, past it or below zero gives an empty string and not an error.
    EXPECT_TRUE(s.Mid(-1).IsEmpty());
}

TEST(UStringTest, Escaping) {
    using Op = void (UString::*)(const char*);
    // The methods share one signature, so a row can name the one to call through a member pointer.
    struct Case {
        const char* name;
        Op op;
        const char* before;  // the text before the operation
        const char* input;
        const char* expected;
    };
    // The text set beforehand tells the two kinds apart. The slash and MySQL escapes replace it,
    // so "old" is gone and null leaves an empty string; the AppendSafe pair adds to it, so "q="
    // stays and null changes nothing. SlashHex2 differs from SlashHex in leaving the asterisk as
    // it is.
    const Case cases[] = {
        {"SlashHex", &UString::SlashHex, "old", "a(b)*c\\", "a\\28b\\29\\2Ac\\5C"},
        {"SlashHex plain", &UString::SlashHex, "old", "plain", "plain"},
        {"SlashHex null", &UString::SlashHex, "old", nullptr, ""},
        {"SlashHex2", &UString::SlashHex2, "old", "a(b)*c\\", "a\\28b\\29*c\\5C"},
        {"SlashHex2 null", &UString::SlashHex2, "old", nullptr, ""},
        {"EscapeMySQL", &UString::EscapeMySQL, "old", "it's \"x\"\\", "it\\'s \\\"x\\\"\\\\"},
        {"EscapeMySQL null", &UString::EscapeMySQL, "old", nullptr, ""},
        {"AppendSafe", &UString::AppendSafe, "q=", "a b&c%", "q=a%20b%26c%25"},
        {"AppendSafe2", &UString::AppendSafe2, "q=", "a b&c%", "q=a%20b%26c%25"},
        {"AppendSafe unreserved", &UString::AppendSafe, "", "AZaz09-._~", "AZaz09-._~"},
        {"AppendSafe delimiters", &UString::AppendSafe, "", "/?#[]@!$'()*+,;=\"<>", 
         "%2F%3F%23%5B%5D%40%21%24%27%28%29%2A%2B%2C%3B%3D%22%3C%3E"},
        {"AppendSafe controls and UTF-8", &UString::AppendSafe, "", "\r\n\x7F\xC3\xA9", "%0D%0A%7F%C3%A9"},
        {"AppendSafe2 delimiters", &UString::AppendSafe2, "x", "a/b?c=d", "xa%2Fb%3Fc%3Dd"},
        {"AppendSafe null", &UString::AppendSafe, "kept", nullptr, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UString s(c.before);
        (s.*c.op)(c.input);
        EXPECT_EQ(Text(s), c.expected);
    }
    // The source may be the string's own text.
    UString self("(x)");
    // Escaping makes the text longer, from 3 bytes to 7, so writing over the source while reading
    // it would destroy input not yet read.
    self.SlashHex(self);
    EXPECT_EQ(Text(self), "\\28x\\29");
    // The input is the text as it stood before the call. Each backslash becomes %5C, and the part
    // being added is not encoded again.
    self.AppendSafe(self);
    EXPECT_EQ(Text(self), "\\28x\\29%5C28x%5C29");
}

TEST(UStringTest, TrimAndStrip) {
    struct Case {
        const char* input;
        const char* trimmed;
        const char* digits;
    };
    // Trim takes blanks, tabs and line ends off both ends and keeps those inside; StripNonNumeric
    // keeps digits wherever they stand, so "+4 (0)2-7" gives "4027".
    const Case cases[] = {
        {" \t ab c\r\n", "ab c", ""},
        {"  ", "", ""},
        {"", "", ""},
        {"x", "x", ""},
        {"\n+4 (0)2-7 ", "+4 (0)2-7", "4027"},
        {"\xD9\xA3 1", "\xD9\xA3 1", "1"},  // only ASCII digits count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        UString s(c.input);
        s.Trim();
        EXPECT_EQ(Text(s), c.trimmed);
        UString d(c.input);
        d.StripNonNumeric();
        EXPECT_EQ(Text(d), c.digits);
    }
    UString none;
    none.Trim();
    none.StripNonNumeric();
    EXPECT_TRUE(none.IsEmpty());
}

TEST(UStringTest, ReplaceAndReplaceAll) {
    struct Case {
        const char* text;
        const char* find;
        const char* with;
        bool found;
        const char* once;
        const char* all;
    };
    // ReplaceAll goes on behind the text it has just put in. In "aaaa" the pairs at 0 and 2 each
    // become "a", giving "aa"; searching the result again would end at "a", and in the "xx" row
    // would not end at all. An empty search text finds nothing, and a null replacement deletes the
    // match.
    const Case cases[] = {
        {"axybxy", "xy", "Z", true, "aZbxy", "aZbZ"},
        {"axb", "x", "xx", true, "axxb", "axxb"},  // the replacement holds what is searched
        {"aaaa", "aa", "a", true, "aaa", "aa"},
        {"xx", "x", "", true, "x", ""},
        {"abc", "q", "Z", false, "abc", "abc"},
        {"abc", "", "Z", false, "abc", "abc"},
        {"abc", "c", nullptr, true, "ab", "ab"},
        {"", "a", "b", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.find);
        UString once(c.text);
        EXPECT_EQ(once.Replace(c.find, c.with), c.found);
        EXPECT_EQ(Text(once), c.once);
        UString all(c.text);
        EXPECT_EQ(all.ReplaceAll(c.find, c.with), c.found);
        EXPECT_EQ(Text(all), c.all);
    }
    UString none;
    EXPECT_FALSE(none.ReplaceAll("a", "b"));
    EXPECT_FALSE(none.Replace(nullptr, "b"));
}

TEST(UStringTest, Format) {
    UString s("old");
    EXPECT_EQ(s.Format("%s=%d", "n", 42), 4);
    EXPECT_EQ(Text(s), "n=42");
    // The arguments point at the string's own text, so the result must be complete before the old
    // text is overwritten or freed.
    EXPECT_EQ(s.Format("%s-%s", static_cast<char*>(s), static_cast<char*>(s)), 9);
    EXPECT_EQ(Text(s), "n=42-n=42");
    EXPECT_EQ(s.Format("%s", ""), 0);
    EXPECT_TRUE(s.IsEmpty());
    std::string big = Repeat('b', 9000);
    EXPECT_EQ(s.Format("<%s>", big.c_str()), 9002);
    EXPECT_EQ(Text(s), "<" + big + ">");
    // The sizing rule alone would give 9003 for this text, so the check asks Format to leave spare
    // room behind a long result.
    EXPECT_GT(s.Capacity(), 9002 + 10);
}

TEST(UStringTest, ReadsLinesFromAStream) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string longLine = Repeat('L', 1500);
    std::fputs(("one\ntwo\r\n" + longLine + "\nlast").c_str(), file);
    std::rewind(file);
    UString line;
    ASSERT_TRUE(line.fgets(file));
    EXPECT_EQ(Text(line), "one");
    ASSERT_TRUE(line.fgets(file));
    // Only the newline is removed; the carriage return of a CRLF line stays in the text.
    EXPECT_EQ(Text(line), "two\r");
    // A line longer than the buffer comes in pieces of its capacity less one.
    ASSERT_TRUE(line.fgets(file));
    // One byte goes to the terminator. With a capacity of 1024 the 1500 bytes would come as 1023
    // and then 477. The buffer must hold fewer than 1500 bytes for the line to split.
    int piece = line.Capacity() - 1;
    EXPECT_GE(piece, 512);
    EXPECT_EQ(Text(line), Repeat('L', piece));
    ASSERT_TRUE(line.fgets(file));
    EXPECT_EQ(Text(line), Repeat('L', 1500 - piece));
    ASSERT_TRUE(line.fgets(file));
    EXPECT_EQ(Text(line), "last");
    // A last line without a newline still counts as read; the call after it fails and also clears
    // the text.
    EXPECT_FALSE(line.fgets(file));
    EXPECT_TRUE(line.IsEmpty());
    std::fclose(file);
    EXPECT_FALSE(line.fgets(nullptr));
}

TEST(UStringTest, WideConversions) {
    struct Case {
        std::wstring wide;
        const char* utf8;
        std::wstring back;  // the wide copy of the UTF-8 text
    };
    // A value above 0x10FFFF becomes U+FFFD, whose UTF-8 form is EF BF BD. The rows with such
    // values need a wchar_t wider than 16 bits.
    const Case cases[] = {
        {L"\u00e9", "\xC3\xA9", L"\u00e9"},
        {L"a\u20ac\U0001F600", "a\xE2\x82\xAC\xF0\x9F\x98\x80", L"a\u20ac\U0001F600"},
        // Lenient: a surrogate value is encoded as it is, which is no UTF-8,
        // so the wide copy ends in front of it.
        {std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}, "a\xED\xA0\x80" "b", L"a"},
        {std::wstring{L'a', static_cast<wchar_t>(0x110000)}, "a\xEF\xBF\xBD", L"a\ufffd"},
        {std::wstring{static_cast<wchar_t>(-1)}, "\xEF\xBF\xBD", L"\ufffd"},
        {L"", "", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        UString s(c.wide.c_str());
        EXPECT_EQ(Text(s), c.utf8);
        EXPECT_EQ(Wide(s), c.back);
        UString assigned;
        assigned = c.wide.c_str();
        EXPECT_EQ(Text(assigned), c.utf8);
    }
    // Ill-formed UTF-8 keeps what came before it.
    EXPECT_EQ(Wide(UString("ab\xFF" "cd")), L"ab");
    // 0xC3 starts a two-byte sequence that the terminator cuts short, so the conversion stops in
    // front of it.
    EXPECT_EQ(Wide(UString("ab\xC3")), L"ab");
    // A long text crosses the conversion's inner rounds whole.
    std::wstring longWide(3000, L'\u00e9');
    // Each U+00E9 takes two bytes, hence 6000 for 3000 characters. A piece lost or repeated
    // between rounds would change the length or the wide copy.
    UString longText(longWide.c_str());
    EXPECT_EQ(longText.GetLength(), 6000);
    EXPECT_EQ(Wide(longText), longWide);
}

TEST(UStringTest, WideCopyIsRebuiltOnlyAfterAChange) {
    UString s("ab");
    // The pointer leads to the copy the string keeps, so a mark written through it stays visible
    // until a rebuild writes over it.
    wchar_t* copy = s;
    ASSERT_EQ(std::wstring(copy), L"ab");
    // A mark in the copy shows whether the next read rebuilt it.
    copy[0] = L'#';
    EXPECT_EQ(Wide(s), L"#b") << "no change, no rebuild";
    s += "c";
    EXPECT_EQ(Wide(s), L"abc");

    copy = s;
    copy[0] = L'#';
    // Each way of changing the text has to mark the wide copy as out of date: the append above,
    // Format here and fgets below. One that did not would leave the '#' showing.
    s.Format("%s", "xy");
    EXPECT_EQ(Wide(s), L"xy");

    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fputs("line\n", file);
    std::rewind(file);
    copy = s;
    copy[0] = L'#';
    ASSERT_TRUE(s.fgets(file));
    EXPECT_EQ(Wide(s), L"line");
    std::fclose(file);

    copy = s;
    copy[0] = L'#';
    // The string cannot notice a write through this pointer, so the wide copy is sure to be
    // rebuilt only once Dirty has been called.
    static_cast<char*>(s)[0] = 'L';  // written in place, announced by Dirty
    s.Dirty();
    EXPECT_EQ(Wide(s), L"Line");
}

TEST(UStringTest, WritesThroughTheTextPointerAreSeen) {
    // The string keeps the length of what it wrote itself; a text handed out
    // writable is counted again.
    UString s("abcdef");
    EXPECT_EQ(s.GetLength(), 6);
    char* text = s;
    // This cuts the text to "ab" without a call to the string, so the 6 it counted before no
    // longer holds.
    text[2] = 0;
    EXPECT_EQ(s.GetLength(), 2);
    EXPECT_EQ(s[3], 0);
    // The append must start at the new end. Starting from the old length would put the 'x' behind
    // the NUL, out of sight.
    s += "x";
    EXPECT_EQ(Text(s), "abx");

    UString room;
    room.SetLength(100);
    // The 15 characters and their terminator fit the room made for 100. The length is unknown to
    // the string until it counts the text again.
    std::strcpy(static_cast<char*>(room), "filled in place");
    room.Dirty();
    EXPECT_EQ(room.GetLength(), 15);
    EXPECT_EQ(room[14], 'e');
    room += '!';
    EXPECT_EQ(Text(room), "filled in place!");

    UString formatted;
    // The return value counts all the characters formatted, the NUL included, as printf does, so
    // it may be larger than GetLength.
    EXPECT_EQ(formatted.Format("a%cb", 0), 3);
    EXPECT_EQ(formatted.GetLength(), 1) << "the text ends at the NUL";
}
