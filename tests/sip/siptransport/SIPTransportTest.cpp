/*
 * Drives the SIP transport through real loopback sockets and checks what the sockets and a stub
 * stack see, after testing the TCP stream framer on its own. The fixture starts the transport on a
 * separate owner thread, and what belongs to that thread, such as the send queue and the
 * connection and peer counts, is reached through owner.Run. Incoming messages pass from the socket
 * through the transport to the stub, which records them, counts them and queues an answer. A test
 * therefore waits for a counter or an answer before it looks at a record. Time limits are passed
 * by advancing a test clock instead of sleeping.
 */
#include "sip/siptransport/SIPTransport.h"

#include "kernel/OSClock.h"
#include "sip/siptransport/SIPStreamFramer.h"
#include "sip/siptransport/SIPTransMsg.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/sip/siptransport/StubUserAgent.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <memory>
#include <string>
#include <vector>

namespace {

// Each line in extra must bring its own CRLF, because the empty line that ends the head is added
// straight after it. With an empty extra the head is still complete and carries no Content-Length
// at all.
std::string Request(const std::string& method, const std::string& callId, const std::string& via,
                    const std::string& extra = "", const std::string& body = "") {
    return method + " sip:stub@127.0.0.1 SIP/2.0\r\nVia: " + via +
           "\r\nFrom: <sip:alice@127.0.0.1>;tag=a1\r\nTo: <sip:stub@127.0.0.1>\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n" + extra + "\r\n" + body;
}

// The branch is built from the Call-ID, so requests with different Call-IDs also differ in their
// Via branch.
std::string Options(const std::string& callId, const std::string& transport = "UDP") {
    return Request("OPTIONS", callId, "SIP/2.0/" + transport + " 127.0.0.1:5099;branch=z9hG4bK-" + callId,
                   "Content-Length: 0\r\n");
}

// Reads until the bytes hold count status lines that begin with status.
std::string ReadAnswers(PlainSocket& socket, const std::string& status, int count) {
    std::string bytes;
    auto have = [&] {
        int n = 0;
        // The count starts over on the whole buffer after each read, so a status line split
        // between two reads is still found.
        for (size_t at = bytes.find(status); at != std::string::npos; at = bytes.find(status, at + 1))
            ++n;
        return n >= count;
    };
    while (!have()) {
        // An empty read ends the wait. The caller then gets what came so far, and its own check
        // fails with those bytes instead of looping forever.
        std::string more = socket.Read(65536, 60000);
        if (more.empty())
            break;
        bytes += more;
    }
    return bytes;
}

class TransportTest : public testing::Test {
protected:
    void SetUp() override { Open(SIPTransport::Limits()); }
    void TearDown() override {
        // Kept messages and the transport are used on the owner's thread, so they are also
        // destroyed there, the messages first.
        owner.Run([&] {
            stack.kept.clear();
            transport.reset();
        });
    }

    void Open(const SIPTransport::Limits& limits) {
        // The old transport is reset before the new one is built; a plain assignment would have
        // both alive for a moment. A failed ASSERT_TRUE leaves only the lambda, so in SetUp a
        // transport that did not start shows up as port still being 0 in the check below.
        owner.Run([&] {
            transport.reset();
            transport = std::make_unique<SIPTransport>(&stack, 0, 0, limits);
            ASSERT_TRUE(transport->Start());
            stack.transport = transport.get();
            port = transport->Port();
        });
        ASSERT_NE(port, 0);
        // UDP and TCP must share one port number, since the tests use port for both kinds of
        // socket.
        ASSERT_EQ(transport->TCPPort(), port);
    }

    PlainSocket Connect() {
        PlainSocket s(SOCK_STREAM);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(s.Connect(port));
        return s;
    }

    // The message the stack saw last.
    StubUserAgent::Seen Last() {
        // Before any message has come this gives an empty Seen, so comparisons fail cleanly
        // instead of reading past an empty list.
        auto seen = stack.SeenMessages();
        return seen.empty() ? StubUserAgent::Seen() : seen.back();
    }

