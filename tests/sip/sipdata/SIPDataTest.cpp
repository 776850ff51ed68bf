/*
 * Checks SIPData, a byte string with its own length, by feeding it short literals and comparing
 * exact results. Cutting calls such as GetLine, Split and Parse return one piece and shorten the
 * object they are called on, so the checks run in pairs: first the returned piece, then what is
 * left. A miss is reported through an out-parameter or as npos, because the returned text alone
 * can be empty for a hit as well.
 */
#include "sip/sipdata/SIPData.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Comparing as std::string goes by length, so a NUL byte inside a value counts as a difference.
std::string S(const SIPData& d) { return d.str(); }

TEST(SIPDataTest, GetLineTakesOneLineAndItsLineEnd) {
    SIPData text("INVITE x SIP/2.0\r\nVia: a\r\n");
    // Starts as true so that the false expected below can come only from the call.
    bool notFound = true;
    EXPECT_EQ(S(text.GetLine(&notFound)), "INVITE x SIP/2.0");
    EXPECT_FALSE(notFound);
    EXPECT_EQ(S(text), "Via: a\r\n");

    SIPData noLine("abc");
    EXPECT_EQ(S(noLine.GetLine(&notFound)), "");
    EXPECT_TRUE(notFound);
    EXPECT_EQ(S(noLine), "abc");

    // A CR without an LF behind it is ordinary text, while a bare LF does end the line.
    SIPData innerCR("a\rb\n");
    EXPECT_EQ(S(innerCR.GetLine(&notFound)), "a\rb");

    // An empty line and a missing line both return "", and only the flag tells them apart.
    SIPData lf("\n");
    EXPECT_EQ(S(lf.GetLine(&notFound)), "");
    EXPECT_FALSE(notFound);
}

TEST(SIPDataTest, CuttingOperations) {
    bool notFound = true;
    SIPData a("a;b=c");
    // The last argument decides which side keeps the separator: false leaves it on the returned
    // tail, true leaves it at the end of the object.
    EXPECT_EQ(S(a.Split(";", &notFound, false)), ";b=c");
    EXPECT_EQ(S(a), "a");
    SIPData b("a;b=c");
    EXPECT_EQ(S(b.Split(";", &notFound, true)), "b=c");
    EXPECT_EQ(S(b), "a;");
    SIPData c("abc");
    EXPECT_EQ(S(c.Split(";", &notFound, true)), "");
    EXPECT_TRUE(notFound);
    EXPECT_EQ(S(c), "abc");

    char found = 'x';
    SIPData user("user@host");
    EXPECT_EQ(S(user.MatchChar("@:", &found)), "user");
    EXPECT_EQ(S(user), "host");
    EXPECT_EQ(found, '@');
    EXPECT_EQ(S(user.MatchChar("@", &found)), "");
    // A miss resets the character to NUL, so the '@' of the call before does not linger.
    EXPECT_EQ(found, '\0');

    // The commas inside the quotes and inside the angle brackets are passed over. The third one
    // cuts, and it is dropped from both parts.
    SIPData quoted("\"a,b\" <sip:x,y>, c");
    EXPECT_EQ(S(quoted.ParseOutsideQuotes(",", true, true, &notFound)), "\"a,b\" <sip:x,y>");
    EXPECT_EQ(S(quoted), " c");
    // An escaped quote inside a quoted string does not close it.
    SIPData escaped("\"a\\\",b\" <sip:x>, c");
    EXPECT_EQ(S(escaped.ParseOutsideQuotes(",", true, true, &notFound)), "\"a\\\",b\" <sip:x>");
    EXPECT_EQ(S(escaped), " c");

    // Parse swallows the whole run of separators, so no empty fields follow.
    SIPData run("a;;;b");
    EXPECT_EQ(S(run.Parse(";", &notFound)), "a");
    EXPECT_EQ(S(run), "b");

    SIPData match("abc SIP/2.0");
    EXPECT_EQ(S(match.Match("SIP/2.0", &notFound)), "SIP/2.0");
    EXPECT_EQ(S(match), "abc ");

    // The text before the match goes to before, the match is returned, and the replacement is put
    // in front of the rest: "new-" plus "tail".
    SIPData replaced("head:tail");
    SIPData before;
    EXPECT_EQ(S(replaced.Match(":", &before, true, SIPData("new-"))), ":");
    EXPECT_EQ(S(before), "head");
    EXPECT_EQ(S(replaced), "new-tail");
}

