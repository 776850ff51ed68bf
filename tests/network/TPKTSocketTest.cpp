#include "network/TPKTSocket.h"

#include "kernel/OSBuf.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace {

// A TPKTSocket that keeps what its reassembly completes, on the thread that
// fed it, instead of queuing it for the owner.
class FrameRecorder : public TPKTSocket {
public:
    void TPKTReceive(OSBuf* buf) override {
        messages.emplace_back(reinterpret_cast<const char*>(buf->data), buf->length);
        // A heap block rides on a header-only buffer of pool 0.
        const bool heap = buf->pool == &OSBuf::buffer_pool[0];
        areas.push_back(heap ? buf->size : 0);
        buf->Free();
    }

    std::vector<std::string> messages;
    // The size of each message's heap block, 0 for a pooled buffer.
    std::vector<int> areas;
};

// Hands bytes to the socket as the monitor thread does, in reads of at most
// 1600 bytes.
void Feed(TPKTSocket* s, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 1600)
        s->ProcessData(Buffer(bytes.substr(at, 1600)));
}

// True once the far end has closed the connection: readable with nothing to read.
bool ClosedByFarEnd(PlainSocket& peer) {
    return WaitUntil([&] {
        pollfd p{peer.fd(), POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        char byte;
        return recv(peer.fd(), &byte, 1, MSG_DONTWAIT) == 0;
    });
}

class TPKTSocketTest : public SocketFixture {
protected:
    FrameRecorder* MakeRecorder() {
        FrameRecorder* s = nullptr;
        owner.Run([&] { s = Adopt(new FrameRecorder(), &NewLayer()); });
        return s;
    }
};

struct StreamCase {
    const char* name;
    std::vector<std::string> messages;
};

// Three frames, split at every byte offset, whatever their sizes: each
// message arrives once, whole, in order. A frame of only a header carries no
// message and is dropped; frames above 1679 bytes come in a heap block of
// exactly their size with the header room, the others in a pooled buffer.
TEST_F(TPKTSocketTest, AStreamSplitAtAnyOffsetDeliversEveryMessageOnceWholeAndInOrder) {
    const std::vector<StreamCase> cases = {
        {"three small frames", {"hello", "x", Pattern(200)}},
        {"a frame of 4 bytes between two", {"a", "", "b"}},
        {"frames of 1679, 1680 and 4 bytes", {Pattern(1675), Pattern(1676), ""}},
    };
    FrameRecorder* s = MakeRecorder();
    for (const StreamCase& c : cases) {
        std::string stream;
        std::vector<std::string> expected;
        for (const std::string& m : c.messages) {
            stream += TPKTFrame(m);
            if (!m.empty())
                expected.push_back(m);
        }
        for (size_t split = 0; split <= stream.size(); ++split) {
            Feed(s, stream.substr(0, split));
            Feed(s, stream.substr(split));
            ASSERT_EQ(s->messages, expected) << c.name << ", split at " << split;
            for (size_t i = 0; i < expected.size(); ++i) {
                const int frame = static_cast<int>(expected[i].size()) + 4;
                EXPECT_EQ(s->areas[i], frame > 1679 ? frame + 50 : 0) << c.name << ", frame of " << frame;
            }
            s->messages.clear();
            s->areas.clear();
        }
        for (char byte : stream)
            Feed(s, std::string(1, byte));
        EXPECT_EQ(s->messages, expected) << c.name << ", one byte per read";
        s->messages.clear();
        s->areas.clear();
    }
}

// With the pools empty a frame has no buffer to be collected in: it is
// dropped with a log line, its bytes are read past, and the frame after it,
// once buffers are back, arrives whole.
TEST_F(TPKTSocketTest, AFrameThatFindsNoBufferIsDroppedAndTheStreamStaysInStep) {
    FrameRecorder* s = MakeRecorder();
    const std::string lost = TPKTFrame("lost for want of a buffer");
    const std::string stream = lost + TPKTFrame("kept");
    // The next frame's header is still incomplete while the pools are empty.
    const size_t split = lost.size() + 2;
    OSBuf* first = Buffer(stream.substr(0, split));
    OSBuf* second = Buffer(stream.substr(split));
    TestConsole().Clear();
    {
        PoolDrain drain;
        s->ProcessData(first);
    }
    s->ProcessData(second);
    EXPECT_EQ(s->messages, std::vector<std::string>{"kept"});
    EXPECT_TRUE(TestConsole().Contains("TPKTSocket - no buffer for a frame of 29 bytes, dropped"));
}

struct BadHeaderCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> logged;
};

