// The partner protocol's lines and frames: quoted and bare fields as the
// peer's CommandLine reads them back, lines cut at their bound, secrets
// masked in traces, and frames reassembled from blocks of any size.

#include "app/partner/PCPartnerFramer.h"
#include "app/partner/PCPartnerLine.h"

#include "common/CommandLine.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The fields of a line as the receiving side splits it (without the LF).
std::vector<std::string> Split(const std::string& line) {
    // The text is copied because Parse is handed a pointer to writable characters; whatever it
    // does to them, the caller's line stays intact for its failure messages.
    CommandLine parser(2048, 1000);
    std::string text = line;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // A failed parse is only reported here and the fields found so far are still returned, so
    // callers assert the field count before they index into the result.
    EXPECT_TRUE(parser.Parse(text.data(), static_cast<int>(text.size())));
    std::vector<std::string> fields;
    for (int i = 0; i < parser.argc; ++i)
        fields.emplace_back(parser.argv[i]);
    return fields;
}

// An escape is a backslash and three octal digits: a tab (9) becomes \011, a quote (34) \042 and a
// backslash (92) \134. Commas stay as they are, since the quotes protect them, and so do the UTF-8
// bytes of a non-ASCII letter.
TEST(PCPartnerLineTest, QuotedFieldsEscapeWhatWouldSplitOrEndTheLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Smith, John", "\"Smith, John\""},
        {"a\tb", "\"a\\011b\""},
        {"say \"hi\"", "\"say \\042hi\\042\""},
        {"back\\slash", "\"back\\134slash\""},
        {"two\r\nlines", "\"two\\015\\012lines\""},
        {"\x01\x1f", "\"\\001\\037\""},
        {"Zoë", "\"Zoë\""},
        {"", "\"\""},
    };
    for (const auto& [text, written] : cases) {
        // The empty bare field must survive as a field of its own between two commas; if the
        // parser dropped it, the text would no longer be at index 3.
        const std::string line = PCPartnerLine("inSIGNAL").Bare("").Hex(7).Quoted(text.c_str()).Text();
        EXPECT_EQ(line, "inSIGNAL,,00000007," + written + "\n") << text;
        const std::vector<std::string> fields = Split(line);
        ASSERT_EQ(fields.size(), 4u) << line;
        EXPECT_EQ(fields[3], text) << line;
    }
    // A null pointer is written like an empty string, as a pair of quotes, so the fields after it
    // keep their positions.
    EXPECT_EQ(PCPartnerLine("X").Quoted(nullptr).Text(), "X,\"\"\n");
}

TEST(PCPartnerLineTest, AHostileNameArrivesAsOneFieldOfOneLine) {
    // Written without escapes, this name would close its own quotes, add a field and start a
    // second line reading LOGOUT.
    const std::string name = "Eve\",\"0\nLOGOUT\r\n\\\"";
    const std::string line =
        PCPartnerLine("CALLINFO").Bare("abc").Hex(0x1234abcd).Quoted(name.c_str()).Quoted("100").Text();
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    EXPECT_EQ(line.find('\r'), std::string::npos);
    const std::vector<std::string> fields = Split(line);
    ASSERT_EQ(fields.size(), 5u) << line;
    EXPECT_EQ(fields[2], "1234abcd");
    EXPECT_EQ(fields[3], name);
    EXPECT_EQ(fields[4], "100");
}

TEST(PCPartnerLineTest, BareFieldsLoseLineEndsAndCommas) {
    // Bare fields have no escapes, so the offending characters are dropped: "1\r2\n3," becomes
    // 123. What is lost this way cannot be restored by the receiver.
    const std::string line = PCPartnerLine("outDIGITS").Bare("ab,c").Bare("1\r2\n3,").Int(-42).Text();
    EXPECT_EQ(line, "outDIGITS,abc,123,-42\n");
    EXPECT_EQ(Split(line).size(), 4u);
}