    TriggerThread owner;
    StubUserAgent stack;
    std::unique_ptr<SIPTransport> transport;
    unsigned short port = 0;
};

// ---- Framing -----------------------------------------------------------------------------------

TEST(SIPStreamFramerTest, ContentLengthOfAHead) {
    // Accepted forms are the full name in any case, the compact name l, a value folded onto the
    // next line, and a repeated header with equal values. An "l:" inside another header's value
    // does not count, and a missing header reads as 0. A sign, a non-digit, an empty value, a
    // number that is too large and two different values are refused.
    struct Case {
        const char* head;
        bool ok;
        size_t length;
    } cases[] = {
        {"INVITE x SIP/2.0\r\nContent-Length: 12\r\n\r\n", true, 12},
        {"INVITE x SIP/2.0\r\nl:3\r\n\r\n", true, 3},
        {"INVITE x SIP/2.0\r\ncontent-length:\r\n 7\r\n\r\n", true, 7},
        {"INVITE x SIP/2.0\r\nCall-ID: l: 9\r\n\r\n", true, 0},
        {"INVITE x SIP/2.0\r\nContent-Length: 4\r\nl: 4\r\n\r\n", true, 4},
        {"INVITE x SIP/2.0\r\nContent-Length: -1\r\n\r\n", false, 0},
        {"INVITE x SIP/2.0\r\nContent-Length: 1e3\r\n\r\n", false, 0},
        {"INVITE x SIP/2.0\r\nContent-Length:\r\n\r\n", false, 0},
        {"INVITE x SIP/2.0\r\nContent-Length: 99999999999\r\n\r\n", false, 0},
        {"INVITE x SIP/2.0\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n", false, 0},
    };
    for (const Case& c : cases) {
        size_t length = 0;
        EXPECT_EQ(SIPStreamFramer::ReadContentLength(c.head, &length), c.ok) << c.head;
        // After a refusal the length is not looked at, so the test asks nothing of its value.
        if (c.ok) {
            EXPECT_EQ(length, c.length) << c.head;
        }
    }
}

TEST(SIPStreamFramerTest, AMessageSplitIntoSingleBytesComesOutOnceWhole) {
    // The announced 6 bytes are "body" and its CRLF, so a body that ends like a header line must
    // still be counted by length.
    const std::string message = Request("INFO", "split", "SIP/2.0/TCP 127.0.0.1", "Content-Length: 6\r\n", "body\r\n");
    SIPStreamFramer framer(SIPTransport::kMaxTCPMessage);
    std::vector<std::string> out;
    for (size_t i = 0; i < message.size(); ++i) {
        ASSERT_EQ(framer.Feed(&message[i], 1, out), SIPStreamFramer::kOk);
        // Nothing may come out before the last byte, neither at the end of the head nor within the
        // body.
        ASSERT_EQ(out.size(), i + 1 == message.size() ? 1u : 0u) << "after byte " << i;
    }
    EXPECT_EQ(out[0], message);
    EXPECT_FALSE(framer.HasPartial());
}

TEST(SIPStreamFramerTest, EveryMessageOfOneSegmentComesOutAndTheRestWaits) {
    const std::string a = Request("INFO", "a", "SIP/2.0/TCP 127.0.0.1", "Content-Length: 2\r\n", "xy");
    const std::string b = Request("INFO", "b", "SIP/2.0/TCP 127.0.0.1", "");
    const std::string c = Request("INFO", "c", "SIP/2.0/TCP 127.0.0.1", "Content-Length: 3\r\n", "z");
    // Empty lines before and between messages are skipped. As b announces no length it ends with
    // its head, and c starts right behind it. Of the 3 body bytes c announces only "z" is here, so
    // c stays in the framer until "zz" arrives.
    const std::string segment = "\r\n\r\n" + a + "\r\n" + b + c;
    SIPStreamFramer framer(SIPTransport::kMaxTCPMessage);
    std::vector<std::string> out;
    ASSERT_EQ(framer.Feed(segment.data(), segment.size(), out), SIPStreamFramer::kOk);
    EXPECT_EQ(out, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(framer.HasPartial());
    ASSERT_EQ(framer.Feed("zz", 2, out), SIPStreamFramer::kOk);
    // Feed appends to out, so a and b are still there and c becomes the third entry.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], c + "zz");
}

TEST(SIPStreamFramerTest, AnOversizedOrUnframableStreamEnds) {
    std::vector<std::string> out;
    SIPStreamFramer big(1000);
    // The head is under 200 bytes and no body is sent, but head plus 900 exceeds the limit of
    // 1000. The framer must refuse on the announcement without waiting for the body.
    const std::string announced = Request("INFO", "big", "SIP/2.0/TCP 127.0.0.1", "Content-Length: 900\r\n");
    EXPECT_EQ(big.Feed(announced.data(), announced.size(), out), SIPStreamFramer::kOversized);
    EXPECT_TRUE(big.Failed());

    SIPStreamFramer endless(1000);
    // One byte more than the limit and no end of head: without this check such a stream would be
    // buffered without end.
    const std::string noEnd(1001, 'a');
    EXPECT_EQ(endless.Feed(noEnd.data(), noEnd.size(), out), SIPStreamFramer::kOversized);

    SIPStreamFramer bad(1000);
    const std::string negative = Request("INFO", "neg", "SIP/2.0/TCP 127.0.0.1", "Content-Length: -2\r\n") + "xx";
    EXPECT_EQ(bad.Feed(negative.data(), negative.size(), out), SIPStreamFramer::kBadLength);
    // The framer keeps the offending head, including its closing empty line but without the "xx"
    // behind it.
    EXPECT_EQ(bad.BadHead(), negative.substr(0, negative.size() - 2));
    EXPECT_TRUE(out.empty());
}

// ---- TCP ---------------------------------------------------------------------------------------

TEST_F(TransportTest, TcpDeliversCoalescedAndSplitMessagesAndAnswersKeepAlives) {
    PlainSocket s = Connect();
    // A ping on the idle stream gets one line end back.
    ASSERT_TRUE(s.SendAll("\r\n\r\n"));
    EXPECT_EQ(s.ReadExactly(2, 60000), "\r\n");

    // Both requests go out in one write, so the transport has to take two messages from what may
    // be a single read.
    ASSERT_TRUE(s.SendAll(Options("one", "TCP") + Options("two", "TCP")));
    std::string answers = ReadAnswers(s, "SIP/2.0 200 OK", 2);
    EXPECT_NE(answers.find("Call-ID: one"), std::string::npos) << answers;
    EXPECT_NE(answers.find("Call-ID: two"), std::string::npos) << answers;

    // A message whose body comes later; the empty line pair inside it is
    // stream data, not a ping.
    const std::string info =
        Request("INFO", "later", "SIP/2.0/TCP 127.0.0.1:5099;branch=z9hG4bK-l", "Content-Length: 8\r\n", "ab\r\n\r\ncd");
    // The last 6 bytes are CRLF CRLF "cd", so the second write begins with exactly the bytes that
    // count as a ping on an idle stream.
    const size_t cut = info.size() - 6;
    ASSERT_TRUE(s.SendAll(info.substr(0, cut)));
    ASSERT_TRUE(s.SendAll(info.substr(cut)));
    answers = ReadAnswers(s, "SIP/2.0 200 OK", 1);
    EXPECT_NE(answers.find("Call-ID: later"), std::string::npos) << answers;
    EXPECT_EQ(Last().body, "ab\r\n\r\ncd");
    // The three are one, two and later; the ping never reaches the stack.
    EXPECT_EQ(stack.received.load(), 3);
}

TEST_F(TransportTest, TcpGoesOnAfterAMessageThatDoesNotParse) {
    PlainSocket s = Connect();
    // The first message is no valid request but has a proper end of head and a length, so the
    // framer can step over it and the connection stays usable.
    ASSERT_TRUE(s.SendAll("NOT A REQUEST\r\nContent-Length: 0\r\n\r\n" + Options("after", "TCP")));
    std::string answers = ReadAnswers(s, "SIP/2.0 200 OK", 1);
    EXPECT_NE(answers.find("Call-ID: after"), std::string::npos) << answers;
}

TEST_F(TransportTest, TcpClosesOnAnOversizedMessage) {
    PlainSocket s = Connect();
    // Only the head is sent. The announced 70000 bytes are enough to end the connection, and
    // nothing is sent back before it closes.
    ASSERT_TRUE(s.SendAll(Request("INFO", "huge", "SIP/2.0/TCP 127.0.0.1:5099;branch=z9hG4bK-h",
                                  "Content-Length: 70000\r\n")));
    EXPECT_EQ(s.ReadAll(60000), "");
    ASSERT_TRUE(WaitUntil([&] {
        // Starting at 1 keeps the wait from succeeding unless the count was really read. The wait
        // itself is needed because the client may see the close before the transport has dropped
        // its record.
        size_t n = 1;
        owner.Run([&] { n = transport->ConnectionCount(); });
        return n == 0;
    }));
    EXPECT_EQ(stack.received.load(), 0);
}

// ---- Content-Length over both transports -------------------------------------------------------

enum Outcome { kDelivered, kAnswered400, kStackAnswers400, kNotOnThisTransport };

// Every row is sent over UDP and TCP with the outcome expected for each. With kAnswered400 the
// transport replies itself and the stack sees nothing; with kStackAnswers400 the message is handed
// to FormErrorResponse. The row without a length shows the main difference: a datagram's end
// bounds the body, giving "abcd", while on a stream a missing length means an empty body.
TEST_F(TransportTest, ContentLengthTable) {
    struct Case {
        const char* name;
        std::string extra;
        std::string body;
        Outcome udp;
        Outcome tcp;
        std::string deliveredBody;  // on UDP; TCP delivers tcpBody
        std::string tcpBody;
    } cases[] = {
        {"exact", "Content-Length: 4\r\n", "abcd", kDelivered, kDelivered, "abcd", "abcd"},
        {"bytes after the body", "Content-Length: 2\r\n", "ab", kDelivered, kDelivered, "ab", "ab"},
        {"negative", "Content-Length: -1\r\n", "abcd", kAnswered400, kAnswered400, "", ""},
        {"not a number", "Content-Length: four\r\n", "abcd", kAnswered400, kAnswered400, "", ""},
        {"conflicting", "Content-Length: 4\r\nContent-Length: 5\r\n", "abcde", kAnswered400, kAnswered400, "", ""},
        {"body shorter than announced", "Content-Length: 10\r\n", "abcd", kAnswered400, kNotOnThisTransport, "", ""},
        {"none", "", "abcd", kDelivered, kDelivered, "abcd", ""},
        {"a body of ours that does not read", "Content-Type: application/sdp\r\nContent-Length: 9\r\n", "garbage\r\n",
         kStackAnswers400, kStackAnswers400, "", ""},
        {"a body of another kind", "Content-Type: text/plain\r\nContent-Length: 5\r\n", "hello", kDelivered,
         kDelivered, "hello", "hello"},
    };
    for (const Case& c : cases) {
        for (const char* kind : {"UDP", "TCP"}) {
            const bool tcp = std::string(kind) == "TCP";
            const Outcome expected = tcp ? c.tcp : c.udp;
            // A body shorter than announced is no error on a stream; the framer would simply wait
            // for the rest.
            if (expected == kNotOnThisTransport)
                continue;
            SCOPED_TRACE(std::string(c.name) + " over " + kind);
            // The stack lives through all rows, so each row compares against the counts taken just
            // before it.
            const int received = stack.received.load();
            const int errors = stack.errors.load();
            // The rport parameter makes the answer over UDP come back to this socket's own port;
            // without it the answer would go to the 5099 in the Via.
            const std::string text = Request("MESSAGE", std::string("cl-") + c.name,
                                             std::string("SIP/2.0/") + kind + " 127.0.0.1:5099;rport;branch=z9hG4bK-c",
                                             c.extra, c.body);
            PlainSocket s(tcp ? SOCK_STREAM : SOCK_DGRAM);
            if (tcp) {
                ASSERT_TRUE(s.Connect(port));
                ASSERT_TRUE(s.SendAll(text));
            } else {
                ASSERT_TRUE(s.SendTo(text, port));
            }
            switch (expected) {
            case kDelivered:
                ASSERT_NE(ReadAnswers(s, "SIP/2.0 200 OK", 1).find("SIP/2.0 200 OK"), std::string::npos);
                EXPECT_EQ(stack.received.load(), received + 1);
                EXPECT_EQ(Last().body, tcp ? c.tcpBody : c.deliveredBody);
                break;
            case kAnswered400:
                // rfind with position 0 tests for a prefix: the reply must begin with the 400
                // status line.
                EXPECT_EQ(s.Read(65536, 60000).rfind("SIP/2.0 400", 0), 0u);
                if (tcp) {
                    // After a bad length the start of the next message cannot be known, so the
                    // stream cannot go on.
                    EXPECT_EQ(s.ReadAll(60000), "") << "the connection closes";
                }
                EXPECT_EQ(stack.received.load(), received);
                break;
            case kStackAnswers400:
                // The stub sends nothing for these, so there is no answer to read and the test
                // waits for the counter. The code is stored before the counter rises, so back() is
                // valid here.
                ASSERT_TRUE(WaitUntil([&] { return stack.errors.load() == errors + 1; }));
                EXPECT_EQ(stack.ErrorCodes().back(), RC_400);
                EXPECT_EQ(stack.received.load(), received);
                break;
            case kNotOnThisTransport:
                break;
            }
        }
    }
}

// ---- Where answers go --------------------------------------------------------------------------

TEST_F(TransportTest, AnswersGoToTheSourceAddress) {
    // The answer always goes to the address the datagram came from, and the Via only chooses the
    // port: its own port, 5060 when it names none, or the source port when it asks for rport. The
    // received parameter is added when the Via's host differs from the source address, and with
    // rport even when they are equal.
    struct Case {
        std::string via;
        std::string sendPort;  // "source": the datagram's source port
        bool received;
        bool rport;
    } cases[] = {
        {"127.0.0.2:5099", "5099", true, false},
        {"127.0.0.1:5099", "5099", false, false},
        {"127.0.0.2", "5060", true, false},
        {"unchecked.invalid:5099", "5099", true, false},
        {"127.0.0.2:5099;rport", "source", true, true},
        {"127.0.0.1:5099;rport", "source", true, true},
    };
    // No name is given an address here, and the lookups asked for are recorded so the test can
    // show there were none.
    ScopedHostLookup lookups({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.via);
        PlainSocket s(SOCK_DGRAM);
        const std::string source = std::to_string(s.Port());
        const int received = stack.received.load();
        // The "hold-" Call-ID keeps the stub from answering, so nothing is sent to ports 5099 or
        // 5060, which this test does not own.
        ASSERT_TRUE(s.SendTo(Request("OPTIONS", "hold-reply", "SIP/2.0/UDP " + c.via + ";branch=z9hG4bK-r",
                                     "Content-Length: 0\r\n"),
                             port));
        // The stub stores its record before it raises the counter, so Last() is this request and
        // not the one from the previous row.
        ASSERT_TRUE(WaitUntil([&] { return stack.received.load() == received + 1; }));
        const StubUserAgent::Seen seen = Last();
        EXPECT_EQ(seen.receiveAddress, "127.0.0.1");
        EXPECT_EQ(seen.sendAddress, "127.0.0.1");
        EXPECT_EQ(seen.sendPort, c.sendPort == "source" ? source : c.sendPort);
        EXPECT_EQ(seen.topVia.find(";received=127.0.0.1") != std::string::npos, c.received) << seen.topVia;
        EXPECT_EQ(seen.topVia.find(";rport=" + source) != std::string::npos, c.rport) << seen.topVia;
    }
    EXPECT_TRUE(lookups.Asked().empty()) << "a host the message names is not looked up";

    // With rport the answer reaches the sender's socket; over TCP it takes
    // the connection whatever the Via says.
    PlainSocket udp(SOCK_DGRAM);
    // The Via names another host and port, so the read below succeeds only if the source of the
    // datagram wins.
    ASSERT_TRUE(udp.SendTo(Request("OPTIONS", "rport", "SIP/2.0/UDP 127.0.0.2:5099;rport;branch=z9hG4bK-q",
                                   "Content-Length: 0\r\n"),
                           port));
    EXPECT_EQ(udp.Read(65536, 60000).rfind("SIP/2.0 200 OK", 0), 0u);
    PlainSocket tcp = Connect();
    ASSERT_TRUE(tcp.SendAll(Request("OPTIONS", "tcp", "SIP/2.0/TCP 127.0.0.2:5099;branch=z9hG4bK-t",
                                    "Content-Length: 0\r\n")));
    EXPECT_NE(ReadAnswers(tcp, "SIP/2.0 200 OK", 1).find("received=127.0.0.1"), std::string::npos);
}

// ---- Sending -----------------------------------------------------------------------------------

TEST_F(TransportTest, AHostNameBeingLookedUpDelaysNoOtherMessage) {
    // The true makes a lookup hang until Release is called, which stands for a slow name server.
    ScopedHostLookup lookups({}, true);
    RecordingTransaction transaction;
    owner.Run([&] {
        auto* request = SIPMessage::Parse(SIPData(Options("to-a-name")));
        ASSERT_NE(request, nullptr);
        request->SetSendInfo(SIPData("slow.invalid"), SIPData("5060"), SIP_UDP);
        transport->QMsgFromTransaction(new SIPTransMsg(request, &transaction, true));
    });
    ASSERT_TRUE(WaitUntil([&] { return lookups.Started() == 1; }));

    // While the resolver is held in that lookup, another request is answered.
    PlainSocket s(SOCK_DGRAM);
    ASSERT_TRUE(s.SendTo(Request("OPTIONS", "meanwhile", "SIP/2.0/UDP 127.0.0.1:5099;rport;branch=z9hG4bK-m",
                                 "Content-Length: 0\r\n"),
                         port));
    EXPECT_EQ(s.Read(65536, 60000).rfind("SIP/2.0 200 OK", 0), 0u);
    // Still one lookup: the answer to the second request needed none, and the first was not asked
    // again.
    EXPECT_EQ(lookups.Started(), 1);
    EXPECT_EQ(transaction.errorCount.load(), 0);
    size_t waiting = 0;
    owner.Run([&] { waiting = transport->ResolvingCount(); });
    // The first message is still parked, neither sent nor reported as failed.
    EXPECT_EQ(waiting, 1u);

    // The name does not resolve: once the time for it has passed, the
    // transaction hears of it.
    lookups.Release();
    // The fixture opened the transport with default limits, so the default resolveMs is the time
    // that has to pass.
    OSClockSeam::Advance(SIPTransport::Limits().resolveMs);
    ASSERT_TRUE(WaitUntil([&] { return transaction.errorCount.load() == 1; }));
    EXPECT_EQ(transaction.Errors(), std::vector<int>{SIPTransport::kUnresolved});
}

TEST_F(TransportTest, AMessageForTcpOpensAConnectionAndReusesIt) {
    PlainSocket listener = PlainSocket::Listener();
    RecordingTransaction transaction;
    // Each call parses a fresh request and queues it on the owner's thread; the address and
    // transport set by SetSendInfo decide where it goes.
    auto queue = [&](const std::string& callId) {
        owner.Run([&] {
            auto* request = SIPMessage::Parse(SIPData(Options(callId, "TCP")));
            ASSERT_NE(request, nullptr);
            request->SetSendInfo(SIPData("127.0.0.1"), SIPData(static_cast<int>(listener.Port())), SIP_TCP);
            transport->QMsgFromTransaction(new SIPTransMsg(request, &transaction, true));
        });
    };
    queue("out-1");
    // Accepting between the two sends makes sure the first connection exists when the second
    // message is queued.
    PlainSocket far = listener.Accept();
    queue("out-2");
    std::string bytes;
    // TCP may deliver the two requests in one read or in pieces, so reading goes on until the
    // second Call-ID has shown up.
    while (bytes.find("Call-ID: out-2") == std::string::npos) {
        std::string more = far.Read(65536, 60000);
        if (more.empty())
            break;
        bytes += more;
    }
    EXPECT_NE(bytes.find("Call-ID: out-1"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("Call-ID: out-2"), std::string::npos) << bytes;
    size_t connections = 0;
    owner.Run([&] { connections = transport->ConnectionCount(); });
    // One connection for two messages to the same address and port proves the reuse.
    EXPECT_EQ(connections, 1u);
    EXPECT_EQ(transaction.errorCount.load(), 0);
}

// Each way a send can fail must be reported to its transaction exactly once: an unusable address
// or port, a refused TCP connection and a transport type that is not sent.
TEST_F(TransportTest, SendFailuresReachTheTransaction) {
    RecordingTransaction transaction;
    const unsigned short closed = UnusedPort();
    owner.Run([&] {
        struct {
            const char* address;
            unsigned short port;
            SIPTransportType type;
        } sends[] = {{"0.0.0.0", 5060, SIP_UDP}, {"", 5060, SIP_UDP}, {"127.0.0.1", 0, SIP_UDP},
                     {"127.0.0.1", closed, SIP_TCP}, {"127.0.0.1", 5061, SIP_TLS}};
        for (auto& send : sends) {
            auto* request = SIPMessage::Parse(SIPData(Options("fail")));
            ASSERT_NE(request, nullptr);
            request->SetSendInfo(SIPData(send.address), SIPData(static_cast<int>(send.port)), send.type);
            transport->QMsgFromTransaction(new SIPTransMsg(request, &transaction, true));
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return transaction.errorCount.load() == 5; }));
    // Nothing more comes once the connection's end is handled.
    ASSERT_TRUE(WaitUntil([&] {
        size_t n = 1;
        owner.Run([&] { n = transport->ConnectionCount(); });
        return n == 0;
    }));
    std::vector<int> errors = transaction.Errors();
    // The refused connection is reported later than the others, so the order of arrival is not
    // fixed. Sorting also means the expected list must stand in ascending order of the constants'
    // values; renumbering them can break this test.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<int>{SIPTransport::kUnresolved, SIPTransport::kUnresolved,
                                        SIPTransport::kUnresolved, SIPTransport::kConnectFailed,
                                        SIPTransport::kNotSent}));
}