TEST(SIPDataTest, TextEdits) {
    // A line end followed by a space is a fold, and its CR and LF each become a space, which keeps
    // the length. Without the space it ends the line and stays.
    SIPData folded("Subject: a\r\n b");
    EXPECT_EQ(S(folded.RemoveLWS()), "Subject: a   b");
    SIPData plain("a\r\nb");
    EXPECT_EQ(S(plain.RemoveLWS()), "a\r\nb");
    SIPData number("(030) 987-65.43");
    EXPECT_EQ(S(number.RemoveVisualSeparators()), "030 9876543");
    SIPData ws(" a\tb\r\nc ");
    EXPECT_EQ(S(ws.RemoveWS()), "abc");
    // Trimming stops at the first byte that is not a space, so the tab survives along with the
    // inner space.
    SIPData spaces("  a b \t ");
    EXPECT_EQ(S(spaces.RemoveSpaces()), "a b \t");

    // The address is replaced in the "c=" line ahead of "m=", and the same address after it stays.
    SIPData sdp("o=a 1\r\nc=IN IP4 1.1.1.1\r\nm=x\r\nc=IN IP4 1.1.1.1\r\n");
    sdp.Expand(SIPData("c="), SIPData("1.1.1.1"), SIPData("2.2.2.2"), SIPData("m="));
    EXPECT_EQ(S(sdp), "o=a 1\r\nc=IN IP4 2.2.2.2\r\nm=x\r\nc=IN IP4 1.1.1.1\r\n");

    SIPData r("abcdef");
    r.Replace(1, 2, SIPData("XYZ"));
    EXPECT_EQ(S(r), "aXYZdef");
}

TEST(SIPDataTest, EscapesDecodeToTheirBytes) {
    // The expected text is a std::string because %00 decodes to a real NUL, which a plain literal
    // could not carry past its end.
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a%20b%2", "a b%2"}, {"%41%42", "AB"}, {"%22", "\""}, {"x%00y", std::string("x\0y", 3)},
        {"%00%00", std::string(2, '\0')}, {"%zz%4", "%zz%4"}, {"%", "%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S(SIPData(c.in).ConvertEscaped()), c.out) << c.in;
    // The cast matters where char is signed: the byte is then -23 and would not equal the int
    // 0xe9.
    EXPECT_EQ(SIPData("%e9").ConvertEscaped()[0], static_cast<char>(0xe9));
}

TEST(SIPDataTest, NumbersReadAndWritten) {
    EXPECT_EQ(SIPData("  -42abc").ConvertInt(), -42);
    // A plus sign is not accepted, so reading stops there with 0.
    EXPECT_EQ(SIPData("+5").ConvertInt(), 0);
    EXPECT_EQ(SIPData("").ConvertInt(), 0);
    // Overflow wraps in 32 unsigned bits, with no undefined arithmetic.
    EXPECT_EQ(SIPData("4294967297").ConvertLong(), 1);
    // 2147483648 is 2^31, whose 32-bit pattern is the smallest signed value. Negating it gives the
    // same pattern, hence the same result with and without the minus.
    EXPECT_EQ(SIPData("2147483648").ConvertLong(), -2147483647L - 1);
    EXPECT_EQ(SIPData("-2147483648").ConvertLong(), -2147483647L - 1);
    EXPECT_DOUBLE_EQ(SIPData(".5").ConvertDouble(), 0.5);
    EXPECT_DOUBLE_EQ(SIPData(" -2.25x").ConvertDouble(), -2.25);

    EXPECT_EQ(S(SIPData(0)), "0");
    EXPECT_EQ(S(SIPData(-2147483647 - 1)), "-2147483648");
    EXPECT_EQ(S(SIPData(4294967295ul)), "4294967295");
    // Rounding carries into the whole part, and one digit stays after the point.
    EXPECT_EQ(S(SIPData(0.99999, 4)), "1.0");
    EXPECT_EQ(S(SIPData(0.25, 4)), "0.25");
    EXPECT_EQ(S(SIPData(0.05, 4)), "0.05");
    EXPECT_EQ(S(SIPData(-2.25, 4)), "-2.25");
    EXPECT_EQ(S(SIPData(1.0, 4)), "1.0");
    EXPECT_EQ(S(SIPData(1.0, 10)), "");

    SIPData counter("41");
    counter++;
    EXPECT_EQ(S(counter), "42");
    SIPData empty;
    empty++;
    EXPECT_EQ(S(empty), "1");
}

TEST(SIPDataTest, PositionsAreClampedAndNotFoundIsNeverUsedAsAPosition) {
    SIPData text("abcdef");
    // An index outside the text falls back to the first byte, not the nearest one.
    EXPECT_EQ(text[6], 'a');
    EXPECT_EQ(text[-1], 'a');
    EXPECT_EQ(SIPData()[0], '\0');
    EXPECT_EQ(S(text.SubString(2, SIPData::npos)), "cdef");
    EXPECT_EQ(S(text.SubString(2, -1)), "cdef");
    // The second argument is an end position: a length of 2 would give "ef" here.
    EXPECT_EQ(S(text.SubString(4, 2)), "");
    EXPECT_EQ(S(text.SubString(-5, 100)), "abcdef");
    EXPECT_EQ(S(text.SubString(SIPData::npos, SIPData::npos)), "");
    EXPECT_EQ(S(text.GetDataBetween(SIPData::npos, 3)), "");
    EXPECT_EQ(S(text.GetDataBetween(1, SIPData::npos)), "");
    // Both positions are excluded, so -1 is the start that includes the first byte. npos must
    // therefore be a different value from -1.
    EXPECT_EQ(S(text.GetDataBetween(0, 3)), "bc");
    EXPECT_EQ(S(text.GetDataBetween(-1, 3)), "abc");
    EXPECT_EQ(text.Find("x", 0, SIPData::npos), SIPData::npos);
    EXPECT_EQ(text.Find_last_of(SIPData("a"), SIPData::npos), 0);
    EXPECT_EQ(text.Find_first_of(SIPData("f"), -10), 5);
    EXPECT_EQ(S(text.replace(4, SIPData::npos, "X", 1)), "abcdX");

    EXPECT_EQ(SIPData("abc").Find(""), 0);
    EXPECT_EQ(SIPData("").Find(""), SIPData::npos);
    EXPECT_EQ(SIPData("abc").Find("", 0, 3), 0);

    char small[4];
    EXPECT_STREQ(SIPData("abcdef").GetSIPData(small, sizeof small), "abc");

    // Writing past the end grows the text to index + 1 and fills the gap with NUL bytes.
    SIPData grown;
    grown.setchar(3, 'x');
    EXPECT_EQ(grown.length(), 4);
    EXPECT_EQ(grown[3], 'x');
    EXPECT_EQ(grown.str(), std::string("\0\0\0x", 4));
}