TEST(PCPartnerLineTest, AnOverlongLineIsCutAtAWholeCharacterAndStaysReadable) {
    // Every character needs four bytes on the wire.
    const std::string quotes(2000, '"');
    PCPartnerLine line("CALLINFO");
    // The quotes alone need 2000 * 4 = 8000 bytes, which forces the cut inside the third field,
    // before "after" is added.
    line.Bare("").Hex(1).Quoted(quotes.c_str()).Quoted("after");
    const std::string text = line.Text();
    EXPECT_TRUE(line.Cut());
    EXPECT_LE(text.size(), PCPartnerLine::kMaxLine);
    EXPECT_EQ(text.substr(text.size() - 2), "\"\n") << "the open quote is closed";
    const std::vector<std::string> fields = Split(text);
    ASSERT_EQ(fields.size(), 4u) << "the field that did not fit is left out";
    // A split escape would leave a stray backslash or digit among the quotes, so the field is
    // compared with a run of quotes of its own length.
    EXPECT_EQ(fields[3], std::string(fields[3].size(), '"')) << "no escape was split";
    // Guards against a cut that passes the checks above by leaving the field empty or nearly so.
    EXPECT_GT(fields[3].size(), 250u);

    const std::string digits(3000, '5');
    const std::string bare = PCPartnerLine("outDIGITS").Bare(digits.c_str()).Text();
    // Single-byte characters fill the line exactly up to the bound, line end included; with
    // four-byte escapes it may end a little short of it.
    EXPECT_EQ(bare.size(), PCPartnerLine::kMaxLine);
    EXPECT_FALSE(PCPartnerLine("KEEPALIVEOK").Cut());
}

TEST(PCPartnerLineTest, TracesMaskPinsAndCodesWithOneAsteriskPerCharacter) {
    // The command decides which fields are masked: the third and fourth of LOGIN, the fourth of
    // LOGGED IN AS. It has to match as a whole, so LOGINX is traced unmasked. The quotes around a
    // masked field are kept, and the line end is dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"LOGIN,\"anna\",\"1234\",\"s3cret\",\"TYX60 1.0\",0,00-11-22-33-44-55\n",
         "LOGIN,\"anna\",\"****\",\"******\",\"TYX60 1.0\",0,00-11-22-33-44-55"},
        {"LOGIN,anna,12,c0de\r\n", "LOGIN,anna,**,****"},
        // An escape stands for one character; a comma inside quotes stays in its field.
        {"LOGIN,\"a\",\"1\\0422\",\"x,y\"", "LOGIN,\"a\",\"***\",\"***\""},
        {"LOGGED IN AS,\"GUID=1\",\"Anna\",\"9876\",\"10.0.0.1\",\"cn=1,x\",\"\",1.0,TYX60,GUID=2\n",
         "LOGGED IN AS,\"GUID=1\",\"Anna\",\"****\",\"10.0.0.1\",\"cn=1,x\",\"\",1.0,TYX60,GUID=2"},
        {"LOGIN", "LOGIN"},
        {"LOGINX,\"a\",\"1234\",\"code\"", "LOGINX,\"a\",\"1234\",\"code\""},
        {"DIAL,\"\",00000001,\"n\",\"1234\",\"d\"\n", "DIAL,\"\",00000001,\"n\",\"1234\",\"d\""},
    };
    for (const auto& [line, traced] : cases)
        EXPECT_EQ(PCPartnerLine::ForTrace(line), traced) << line;
}

struct Frame {
    int type;
    std::string payload;
    bool operator==(const Frame& o) const { return type == o.type && payload == o.payload; }
};

std::string Framed(int type, const std::string& payload) {
    unsigned char head[PCPartnerFramer::kHeader];
    EXPECT_TRUE(PCPartnerFramer::Header(head, type, payload.size()));
    return std::string(reinterpret_cast<char*>(head), sizeof head) + payload;
}