TEST_F(TransportTest, QueuedEntriesCanBeFoundAndTakenBack) {
    // All steps share one Run, so the queue cannot be worked off between putting the entry in and
    // taking it out.
    owner.Run([&] {
        auto* request = SIPMessage::Parse(SIPData(Options("queued")));
        ASSERT_NE(request, nullptr);
        request->SetSendInfo(SIPData("127.0.0.1"), SIPData("5099"), SIP_UDP);
        // Queued from inside the owner's work: the trigger runs after it.
        transport->QMsgFromTransaction(new SIPTransMsg(request, nullptr, false));
        ASSERT_NE(transport->GetQdTransMsg(request), nullptr);
        // The entry must leave the queue before the request is deleted, or the queue would hold a
        // pointer to freed memory. Queued with false, the request stays the test's to delete; the
        // requests queued with true are not deleted by the tests.
        transport->RemoveQdTransMsg(request);
        EXPECT_EQ(transport->GetQdTransMsg(request), nullptr);
        delete request;
    });
}

// ---- Limits ------------------------------------------------------------------------------------

TEST_F(TransportTest, PeerRecordsConnectionsAndHalfMessagesExpire) {
    SIPTransport::Limits limits;
    limits.maxPeers = 2;
    // This replaces the transport from SetUp. The stub and its counters stay, but nothing has been
    // received yet, so counting starts at 0.
    Open(limits);
    for (int i = 0; i < 3; ++i) {
        // Each round uses a new socket and so a new source port. Three senders against a limit of
        // two must leave two records.
        PlainSocket s(SOCK_DGRAM);
        ASSERT_TRUE(s.SendTo(Options("peer" + std::to_string(i)), port));
        ASSERT_TRUE(WaitUntil([&] { return stack.received.load() == i + 1; }));
    }
    size_t peers = 0;
    owner.Run([&] { peers = transport->PeerCount(); });
    EXPECT_EQ(peers, 2u);

    // A half message is dropped after its time; what follows frames afresh.
    PlainSocket s = Connect();
    ASSERT_TRUE(s.SendAll("OPTIONS sip:stub@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] {
        size_t n = 0;
        owner.Run([&] { n = transport->ConnectionCount(); });
        return n == 1;
    }));
    // Wait until those bytes are in: the stack answers the message that follows
    // them only when they were dropped first.
    PlainSocket probe(SOCK_DGRAM);
    ASSERT_TRUE(probe.SendTo(Options("probe"), port));
    ASSERT_TRUE(WaitUntil([&] { return stack.received.load() == 4; }));
    // The clock alone drops nothing; Housekeeping is called by hand to apply the limit at once. If
    // the half head survived, the next request would be read as the rest of its Via line and get
    // no answer of its own.
    OSClockSeam::Advance(limits.partialMessageMs);
    owner.Run([&] { transport->Housekeeping(); });
    ASSERT_TRUE(s.SendAll(Options("fresh", "TCP")));
    EXPECT_NE(ReadAnswers(s, "SIP/2.0 200 OK", 1).find("Call-ID: fresh"), std::string::npos);

    // Idle records and connections go.
    OSClockSeam::Advance(limits.peerIdleMs);
    owner.Run([&] {
        transport->Housekeeping();
        peers = transport->PeerCount();
    });
    EXPECT_EQ(peers, 0u);
    EXPECT_EQ(s.ReadAll(60000), "") << "the idle connection is closed";
}