TEST(SIPDataTest, NulBytesNeitherEndSearchesNorFakeEquality) {
    // The length is passed because the literal holds a NUL at index 10. The line is the 14 bytes
    // before the CR.
    SIPData text("Call-ID: a\0b@c\r\nx", 17);
    EXPECT_EQ(text.length(), 17);
    EXPECT_EQ(text.Find("@c"), 12);
    EXPECT_EQ(text.Find_first_of(SIPData("\n")), 15);
    bool notFound = true;
    SIPData line = text.GetLine(&notFound);
    EXPECT_FALSE(notFound);
    EXPECT_EQ(line.length(), 14);
    EXPECT_FALSE(SIPData("a\0b", 3) == "a");
    EXPECT_FALSE(SIPData("a\0b", 3) == SIPData("a\0c", 3));
    EXPECT_EQ(SIPData("a\0b", 3).ConvertString(), "a");
    EXPECT_EQ(S(SIPData("a\0b", 3).GetDataUpto(0, 3)), "a");
}

TEST(SIPDataTest, ComparisonsAndConcatenation) {
    // A typed variable selects the const char* overloads. Null equals no text, not even an empty
    // one.
    const char* null = nullptr;
    EXPECT_FALSE(SIPData() == null);
    EXPECT_TRUE(SIPData() != null);
    EXPECT_FALSE(SIPData("x") == null);
    EXPECT_TRUE("abc" == SIPData("abc"));
    EXPECT_TRUE("abd" != SIPData("abc"));
    EXPECT_TRUE(SIPData("abc") < "abd");
    EXPECT_TRUE(SIPData("b") > SIPData("abc"));
    // Compare looks at as many bytes as its argument has, so a longer text with that start counts
    // as equal.
    EXPECT_EQ(SIPData("INVITE sip").Compare(SIPData("INVITE")), 0);
    EXPECT_NE(SIPData("INV").Compare(SIPData("INVITE")), 0);
    EXPECT_EQ(SIPData("abcd").Compare("abXX", 2), 0);
    EXPECT_EQ(SIPData("Via: x").CompareNoCase("VIA", 3), 0);
    EXPECT_TRUE(IsEqualNoCase(SIPData("Call-ID"), SIPData("call-id")));
    EXPECT_FALSE(IsEqualNoCase(SIPData("Call-ID"), SIPData("call-i")));
    // With a char pointer on the left this is a prefix test, whereas two SIPData must also agree
    // in length.
    EXPECT_TRUE(IsEqualNoCase("Content-Length", SIPData("content")));
    EXPECT_FALSE(IsEqualNoCase("Con", SIPData("content")));
    EXPECT_EQ(SIPData("a;B").Findi("b"), 2);
    EXPECT_TRUE(isIn(';', "@;"));
    EXPECT_FALSE(isIn('\0', "@;"));

    SIPData s("a");
    s += null;
    s += 'b';
    s += SIPData("c");
    s += "d";
    EXPECT_EQ(S(s + null + 'e' + SIPData("f")), "abcdef");
    SIPData assigned("keep");
    assigned = null;
    EXPECT_EQ(S(assigned), "keep");
    assigned = assigned;
    EXPECT_EQ(S(assigned), "keep");

    std::ostringstream out;
    out << SIPData("x\0y", 3);
    EXPECT_EQ(out.str(), std::string("x\0y", 3));
}

// Counts how often the buffer address changes. Doubling needs about 17 moves for 100000 bytes,
// while growing by a fixed 16 bytes could need thousands.
TEST(SIPDataTest, AppendingGrowsGeometrically) {
    SIPData text;
    size_t reallocations = 0;
    const char* buffer = text.c_str();
    for (int i = 0; i < 100000; ++i) {
        text += 'x';
        if (text.c_str() != buffer) {
            ++reallocations;
            buffer = text.c_str();
        }
    }
    EXPECT_EQ(text.length(), 100000);
    EXPECT_LT(reallocations, 40u);
}

}  // namespace