// The framer keeps an unfinished frame between calls of Feed, while completed ones collect in
// arrival order. Each test gets a new fixture, so no bytes carry over from one to the next.
class PCPartnerFramerTest : public testing::Test {
protected:
    void Feed(const std::string& bytes) {
        framer.Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    [this](int type, const unsigned char* p, size_t n) {
                        // The payload is copied out during the callback, so the recorded frames do
                        // not depend on how long the pointer stays valid.
                        frames.push_back({type, std::string(reinterpret_cast<const char*>(p), n)});
                    });
    }
    PCPartnerFramer framer;
    std::vector<Frame> frames;
};

TEST_F(PCPartnerFramerTest, TheHeaderIsMagicTypeAndBigEndianLength) {
    // The two length bytes differ (258 is 01 02), so a swapped byte order would show.
    const std::string payload(0x0102, 'x');
    EXPECT_EQ(Framed(1, payload).substr(0, 4), std::string("\x03\x01\x01\x02", 4));
    unsigned char head[PCPartnerFramer::kHeader] = {9, 9, 9, 9};
    EXPECT_TRUE(PCPartnerFramer::Header(head, 2, 65535));
    EXPECT_EQ(head[2], 0xFF);
    EXPECT_EQ(head[3], 0xFF);
    // The length has two bytes, so 65535 is the largest payload and one byte more is refused.
    EXPECT_FALSE(PCPartnerFramer::Header(head, 2, 65536));
}

TEST_F(PCPartnerFramerTest, AFrameWrittenOneByteAtATimeIsReassembled) {
    const std::string bytes = Framed(0, "KEEPALIVEOK\n");
    for (char c : bytes) {
        // Checked before each of the 16 bytes (4 of header, 12 of payload), so the frame may
        // appear only with the last one.
        EXPECT_TRUE(frames.empty());
        Feed(std::string(1, c));
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Frame{0, "KEEPALIVEOK\n"}));
    EXPECT_EQ(framer.Pending(), 0u);
}

TEST_F(PCPartnerFramerTest, TwoFramesAndTheStartOfAThirdInOneBlock) {
    const std::string audio(960, '\x7f');
    // The literal is in two pieces because "\x01data" would take the d and a as further hex
    // digits; the explicit length keeps the zero bytes.
    const std::string third = Framed(2, std::string("\x02\x00\x00\x00\x01" "data", 9));
    Feed(Framed(0, "CURRENTCALL,\"\",00000000\n") + Framed(1, audio) + third.substr(0, 6));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (Frame{0, "CURRENTCALL,\"\",00000000\n"}));
    EXPECT_EQ(frames[1], (Frame{1, audio}));
    // Pending counts header bytes too: here the four of the header and two of the payload.
    EXPECT_EQ(framer.Pending(), 6u);
    Feed(third.substr(6));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].type, 2);
    EXPECT_EQ(frames[2].payload, third.substr(4));
}

TEST_F(PCPartnerFramerTest, AnEmptyFrameAndALargeOneSplitAcrossBlocks) {
    const std::string big(65535, 'b');
    const std::string bytes = Framed(0, "") + Framed(2, big);
    Feed(bytes.substr(0, 4));
    ASSERT_EQ(frames.size(), 1u) << "a header ending a block completes an empty frame";
    // The remaining 65539 bytes arrive in 47 blocks, the last one shorter, and only that one
    // completes the frame.
    for (size_t at = 4; at < bytes.size(); at += 1400)
        Feed(bytes.substr(at, 1400));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], (Frame{2, big}));
}

TEST_F(PCPartnerFramerTest, BytesThatBeginNoFrameAreLoggedAndSkippedOneByOne) {
    // Earlier output is dropped so that the messages found below come from this test.
    TestConsole().Clear();
    Feed("xy" + Framed(0, "KEEPALIVEOK\n"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "KEEPALIVEOK\n");
    // Neither x (hex 78) nor y (79) is the magic byte 3, so each is dropped by itself and the
    // search resumes at the next byte, which leaves the frame behind them whole.
    EXPECT_EQ(framer.Skipped(), 2u);
    EXPECT_TRUE(TestConsole().Contains("PCPartner::DataIndication - bad frame header 78"));
    EXPECT_TRUE(TestConsole().Contains("PCPartner::DataIndication - bad frame header 79"));
}

}  // namespace