// ---- STUN --------------------------------------------------------------------------------------

std::string Attribute(unsigned type, const std::string& value) {
    // Type and length are two bytes each, high byte first. The length counts the value only, while
    // zero bytes fill the attribute up to a multiple of 4: a 6-byte text has length 6 and takes 4
    // + 6 + 2 = 12 bytes.
    std::string a{static_cast<char>(type >> 8), static_cast<char>(type), static_cast<char>(value.size() >> 8),
                  static_cast<char>(value.size())};
    a += value;
    while (a.size() % 4 != 0)
        a += '\0';
    return a;
}

std::string Address(unsigned family, unsigned port, uint32_t address) {
    // A zero byte, the family, then port and address with the high byte first; port 4000 becomes
    // 0x0F 0xA0. The braces build the string from single characters, so zero bytes are kept.
    return std::string{0, static_cast<char>(family), static_cast<char>(port >> 8), static_cast<char>(port),
                       static_cast<char>(address >> 24), static_cast<char>(address >> 16),
                       static_cast<char>(address >> 8), static_cast<char>(address)};
}

std::string BindingResponse(const unsigned char* id, const std::string& attributes, int lengthDelta = 0) {
    // lengthDelta falsifies only the length field, not the data. A mapped address attribute takes
    // 12 bytes, so 4 announces 16, more than is there, and -4 announces 8, which cuts through the
    // attribute.
    const size_t n = attributes.size() + lengthDelta;
    std::string m{0x01, 0x01, static_cast<char>(n >> 8), static_cast<char>(n)};
    m.append(reinterpret_cast<const char*>(id), 16);
    return m + attributes;
}

