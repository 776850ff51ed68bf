#include "network/LineSocket.h"

#include "kernel/OSBuf.h"
#include "network/AsyncSocket.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Keeps the lines it receives; lives on the owner thread.
class LineRecorder : public LineSocket {
public:
    explicit LineRecorder(int maxLength, bool* deleted = nullptr) : LineSocket(maxLength), deleted(deleted) {}
    ~LineRecorder() override {
        if (deleted != nullptr)
            *deleted = true;
    }
    void Receive(char* line) override { lines.emplace_back(line); }

    std::vector<std::string> lines;
    bool* deleted;
};

class LineSocketTest : public SocketFixture {
protected:
    void TearDown() override {
        owner.Run([this] { made.clear(); });
        SocketFixture::TearDown();
    }

    LineRecorder* MakeLines(int maxLength) {
        LineRecorder* s = nullptr;
        owner.Run([&] {
            made.emplace_back(new LineRecorder(maxLength));
            s = made.back().get();
        });
        return s;
    }

    // Hands received bytes to the layer on its thread, as its socket does,
    // in reads of at most 1600 bytes.
    void Feed(LineSocket* s, const std::string& bytes) {
        owner.Run([&] {
            for (size_t at = 0; at == 0 || at < bytes.size(); at += 1600)
                s->DataIndication(Buffer(bytes.substr(at, 1600)));
        });
    }

    std::vector<std::unique_ptr<LineRecorder>> made;
};

struct LinesCase {
    std::string bytes;
    std::vector<std::string> lines;
};

// A carriage return ends a line wherever the reads split the stream; line
// feeds are ignored, bytes of 128 and above dropped, and what follows the
// last carriage return waits for the next read.
TEST_F(LineSocketTest, LinesEndAtCarriageReturnsWhereverTheReadsSplitThem) {
    const std::vector<LinesCase> cases = {
        {"ab\r\ncd\ref", {"ab", "cd"}},
        {"\n\r\r", {"", ""}},
        {"caf\xc3\xa9 ok\r\n", {"caf ok"}},
    };
    LineRecorder* s = MakeLines(64);
    for (const LinesCase& c : cases) {
        for (size_t split = 0; split <= c.bytes.size(); ++split) {
            Feed(s, c.bytes.substr(0, split));
            Feed(s, c.bytes.substr(split));
            owner.Run([&] {
                EXPECT_EQ(s->lines, c.lines) << "split at " << split;
                s->lines.clear();
            });
            // Ends the line left waiting, if any.
            Feed(s, "\r");
            owner.Run([&] { s->lines.clear(); });
        }
    }
    Feed(s, "e");
    Feed(s, "f");
    owner.Run([&] { EXPECT_TRUE(s->lines.empty()); });
    Feed(s, "\r");
    owner.Run([&] { EXPECT_EQ(s->lines, std::vector<std::string>{"ef"}); });
}

// A line that does not fit the buffer is never written past it: it is
// dropped with a log line, and the next line arrives as usual.
TEST_F(LineSocketTest, ALineLongerThanTheBufferIsDroppedWithALogLine) {
    LineRecorder* s = MakeLines(8);
    Feed(s, "1234567\r");
    Feed(s, "12345678");
    Feed(s, std::string(3000, 'x') + "\rok\r");
    owner.Run([&] { EXPECT_EQ(s->lines, (std::vector<std::string>{"1234567", "ok"})); });
    EXPECT_TRUE(TestConsole().Contains("LineSocket - line longer than 7 bytes dropped"));
}

TEST_F(LineSocketTest, ALayerThatAsksToBeDeletedGoesAfterTheBufferItHandled) {
    bool deleted = false;
    LineRecorder* s = nullptr;
    owner.Run([&] {
        s = new LineRecorder(16, &deleted);
        s->deleteAfterDelivery = true;
        s->DataIndication(Buffer("last\r"));
    });
    EXPECT_TRUE(deleted);
}

// Over a real connection: lines in, and a formatted text far longer than one
// send piece out, whole and without a line ending added.
TEST_F(LineSocketTest, LinesComeInAndFormattedTextGoesOutWhole) {
    PlainSocket server = PlainSocket::Listener();
    LineRecorder* s = MakeLines(128);
    owner.Run([&] { EXPECT_EQ(s->Connect(SockAddr(kLoopback, server.Port())), 0); });
    PlainSocket peer = server.Accept();
    ASSERT_TRUE(peer.SendAll("BLF,200,IDLE\r\nBLF,201,BUSY\r"));
    ASSERT_TRUE(WaitUntil([&] {
        size_t n = 0;
        owner.Run([&] { n = s->lines.size(); });
        return n == 2;
    }));
    owner.Run([&] { EXPECT_EQ(s->lines, (std::vector<std::string>{"BLF,200,IDLE", "BLF,201,BUSY"})); });

    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += static_cast<char>('a' + i % 26);
    owner.Run([&] {
        EXPECT_EQ(s->SendF("%s/%d\r", text.c_str(), 42), 0);
        EXPECT_EQ(s->Send(""), 0);
        // A marker behind them: what comes before it is all they sent.
        EXPECT_EQ(s->Send("end\r"), 0);
    });
    const std::string expected = text + "/42\r" + "end\r";
    EXPECT_EQ(peer.ReadExactly(expected.size(), 60000), expected) << "nothing more, no line ending added";
}

}  // namespace