// A header that is not TPKT closes the connection, after the messages that
// came before it, with DisconnectIndication(4, 0) and its failure lines;
// nothing after it is delivered.
TEST_F(TPKTSocketTest, ABadHeaderClosesTheConnectionWithAnError) {
    const std::vector<BadHeaderCase> cases = {
        {"version 4", std::string("\x04\x00\x00\x08", 4) + "abcd", {"TPKT HEADER FAILURE !3!!!! 0x04"}},
        {"length 3",
         std::string("\x03\x00\x00\x03", 4) + "abcd",
         {"TPKT HEADER FAILURE - LENGTH TOO SHORT!!!! 3", "TPKT Header 03 00 00 03"}},
    };
    for (const BadHeaderCase& c : cases) {
        TestConsole().Clear();
        PlainSocket server = PlainSocket::Listener();
        Recorder& layer = NewLayer();
        owner.Run([&] {
            TPKTSocket* client = Adopt(new TPKTSocket(), &layer);
            ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
            client->Connect(kLoopback, server.Port());
        });
        PlainSocket peer = server.Accept();
        ASSERT_TRUE(peer.SendAll(TPKTFrame("before") + c.bytes + TPKTFrame("after"))) << c.name;
        ASSERT_TRUE(WaitUntil([&] { return layer.Events().size() == 2; })) << c.name << ": " << layer.EventText();
        EXPECT_EQ(layer.EventText(), "connect,disconnect 4 0") << c.name;
        EXPECT_EQ(layer.Bytes(), "before") << c.name;
        for (const std::string& line : c.logged)
            EXPECT_TRUE(TestConsole().Contains(line)) << c.name << ": " << line;
        EXPECT_TRUE(ClosedByFarEnd(peer)) << c.name;
    }
}

// What one TPKTSocket sends, another one that a listening TPKTSocket accepted
// receives message by message, whatever the reads: small messages, one just
// too big for a pooled frame, and the largest a frame can carry.
TEST_F(TPKTSocketTest, MessagesTravelWholeBetweenAListenersSocketAndAClient) {
    Recorder& clientLayer = NewLayer();
    std::vector<std::string> received;
    clientLayer.onData = [&](OSBuf* buf) {
        received.emplace_back(reinterpret_cast<const char*>(buf->data), buf->length);
        buf->Free();
    };
    TPKTSocket* client = nullptr;
    owner.Run([&] {
        const unsigned short port = ListenEcho(new TPKTSocket());
        client = Adopt(new TPKTSocket(), &clientLayer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->Connect(kLoopback, port);
    });
    const std::vector<std::string> sent = {"a", Pattern(1675), Pattern(1676), Pattern(5000), Pattern(65531)};
    for (const std::string& m : sent)
        EXPECT_EQ(client->DataIndication(MessageBuffer(m)), 0) << m.size();
    EXPECT_EQ(client->DataIndication(MessageBuffer(Pattern(65532))), 2) << "too long for one frame";
    SockAddr anywhere(kLoopback, 9);
    EXPECT_EQ(client->DatagramIndication(Buffer("datagram"), nullptr, &anywhere), 4);
    ASSERT_TRUE(WaitUntil([&] {
        size_t n = 0;
        owner.Run([&] { n = received.size(); });
        return n == sent.size();
    }));
    owner.Run([&] {
        EXPECT_TRUE(received == sent);
        ASSERT_EQ(echoes.size(), 1u);
        EXPECT_NE(dynamic_cast<TPKTSocket*>(echoes[0]), nullptr) << "a listening TPKTSocket hands out TPKTSockets";
    });
    EXPECT_EQ(clientLayer.EventText(), "connect");
}

// The bytes on the wire: the version, a reserved 0 and the length of the
// whole frame, big-endian, in front of each message.
TEST_F(TPKTSocketTest, EachMessageGoesOutBehindItsHeader) {
    PlainSocket server = PlainSocket::Listener();
    owner.Run([&] {
        TPKTSocket* client = Adopt(new TPKTSocket(), &NewLayer());
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->DataIndication(Buffer("queued before the connect"));
        client->Connect(kLoopback, server.Port());
        client->DataExpeditedIndication(Buffer(Pattern(300)));
    });
    PlainSocket peer = server.Accept();
    const std::string expected = std::string("\x03\x00\x00\x1d", 4) + "queued before the connect" +
                                 std::string("\x03\x00\x01\x30", 4) + Pattern(300);
    EXPECT_EQ(peer.ReadExactly(expected.size(), 60000), expected);
}

}  // namespace