TEST_F(TransportTest, StunAnswersReachTheRegistrationOnlyFromItsServer) {
    RecordingRegistration registration;
    registration.server.sin_family = AF_INET;
    registration.server.sin_addr.s_addr = htonl(0x7F000001);
    registration.server.sin_port = htons(3478);
    // The first four bytes are the STUN magic cookie 0x2112A442 and the other twelve the
    // transaction id; the stub compares all sixteen.
    const unsigned char id[16] = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::memcpy(registration.id, id, 16);
    stack.registration = &registration;
    const uint32_t publicAddress = 0xC6336401;  // 198.51.100.1
    const std::string mapped = Attribute(0x0001, Address(1, 4000, 0x0A000001));
    // The port is XORed with the upper half of the cookie and the address with all of it. Port
    // 5070 is 0x13CE and travels as 0x32DC; 0xC6336401 travels as 0xE721C043.
    const std::string xorMapped = Attribute(0x0020, Address(1, 5070 ^ 0x2112, publicAddress ^ 0x2112A442));
    // The older attribute number for the same encoding. Its row puts it before the plain address
    // and the other row puts the XORed one after it, so the preference cannot depend on order.
    const std::string oldXor = Attribute(0x8020, Address(1, 5070 ^ 0x2112, publicAddress ^ 0x2112A442));
    const unsigned char otherId[16] = {9};
    struct Case {
        const char* name;
        std::string datagram;
        unsigned short sourcePort;
        std::vector<std::string> results;
    } cases[] = {
        {"mapped", BindingResponse(id, mapped), 3478, {"10.0.0.1:4000"}},
        {"xor wins over mapped", BindingResponse(id, mapped + xorMapped), 3478, {"198.51.100.1:5070"}},
        {"old xor type", BindingResponse(id, oldXor + mapped), 3478, {"198.51.100.1:5070"}},
        {"padded server text first", BindingResponse(id, Attribute(0x8022, "coturn") + xorMapped), 3478,
         {"198.51.100.1:5070"}},
        {"from another port", BindingResponse(id, mapped), 3479, {}},
        {"another transaction", BindingResponse(otherId, mapped), 3478, {}},
        {"length beyond the datagram", BindingResponse(id, mapped, 4), 3478, {}},
        {"attribute beyond the length", BindingResponse(id, mapped, -4), 3478, {}},
        {"IPv6 family", BindingResponse(id, Attribute(0x0001, Address(2, 4000, 1))), 3478, {}},
        {"short address", BindingResponse(id, Attribute(0x0001, "\x00\x01\x0f")), 3478, {}},
        {"header only, cut", std::string("\x01\x01\x00\x00", 4), 3478, {}},
        {"a binding request", std::string("\x00\x01\x00\x00", 4) + std::string(16, 'x'), 3478, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = registration.results.load();
        sockaddr_in source = registration.server;
        source.sin_port = htons(c.sourcePort);
        owner.Run([&] {
            // The datagram is handed in directly with a made-up source, so no socket has to own
            // port 3478. Run returns only when the work is done, so the results can be read at
            // once.
            transport->DatagramReceived(reinterpret_cast<const unsigned char*>(c.datagram.data()), c.datagram.size(),
                                        source, port);
        });
        std::vector<std::string> results = registration.Results();
        // The registration collects results over all rows; dropping the earlier ones leaves what
        // this datagram caused, which is nothing for the refused ones.
        results.erase(results.begin(), results.begin() + before);
        EXPECT_EQ(results, c.results);
    }
    // Neither good nor malformed STUN datagrams may be passed on as SIP messages.
    EXPECT_EQ(stack.received.load(), 0);
}

}  // namespace
