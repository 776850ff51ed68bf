// The stack's routing of received messages that match no transaction: the
// answers it gives itself (481, 505, 400, 416), what it never answers, where
// its answers go, and which user agent, registrar, notifier or subscriber
// takes a request. A real stack with its transport on loopback; a UDP
// socket plays the far end.

#include "sip/sipcall/SIP.h"

#include "kernel/OSClock.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/sip/sipcall/FakeUserAgent.h"
#include "tests/sip/siptransaction/SIPTransactionFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The parts of a request that the tests vary; Text turns them into the wire form. An empty string
// means the usual value, so a test names only what matters to it. Left alone, it is a BYE without
// To tag, which belongs to no call.
struct Request {
    std::string method = "BYE";
    std::string line;  // the whole request line, when not the usual one
    std::string callId = "call-1";
    std::string fromTag = "far1";
    // Empty leaves the tag parameter out altogether, as in a request that opens a dialog.
    std::string toTag;
    // Has no effect when via is set: that value is taken whole and must carry its own branch.
    std::string branch = "z9hG4bK-r1";
    std::string via;   // the Via value, when not the peer's own
    // Empty takes method, so that the CSeq agrees with the request line.
    std::string cseqMethod;
};

// The first line of a message: the status line of a response or the request line of a request.
// With no line end, find gives npos and the whole text comes back, so an empty read stays empty
// and fails the comparisons made with it.
std::string StatusOf(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// Header names in the order they stand, repeats included, so that a comparison also catches an
// added, missing or moved header.
std::vector<std::string> HeaderNames(const std::string& text) {
    std::vector<std::string> names;
    std::istringstream lines(text);
    std::string line;
    // The start line is read and dropped, as it is no header.
    std::getline(lines, line);
    // getline cuts at the line feed and leaves the carriage return, so the blank line that ends
    // the headers reads as a lone "\r".
    while (std::getline(lines, line) && line != "\r")
        names.push_back(line.substr(0, line.find(':')));
    return names;
}

// The value of the first header of that name, or an empty string when there is none. The search
// includes the line end before the name, so "To" cannot match inside a longer name; the name must
// be spelled and cased as in the message.
std::string HeaderValue(const std::string& text, const std::string& name) {
    size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    // Skips the two characters of the line end, the name, and the colon and blank: for "To" that
    // is 2 + 4 = 6 characters.
    at += name.size() + 4;
    return text.substr(at, text.find("\r\n", at) - at);
}

// Runs a stack on the thread of owner and plays the far end from the test's own thread through
// peer. The two sides meet in datagrams or inside owner.Run; the helpers below wrap the reads of
// stack and agent state in such calls, which keeps the test from racing the stack.
class RoutingTest : public testing::Test {
protected:
    void SetUp() override {
        owner.Run([&] {
            // 0x7F000001 is 127.0.0.1. The port is passed as 0, and the one in use is read back
            // from localPort, so tests do not depend on a fixed port being free.
            stack = std::make_unique<SIP>(nullptr, L"sipproxyserver", 0x7F000001, 0);
            port = stack->localPort;
            // Stands in for the making of real agents. The list keeps a plain pointer to each
            // agent made here, and its length tells a test whether a request opened a new call. It
            // must be set before the first datagram is sent.
            stack->makeUserAgent = [this](SIPCall*) {
                auto* agent = new FakeUserAgent(stack.get());
                made.push_back(agent);
                return agent;
            };
            registrar = new RecordingUser(stack.get());
            notifier = new RecordingUser(stack.get());
            subscriber = new RecordingUser(stack.get());
            stack->SetRegistrar(registrar);
            stack->SetNotifier(notifier);
            stack->SetSubscriber(subscriber);
        });
        // Checked outside the block above because a failed ASSERT leaves only the function it
        // stands in; inside the lambda it would not end SetUp.
        ASSERT_NE(port, 0);
    }
    // The stack is destroyed on its own thread, while the thread and the list its factory writes
    // to still exist. A test that has already reset it loses nothing, as resetting an empty
    // pointer does nothing.
    void TearDown() override {
        owner.Run([&] { stack.reset(); });
    }

    // Builds the datagram from the fields. The Via names the port of peer unless from gives
    // another, so that answers sent to the Via port reach the socket the test reads.
    std::string Text(const Request& r, unsigned short from = 0) {
        std::string p = std::to_string(from != 0 ? from : peer.Port());
        std::string line = !r.line.empty() ? r.line : r.method + " sip:me@127.0.0.1:" + std::to_string(port) + " SIP/2.0";
        std::string via = !r.via.empty() ? r.via : "SIP/2.0/UDP 127.0.0.1:" + p + ";branch=" + r.branch;
        return line + "\r\nVia: " + via + "\r\nFrom: <sip:far@127.0.0.1>;tag=" + r.fromTag +
               "\r\nTo: <sip:me@127.0.0.1>" + (r.toTag.empty() ? "" : ";tag=" + r.toTag) + "\r\nCall-ID: " + r.callId +
               "\r\nCSeq: 5 " + (r.cseqMethod.empty() ? r.method : r.cseqMethod) +
               "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    }
    // A failed ASSERT here ends only Send; the test goes on and then fails at its next read.
    void Send(const std::string& text) { ASSERT_TRUE(peer.SendTo(text, port)); }
    std::string Read() { return peer.Read(65536, 60000); }
    // The next datagram that is no 100 Trying.
    std::string ReadFinal() {
        // Bounded, so that a stack sending nothing but 100 Trying fails the test instead of
        // hanging it. The empty string returned at the end matches no expected status.
        for (int n = 0; n < 8; ++n) {
            std::string text = Read();
            // An empty text is handed back at once, as waiting again for a datagram that did not
            // come would only multiply the delay.
            if (text.empty() || StatusOf(text).find(" 100 ") == std::string::npos)
                return text;
        }
        return "";
    }
    // A BYE of no dialog, whose 481 shows that what was sent before it got
    // no answer of its own.
    void ExpectOnlyTheMarkerAnswered() {
        // The marker has a Call-ID and branch of its own so that it cannot be taken for a copy of
        // an earlier request. Had anything sent before it been answered, that answer would be read
        // first and the Call-ID check would fail. This proves silence without waiting for a
        // timeout.
        Request marker;
        marker.callId = "marker";
        marker.branch = "z9hG4bK-marker";
        Send(Text(marker));
        std::string answer = Read();
        EXPECT_EQ(StatusOf(answer), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
        EXPECT_EQ(HeaderValue(answer, "Call-ID"), "marker");
    }
    // Puts an agent that already has a dialog straight on the stack's list. It does not pass
    // through makeUserAgent, so Made() does not count it and a test can still demand that no new
    // agent appears.
    FakeUserAgent* AgentWithDialog(const FakeUserAgent::Dialog& d) {
        FakeUserAgent* agent = nullptr;
        owner.Run([&] {
            agent = new FakeUserAgent(stack.get());
            agent->dialogs.push_back(d);
            stack->proxyServers.Append(agent);
        });
        return agent;
    }
    // Read on the stack's thread, where the factory appends to the list.
    size_t Made() {
        size_t n = 0;
        owner.Run([&] { n = made.size(); });
        return n;
    }
    // Returns a copy taken on the stack's thread, so the caller may compare it while the agent
    // goes on recording.
    std::vector<std::string> RequestsOf(FakeUserAgent* agent) {
        std::vector<std::string> out;
        owner.Run([&] { out = agent->requests; });
        return out;
    }

    // Declared first and so destroyed last: the thread outlives the stack and what the stack
    // refers to.
    TriggerThread owner;
    std::unique_ptr<SIP> stack;
    // Plain pointers that the fixture never deletes.
    std::vector<FakeUserAgent*> made;
    RecordingUser* registrar = nullptr;
    RecordingUser* notifier = nullptr;
    RecordingUser* subscriber = nullptr;
    PlainSocket peer{SOCK_DGRAM};
    unsigned short port = 0;
};

TEST_F(RoutingTest, AByeOfNoCallIsAnswered481WithTheRequestsHeadersAndOurs) {
    Send(Text(Request()));
    std::string answer = Read();
    EXPECT_EQ(StatusOf(answer), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    // The whole list is compared: the first five headers come from the request, the last four are
    // added by the stack.
    EXPECT_EQ(HeaderNames(answer), (std::vector<std::string>{"Via", "From", "To", "Call-ID", "CSeq", "Allow",
                                                             "User-Agent", "Supported", "Content-Length"}));
    EXPECT_EQ(HeaderValue(answer, "Via"), "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) + ";branch=z9hG4bK-r1");
    EXPECT_EQ(HeaderValue(answer, "From"), "<sip:far@127.0.0.1>;tag=far1");
    std::string to = HeaderValue(answer, "To");
    // rfind with position 0 is a test for a prefix. The request had no To tag, so the tag found
    // here was put in by the stack.
    ASSERT_EQ(to.rfind("<sip:me@127.0.0.1>;tag=", 0), 0u) << to;
    // The test cannot know the tag's value, so it checks only that 36 characters follow the
    // prefix.
    EXPECT_EQ(to.size(), std::string("<sip:me@127.0.0.1>;tag=").size() + 36);
    EXPECT_EQ(HeaderValue(answer, "Call-ID"), "call-1");
    EXPECT_EQ(HeaderValue(answer, "CSeq"), "5 BYE");
    EXPECT_EQ(HeaderValue(answer, "Allow"), "INVITE,ACK,BYE,CANCEL,OPTIONS,INFO,SUBSCRIBE");
    EXPECT_EQ(HeaderValue(answer, "Supported"), "timer");
    EXPECT_EQ(HeaderValue(answer, "Content-Length"), "0");
    EXPECT_EQ(Made(), 0u);
}

TEST_F(RoutingTest, EveryViaOfTheRequestComesBackInOrder) {
    Request r;
    // Three hops in two header lines: the first line holds two values parted by a comma, and the
    // embedded line end starts the second. Both ways of listing hops must survive.
    r.via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
            ";branch=z9hG4bK-top, SIP/2.0/UDP 10.1.1.1:5062;branch=z9hG4bK-mid\r\nVia: SIP/2.0/TCP 10.2.2.2;branch=z9hG4bK-low";
    Send(Text(r));
    std::string answer = Read();
    EXPECT_EQ(StatusOf(answer), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    size_t top = answer.find("branch=z9hG4bK-top");
    size_t mid = answer.find("branch=z9hG4bK-mid");
    size_t low = answer.find("branch=z9hG4bK-low");
    // Only the last position needs this check. npos is the largest size_t, so a missing top or mid
    // fails its comparison below, while a missing low would let the second one pass.
    ASSERT_NE(low, std::string::npos) << answer;
    EXPECT_LT(top, mid);
    EXPECT_LT(mid, low);
}

TEST_F(RoutingTest, RequestsTheStackCannotTakeAreAnsweredWithTheirCode) {
    const std::string me = "sip:me@127.0.0.1:" + std::to_string(port);
    // An empty line means the usual request line for the method; the other cases spell out a line
    // that is wrong in one respect.
    struct Case {
        const char* what;
        std::string method;
        std::string line;
        std::string status;
    } cases[] = {
        {"CANCEL of no call", "CANCEL", "", "SIP/2.0 481 Call Leg/Transaction Does Not Exist"},
        {"INFO of no call", "INFO", "", "SIP/2.0 481 Call Leg/Transaction Does Not Exist"},
        {"NOTIFY without To tag", "NOTIFY", "", "SIP/2.0 481 Call Leg/Transaction Does Not Exist"},
        {"another version", "INVITE", "INVITE " + me + " SIP/3.0", "SIP/2.0 505 SIP Version not supported"},
        {"angle brackets", "INVITE", "INVITE <" + me + "> SIP/2.0", "SIP/2.0 400 Bad Request"},
        {"a blank inside", "OPTIONS", "OPTIONS sip:me @127.0.0.1 SIP/2.0", "SIP/2.0 400 Bad Request"},
        {"no version", "INVITE", "INVITE " + me, "SIP/2.0 400 Bad Request"},
        {"scheme not served", "INVITE", "INVITE http://127.0.0.1/me SIP/2.0", "SIP/2.0 416 Unsupported URI Scheme"},
        {"scheme not served, BYE", "BYE", "BYE mailto:me@127.0.0.1 SIP/2.0", "SIP/2.0 416 Unsupported URI Scheme"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        r.method = c.method;
        r.line = c.line;
        // A new Call-ID and branch for each case, such as case-1 with z9hG4bK-case1, keep a
        // request from being absorbed as a copy of the one before. The Call-ID also ties the
        // answer to its case.
        r.callId = "case-" + std::to_string(++n);
        r.branch = "z9hG4bK-case" + std::to_string(n);
        Send(Text(r));
        // An INVITE may draw a 100 Trying before its final answer, so provisional 100s are
        // skipped.
        std::string answer = ReadFinal();
        EXPECT_EQ(StatusOf(answer), c.status);
        EXPECT_EQ(HeaderValue(answer, "Call-ID"), r.callId);
        EXPECT_NE(HeaderValue(answer, "To").find(";tag="), std::string::npos);
    }
    // None of them reached a user agent.
    EXPECT_EQ(Made(), 0u);
}

TEST_F(RoutingTest, TheParsersAnswersLeaveThroughTheStack) {
    // A method no one knows: the parser's own 405, sent by the stack.
    Request unknown;
    unknown.method = "FROBNICATE";
    unknown.callId = "unknown";
    Send(Text(unknown));
    std::string answer = Read();
    EXPECT_EQ(StatusOf(answer), "SIP/2.0 405 Method Not Allowed");
    EXPECT_EQ(HeaderValue(answer, "Call-ID"), "unknown");
    // A request without Call-ID: the stack's 400, with what the request had.
    Request noCallId;
    noCallId.branch = "z9hG4bK-nocallid";
    std::string text = Text(noCallId);
    size_t at = text.find("Call-ID: ");
    // Cuts the header together with its line end: for "Call-ID: call-1" that is 15 + 2 = 17
    // characters. A line end left behind would make a blank line and end the headers early.
    text.erase(at, text.find("\r\n", at) + 2 - at);
    Send(text);
    answer = Read();
    EXPECT_EQ(StatusOf(answer), "SIP/2.0 400 Bad Request");
    // With no Call-ID to compare, the branch in the returned Via shows which request this answers.
    EXPECT_NE(HeaderValue(answer, "Via").find("branch=z9hG4bK-nocallid"), std::string::npos);
    EXPECT_EQ(Made(), 0u);
}

TEST_F(RoutingTest, WhatIsNeverAnsweredGetsNothingAndMakesNothing) {
    // A success answer to an INVITE the stack never sent: neither its branch nor its Call-ID
    // belongs to anything the stack knows.
    const std::string okText = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                               ";branch=z9hG4bK-gone\r\nFrom: <sip:me@127.0.0.1>;tag=us9\r\nTo: <sip:far@127.0.0.1>;tag=far9"
                               "\r\nCall-ID: stranger\r\nCSeq: 1 INVITE\r\nContact: <sip:far@127.0.0.1>\r\n"
                               "Content-Length: 0\r\n\r\n";
    Request ack;
    ack.method = "ACK";
    ack.toTag = "x1";
    Request badAck = ack;
    // The same kind of target earns an INVITE or a BYE a 416; an ACK must get no response even
    // when its request line is refused.
    badAck.line = "ACK http://127.0.0.1/ SIP/2.0";
    badAck.branch = "z9hG4bK-r2";
    Request message;
    message.method = "MESSAGE";
    message.branch = "z9hG4bK-r3";
    Request prack;
    prack.method = "PRACK";
    prack.branch = "z9hG4bK-r4";
    for (const std::string& text : {Text(ack), Text(badAck), okText, Text(message), Text(prack)})
        Send(text);
    // One marker serves all five messages, because an answer to any of them would arrive ahead of
    // the marker's.
    ExpectOnlyTheMarkerAnswered();
    EXPECT_EQ(Made(), 0u);
}

TEST_F(RoutingTest, ARetransmittedInviteIsAbsorbedByItsTransaction) {
    Request invite;
    invite.method = "INVITE";
    invite.callId = "new-call";
    Send(Text(invite));
    // Waits until the agent has the INVITE, so that the second send meets an existing transaction
    // and is a true retransmission.
    ASSERT_TRUE(WaitFor([&] { return Made() == 1 && RequestsOf(made[0]).size() == 1; }));
    Send(Text(invite));
    // The transaction answers the copy with 100 Trying itself.
    std::string answer;
    // The empty start value forces at least one read. Up to four datagrams are looked at, since
    // others may come before the 100.
    for (int n = 0; n < 4 && StatusOf(answer) != "SIP/2.0 100 Trying"; ++n)
        answer = Read();
    EXPECT_EQ(StatusOf(answer), "SIP/2.0 100 Trying");
    EXPECT_EQ(Made(), 1u);
    // An entry is the method, a blank and the To tag the agent was given; nothing follows the
    // blank here because the request had no tag. A single entry shows that the copy did not reach
    // the agent.
    EXPECT_EQ(RequestsOf(made[0]), (std::vector<std::string>{"INVITE "}));
}

TEST_F(RoutingTest, ACancelReachesTheAgentOfTheInviteItCancels) {
    Request invite;
    invite.method = "INVITE";
    invite.callId = "cancelled";
    invite.branch = "z9hG4bK-inv";
    Send(Text(invite));
    ASSERT_TRUE(WaitFor([&] { return Made() == 1 && RequestsOf(made[0]).size() == 1; }));
    // Same branch and sent-by as the INVITE: its agent, in a transaction of its own.
    Request cancel = invite;
    cancel.method = "CANCEL";
    Send(Text(cancel));
    ASSERT_TRUE(WaitFor([&] { return RequestsOf(made[0]).size() == 2; }));
    EXPECT_EQ(RequestsOf(made[0]), (std::vector<std::string>{"INVITE ", "CANCEL "}));
    owner.Run([&] {
        // The CANCEL is held apart from the INVITE's transaction, which stays the current one;
        // both must exist at once for the INVITE to get its own final answer.
        SIPTransaction* st = made[0]->GetCancelST();
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->methodText, "CANCEL");
        EXPECT_NE(st, made[0]->GetCurrST());
    });
    // Another branch cancels nothing of ours.
    Request stray = cancel;
    // Call-ID and tags still match the call, so the 481 shows that the branch decides which INVITE
    // a CANCEL belongs to.
    stray.branch = "z9hG4bK-other";
    Send(Text(stray));
    EXPECT_EQ(StatusOf(ReadFinal()), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    EXPECT_EQ(Made(), 1u);
}

TEST_F(RoutingTest, RequestsOfADialogReachItsAgentAndOnlyInviteAndAckGetItsTag) {
    // The dialog is given as Call-ID, our tag and the far end's tag, which are the To and From
    // tags of a request coming in from peer, followed by a branch.
    FakeUserAgent* agent = AgentWithDialog({"dlg", "us1", "far1", "z9hG4bK-d1"});
    Request bye;
    bye.callId = "dlg";
    bye.toTag = "us1";
    bye.branch = "z9hG4bK-b1";
    Send(Text(bye));
    Request reinvite;
    // Sent without a To tag on purpose: the agent is expected to see "INVITE us1", the tag having
    // been filled in from the dialog that matches Call-ID and From tag.
    reinvite.method = "INVITE";
    reinvite.callId = "dlg";
    reinvite.branch = "z9hG4bK-b2";
    Send(Text(reinvite));
    ASSERT_TRUE(WaitFor([&] { return RequestsOf(agent).size() == 2; }));
    EXPECT_EQ(RequestsOf(agent), (std::vector<std::string>{"BYE us1", "INVITE us1"}));
    // A BYE or REFER without the tag is not glued into the dialog.
    for (const char* method : {"BYE", "REFER"}) {
        SCOPED_TRACE(method);
        Request untagged;
        untagged.method = method;
        untagged.callId = "dlg";
        untagged.branch = std::string("z9hG4bK-u") + method;
        Send(Text(untagged));
        std::string answer = ReadFinal();
        EXPECT_EQ(StatusOf(answer), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    }
    // The agent's count is unchanged, so the untagged requests were refused by the stack before
    // any agent saw them.
    EXPECT_EQ(RequestsOf(agent).size(), 2u);
    EXPECT_EQ(Made(), 0u);
}

TEST_F(RoutingTest, ServicesTakeTheirRequestsAndAReferOutsideACallMakesAnAgent) {
    const std::string p = std::to_string(port);
    Request reg;
    reg.method = "REGISTER";
    reg.branch = "z9hG4bK-s1";
    Request sub;
    sub.method = "SUBSCRIBE";
    sub.branch = "z9hG4bK-s2";
    Request park;
    park.method = "REFER";
    // The user part "park" sends this REFER to the notifier. The REFER further down names "me"
    // instead and opens a new agent, so the two differ in the target that decides their route.
    park.line = "REFER sip:park@127.0.0.1:" + p + " SIP/2.0";
    park.branch = "z9hG4bK-s3";
    Request notify;
    notify.method = "NOTIFY";
    // The tag matters: a NOTIFY without one is answered 481, as the table of refused requests
    // shows.
    notify.toTag = "ours";
    notify.branch = "z9hG4bK-s4";
    Request refer;
    refer.method = "REFER";
    refer.callId = "transfer";
    refer.branch = "z9hG4bK-s5";
    for (const Request& r : {reg, sub, park, notify, refer})
        Send(Text(r));
    auto count = [&](RecordingUser* u) { return u->delivered.load(); };
    // The notifier counts two, the SUBSCRIBE and the REFER to park. Waiting for the whole sum lets
    // the exact lists be compared afterwards without a race.
    ASSERT_TRUE(WaitFor([&] { return count(registrar) == 1 && count(notifier) == 2 && count(subscriber) == 1 && Made() == 1; }));
    auto methods = [](RecordingUser* u) {
        std::vector<std::string> out;
        for (const Delivery& d : u->Deliveries())
            out.push_back(d.what);
        return out;
    };
    EXPECT_EQ(methods(registrar), (std::vector<std::string>{"request REGISTER"}));
    EXPECT_EQ(methods(notifier), (std::vector<std::string>{"request SUBSCRIBE", "request REFER"}));
    EXPECT_EQ(methods(subscriber), (std::vector<std::string>{"request NOTIFY"}));
    // The factory counts an agent when it is made, which is before the request can be handed to
    // it, so its delivery needs a wait of its own.
    ASSERT_TRUE(WaitFor([&] { return RequestsOf(made[0]).size() == 1; }));
    EXPECT_EQ(RequestsOf(made[0]), (std::vector<std::string>{"REFER "}));
}

TEST_F(RoutingTest, AnswersGoWhereTheRequestCameFrom) {
    PlainSocket other(SOCK_DGRAM);
    // rport: to the source port, whatever the Via says; the Via tells the
    // sender what we saw.
    Request rport;
    // Both the address and the port in this Via are false: the datagram leaves from peer at
    // 127.0.0.1. An answer that trusted the Via would not arrive at peer.
    rport.via = "SIP/2.0/UDP 127.0.0.2:" + std::to_string(other.Port()) + ";rport;branch=z9hG4bK-p1";
    Send(Text(rport));
    std::string answer = Read();
    EXPECT_EQ(StatusOf(answer), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    std::string via = HeaderValue(answer, "Via");
    EXPECT_NE(via.find("rport=" + std::to_string(peer.Port())), std::string::npos) << via;
    EXPECT_NE(via.find("received=127.0.0.1"), std::string::npos) << via;
    // Without rport, over UDP: to the Via port of the address it came from.
    Request viaPort;
    // Sent from peer but naming the port of the other socket, so that the answer must turn up at
    // other.
    viaPort.via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(other.Port()) + ";branch=z9hG4bK-p2";
    Send(Text(viaPort));
    EXPECT_EQ(StatusOf(other.Read(65536, 60000)), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
}

TEST_F(RoutingTest, AnswersOfNoTransactionFindTheirAgentOrAreDropped) {
    FakeUserAgent* agent = AgentWithDialog({"ours", "us2", "far2", "z9hG4bK-o1"});
    // Our INVITE, sent by the agent to the peer.
    SIPTransaction* invite = nullptr;
    owner.Run([&] {
        std::string text = "INVITE sip:far@127.0.0.1:" + std::to_string(peer.Port()) +
                           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                           ";branch=z9hG4bK-o2\r\nFrom: <sip:me@127.0.0.1>;tag=us2\r\nTo: <sip:far@127.0.0.1>\r\n"
                           "Call-ID: ours\r\nCSeq: 7 INVITE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        SIPMessage* m = SIPMessage::Parse(SIPData(text.c_str()));
        // The message was built here rather than received, so its destination and transport have
        // to be set before it is handed over for sending.
        m->SetSendInfo(SIPData("127.0.0.1"), SIPData(std::to_string(peer.Port()).c_str()), SIP_UDP);
        invite = stack->OnOutgoingRequest(agent, m);
    });
    ASSERT_NE(invite, nullptr);
    // Taking the INVITE off the socket also shows that it went out; left there, it would be read
    // in place of the ACK below.
    ASSERT_EQ(StatusOf(Read()).rfind("INVITE ", 0), 0u);
    // Builds an answer whose Call-ID and tags fit the agent's dialog. CSeq, status and branch are
    // left to the caller, as these decide whether it belongs to the pending INVITE, which has CSeq
    // 7.
    auto response = [&](int cseq, const char* status, const char* branch) {
        return std::string("SIP/2.0 ") + status + "\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
               ";branch=" + branch + "\r\nFrom: <sip:me@127.0.0.1>;tag=us2\r\nTo: <sip:far@127.0.0.1>;tag=far2\r\n"
               "Call-ID: ours\r\nCSeq: " + std::to_string(cseq) + " INVITE\r\nContact: <sip:far@127.0.0.1>\r\n"
               "Content-Length: 0\r\n\r\n";
    };
    // A final answer of another CSeq is no answer to it; one of its CSeq
    // whose branch some middlebox changed is, and is ACKed.
    Send(response(6, "486 Busy Here", "z9hG4bK-other"));
    Send(response(7, "486 Busy Here", "z9hG4bK-other"));
    std::string ack = Read();
    EXPECT_EQ(StatusOf(ack).rfind("ACK ", 0), 0u) << ack;
    auto responses = [&] {
        std::vector<std::string> out;
        owner.Run([&] { out = agent->responses; });
        return out;
    };
    ASSERT_TRUE(WaitFor([&] { return !responses().empty(); }));
    // One entry only: the 486 with CSeq 6 was dropped and the one with CSeq 7 delivered.
    EXPECT_EQ(responses(), (std::vector<std::string>{"486"}));
    // A 2xx sent again after its transaction ended is ACKed by the dialog's agent.
    Send(response(7, "200 OK", "z9hG4bK-gone"));
    ASSERT_TRUE(WaitFor([&] {
        size_t n = 0;
        owner.Run([&] { n = agent->acked.size(); });
        return n == 1;
    }));
    EXPECT_EQ(Made(), 0u);
}

}  // namespace

// ---- Requests of our own -------------------------------------------------------------------------

namespace {

TEST_F(RoutingTest, MessagesOnTheStacksQueueAreRoutedInOrderAndFreedWithIt) {
    // Baseline of the messages alive before the test queues its own; the last check demands a
    // return to it.
    const int live = SIPMessage::Registry().Size();
    auto queued = [&](const char* callId) {
        Request r;
        r.callId = callId;
        r.branch = std::string("z9hG4bK-") + callId;
        // Given a source address, port and transport, the message looks as if it had come from
        // peer, which is where its 481 then goes.
        return SIPMessage::Parse(SIPData(Text(r).c_str()), SIPData("127.0.0.1"),
                                 SIPData(std::to_string(peer.Port()).c_str()), SIP_UDP);
    };
    // Both are appended in one block on the stack's thread, so they wait together and the order of
    // the answers shows the order of routing.
    owner.Run([&] {
        for (const char* id : {"queued-1", "queued-2"}) {
            SIPMessage* m = queued(id);
            ASSERT_NE(m, nullptr);
            stack->msgQ.Append(m);
        }
    });
    for (const char* id : {"queued-1", "queued-2"}) {
        std::string answer = Read();
        EXPECT_EQ(StatusOf(answer), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
        EXPECT_EQ(HeaderValue(answer, "Call-ID"), id);
    }
    // What still waits when the stack goes is deleted with it.
    owner.Run([&] {
        EXPECT_EQ(stack->msgQ.count, 0u);
        // Queued and destroyed in the same block, so the stack gets no turn to route the message
        // in between. If the queue did not delete it, the live count below would stay one too
        // high.
        stack->msgQ.Append(queued("queued-3"));
        stack.reset();
    });
    EXPECT_EQ(SIPMessage::Registry().Size(), live);
}

// Adds requests of our own to the fixture and holds the clock still, so that timed retransmissions
// cannot slip in among the datagrams a test reads.
class OutgoingTest : public RoutingTest {
protected:
    void SetUp() override {
        // The clock is frozen before the stack is made, so the stack never runs on moving time;
        // TearDown releases it only after the stack has gone.
        OSClockSeam::Freeze();
        RoutingTest::SetUp();
    }
    void TearDown() override {
        RoutingTest::TearDown();
        OSClockSeam::Reset();
    }
    // A request of ours to the peer (made on the stack's thread).
    SIPMessage* Ours(const std::string& method, const std::string& branch, const std::string& callId = "ours",
                     const std::string& toTag = "") {
        // The mirror image of Text: peer is the target, the Via names the stack's port, and the
        // From tag is us3. The message is parsed and given its destination, ready to be handed to
        // the stack.
        std::string text = method + " sip:far@127.0.0.1:" + std::to_string(peer.Port()) +
                           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=" + branch +
                           "\r\nFrom: <sip:me@127.0.0.1>;tag=us3\r\nTo: <sip:far@127.0.0.1>" +
                           (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId +
                           "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        SIPMessage* m = SIPMessage::Parse(SIPData(text.c_str()));
        m->SetSendInfo(SIPData("127.0.0.1"), SIPData(std::to_string(peer.Port()).c_str()), SIP_UDP);
        return m;
    }
    // Counted on the stack's thread, so that no message is made or freed there during the count.
    int LiveMessages() {
        int n = 0;
        owner.Run([&] { n = SIPMessage::Registry().Size(); });
        return n;
    }
};

TEST_F(OutgoingTest, ACallsRequestsEnterAServerTransactionOfItsAgent) {
    // A new call: a new agent, whose current server transaction holds the INVITE.
    owner.Run([&] { stack->OnOutgoingInvite(nullptr, Ours("INVITE", "z9hG4bK-i1")); });
    ASSERT_EQ(Made(), 1u);
    owner.Run([&] {
        FakeUserAgent* agent = made[0];
        EXPECT_EQ(agent->requests, (std::vector<std::string>{"INVITE "}));
        SIPTransaction* st = agent->GetCurrST();
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->type, SIPTransaction::Server);
        EXPECT_EQ(st->branch, "z9hG4bK-i1");
        // The far tag stands before ours, the reverse of a dialog matched by incoming requests:
        // here our own request is matched, with To tag far3 and From tag us3.
        agent->dialogs.push_back({"ours", "far3", "us3", "z9hG4bK-i1"});
        // Its BYE finds it by the dialog; a BYE of a call whose agent has
        // gone gets a fresh agent of no call.
        stack->OnOutgoingBye(nullptr, Ours("BYE", "z9hG4bK-i2", "ours", "far3"));
        EXPECT_EQ(agent->requests.back(), "BYE far3");
        stack->OnOutgoingBye(nullptr, Ours("BYE", "z9hG4bK-i3", "gone", "far4"));
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(made[1]->requests, (std::vector<std::string>{"BYE far4"}));
        EXPECT_TRUE(stack->IsOnList(made[1]));
    });
}

TEST_F(OutgoingTest, ACancelEndsTheAgentsRunningCancelFirst) {
    FakeUserAgent* agent = AgentWithDialog({"ours", "far3", "us3", "z9hG4bK-c0"});
    SIPTransaction* first = nullptr;
    // Passed to OnOutgoingRequest, this CANCEL goes out to peer in a transaction and does not show
    // up among the agent's requests.
    owner.Run([&] { first = stack->OnOutgoingRequest(agent, Ours("CANCEL", "z9hG4bK-c1", "ours", "far3")); });
    ASSERT_EQ(StatusOf(Read()).rfind("CANCEL ", 0), 0u);
    owner.Run([&] {
        // Checked just before the second CANCEL, so that finding the transaction freed afterwards
        // can only be that call's doing.
        ASSERT_TRUE(stack->IsAllocated(first));
        stack->OnOutgoingCancel(nullptr, Ours("CANCEL", "z9hG4bK-c2", "ours", "far3"));
        EXPECT_TRUE(stack->IsFreed(first));
        // The second CANCEL alone is listed: it was handed to the agent found by the dialog.
        EXPECT_EQ(agent->requests, (std::vector<std::string>{"CANCEL far3"}));
    });
}

TEST_F(OutgoingTest, ASecondInviteWaitsUntilTheFirstHasItsFinalAnswer) {
    FakeUserAgent* agent = AgentWithDialog({"ours", "far3", "us3", "z9hG4bK-q0"});
    SIPTransaction* first = nullptr;
    SIPTransaction* second = nullptr;
    // Both are sent in one block, so no answer to the first can be handled before the second is
    // offered.
    owner.Run([&] {
        first = stack->OnOutgoingRequest(agent, Ours("INVITE", "z9hG4bK-q1", "ours", "far3"));
        second = stack->OnOutgoingRequest(agent, Ours("INVITE", "z9hG4bK-q2", "ours", "far3"));
    });
    ASSERT_NE(first, nullptr);
    // A null result here means that the INVITE was queued and has no transaction yet; the count of
    // queued INVITEs below confirms it.
    EXPECT_EQ(second, nullptr);
    std::string invite = Read();
    ASSERT_NE(invite.find("branch=z9hG4bK-q1"), std::string::npos) << invite;
    owner.Run([&] {
        EXPECT_TRUE(stack->IsAllocated(first)) << "the pending INVITE goes on";
        EXPECT_EQ(stack->QueuedInvites(agent), 1);
    });
    // A provisional answer leaves it pending; the final one lets the second go.
    const std::string answer = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                               ";branch=z9hG4bK-q1\r\nFrom: <sip:me@127.0.0.1>;tag=us3\r\nTo: <sip:far@127.0.0.1>;tag=far3"
                               "\r\nCall-ID: ours\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    // Both answers share these headers and the branch of the first INVITE, so they differ only in
    // status: 180 leaves the second INVITE waiting and 486 releases it.
    Send("SIP/2.0 180 Ringing\r\n" + answer);
    ASSERT_TRUE(WaitFor([&] {
        size_t n = 0;
        owner.Run([&] { n = agent->responses.size(); });
        return n == 1;
    }));
    owner.Run([&] { EXPECT_EQ(stack->QueuedInvites(agent), 1); });
    Send("SIP/2.0 486 Busy Here\r\n" + answer);
    // The order on the wire is fixed: the refusal is ACKed first and only then does the waiting
    // INVITE leave.
    EXPECT_EQ(StatusOf(Read()).rfind("ACK ", 0), 0u);
    std::string next = Read();
    EXPECT_NE(next.find("branch=z9hG4bK-q2"), std::string::npos) << next;
    owner.Run([&] {
        EXPECT_EQ(agent->responses, (std::vector<std::string>{"180", "486"}));
        EXPECT_EQ(stack->QueuedInvites(agent), 0);
    });
}

TEST_F(OutgoingTest, InvitesWaitingForAnAgentThatEndsGoWithIt) {
    FakeUserAgent* agent = AgentWithDialog({"ours", "far3", "us3", "z9hG4bK-w0"});
    // Taken before the three INVITEs are made. The first gets a transaction and two wait, so once
    // the two are deleted with the agent the count must be 3 - 2 = 1 higher.
    int before = LiveMessages();
    owner.Run([&] {
        stack->OnOutgoingRequest(agent, Ours("INVITE", "z9hG4bK-w1", "ours", "far3"));
        stack->OnOutgoingRequest(agent, Ours("INVITE", "z9hG4bK-w2", "ours", "far3"));
        stack->OnOutgoingRequest(agent, Ours("INVITE", "z9hG4bK-w3", "ours", "far3"));
        EXPECT_EQ(stack->QueuedInvites(agent), 2);
        stack->ProxyServerTerminated(agent);
        EXPECT_EQ(stack->QueuedInvites(agent), 0);
        EXPECT_FALSE(stack->IsOnList(agent));
    });
    // Only the first INVITE, freed with its transaction, is still kept.
    EXPECT_EQ(LiveMessages(), before + 1);
}

TEST_F(OutgoingTest, ASubscribeOfAnAgentCarriesItsSentByAndEndsNothing) {
    FakeUserAgent* agent = AgentWithDialog({"ours", "far3", "us3", "z9hG4bK-s0"});
    owner.Run([&] {
        SIPTransaction* one = stack->OnOutgoingSubscribe(agent, Ours("SUBSCRIBE", "z9hG4bK-s1"));
        SIPTransaction* two = stack->OnOutgoingSubscribe(agent, Ours("SUBSCRIBE", "z9hG4bK-s2"));
        EXPECT_TRUE(stack->IsAllocated(one));
        EXPECT_TRUE(stack->IsAllocated(two));
        // With an agent given, the sent-by is the agent's; with none, as in the third SUBSCRIBE,
        // it is that of the stack.
        EXPECT_EQ(one->sentBy, "127.0.0.1:5999");
        SIPTransaction* other = stack->OnOutgoingSubscribe(nullptr, Ours("SUBSCRIBE", "z9hG4bK-s3"));
        EXPECT_EQ(other->sentBy, stack->sentBy);
    });
}

}  // namespace

// ---- The test-message file -----------------------------------------------------------------------

namespace {

// Feeds the stack from a file of messages, each ended by '!', with optional lines that begin with
// '#' and change settings. The stack reads on its ticks, so a test moves the frozen clock and then
// looks at the sources its agents recorded.
class TestFileTest : public OutgoingTest {
protected:
    void TearDown() override {
        // The path is static and outlives the stack, so it is cleared here to keep it from
        // reaching the next test's stack.
        SIP::testMessageFile = SIPData();
        OutgoingTest::TearDown();
    }
    // An OPTIONS of the file, its lines ended by line feeds alone.
    static std::string Options(const std::string& callId) {
        return "OPTIONS sip:me@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-" + callId +
               "\nFrom: <sip:far@127.0.0.1>;tag=f\nTo: <sip:me@127.0.0.1>\nCall-ID: " + callId +
               "\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n";
    }
    void Use(const std::string& text, mode_t mode = 0600) {
        const std::string path = dir.File("sip.txt");
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // the mode and path are set.
        std::ofstream(path) << text;
        // The mode is set explicitly because the one given at creation depends on the process's
        // umask.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        SIP::testMessageFile = SIPData(path.c_str());
    }
    int Ticks() {
        int n = 0;
        owner.Run([&] { n = stack->ticks; });
        return n;
    }
    // Moves the clock by ms and waits for the tick it brings.
    void Tick(uint32_t ms) {
        // Read before the clock moves; read afterwards it might already include the new tick, and
        // the wait would then run out.
        int before = Ticks();
        OSClockSeam::Advance(ms);
        ASSERT_TRUE(WaitFor([&] { return Ticks() > before; }));
    }
    // Joins the sources recorded by the agents in the order the agents were made, which gives the
    // order of injection when messages open separate calls.
    std::vector<std::string> SourcesSeen() {
        std::vector<std::string> out;
        owner.Run([&] {
            for (FakeUserAgent* agent : made)
                out.insert(out.end(), agent->sources.begin(), agent->sources.end());
        });
        return out;
    }

    TempDir dir;
};

TEST_F(TestFileTest, MessagesAreInjectedOneEveryFiveSecondsUntilTheFileEnds) {
    Use(Options("m1") + "!\n#ADDR 127 000 000 002\n" + Options("m2") + "!#SENT 127.0.0.1:5070\n" + Options("m3") +
        "!" + Options("never"));
    Tick(SIP::kTickMs);
    EXPECT_EQ(SourcesSeen(), (std::vector<std::string>{"127.0.0.1:5060"}));
    // One message a tick, the next tick five seconds later.
    Tick(SIP::kTestMessageMs);
    EXPECT_EQ(SourcesSeen(), (std::vector<std::string>{"127.0.0.1:5060", "127.0.0.2:5060"}));
    Tick(SIP::kTestMessageMs);
    EXPECT_EQ(SourcesSeen(), (std::vector<std::string>{"127.0.0.1:5060", "127.0.0.2:5060", "127.0.0.2:5060"}));
    owner.Run([&] {
        EXPECT_EQ(stack->sentBy, "127.0.0.1:5070");
        EXPECT_EQ(stack->localAddrText, "127.0.0.1:5070");
    });
    // What follows the last '!' is no message; nothing more comes.
    for (int i = 0; i < 3; ++i)
        Tick(SIP::kTestMessageMs);
    EXPECT_EQ(SourcesSeen().size(), 3u);
}

TEST_F(TestFileTest, BadDirectivesAndTooLongMessagesAreRefusedAndTheRestGoesOn) {
    // Three bad directives: 300 is above the 255 an address byte can hold, "#ADDR 10" gives one
    // number instead of four, and the #SENT value contains a blank. The 5000 extra characters
    // before the first '!' make x1 too long.
    Use("#ADDR 300 000 000 001\n#ADDR 10\n#SENT bad value\n" + Options("x1") + std::string(5000, 'x') + "!" +
        Options("x2") + "!");
    Tick(SIP::kTickMs);
    // The refused message uses up its tick; the next one comes only after the usual interval.
    EXPECT_TRUE(SourcesSeen().empty());
    Tick(SIP::kTestMessageMs);
    // x2 arrives from the default address, so neither #ADDR took effect.
    EXPECT_EQ(SourcesSeen(), (std::vector<std::string>{"127.0.0.1:5060"}));
    owner.Run([&] { EXPECT_EQ(stack->sentBy, SIPData("127.0.0.1:") + stack->localPortText); });
}

TEST_F(TestFileTest, AFileOthersMayWriteIsNeverRead) {
    // 0620 gives the group the right to write, which is enough for the file to be refused.
    Use(Options("w1") + "!", 0620);
    Tick(SIP::kTickMs);
    Tick(SIP::kTestMessageMs);
    EXPECT_TRUE(SourcesSeen().empty());
    // Refused once, for the run: mended later, it is still not read.
    ASSERT_EQ(chmod(dir.File("sip.txt").c_str(), 0600), 0);
    Tick(SIP::kTestMessageMs);
    EXPECT_TRUE(SourcesSeen().empty());
}

TEST_F(TestFileTest, ALinkToAFileIsNotFollowed) {
    Use(Options("l1") + "!");
    const std::string link = dir.File("link.txt");
    ASSERT_EQ(symlink(dir.File("sip.txt").c_str(), link.c_str()), 0);
    // Replaces the path that Use has set, so the stack is first offered only the link.
    SIP::testMessageFile = SIPData(link.c_str());
    Tick(SIP::kTickMs);
    Tick(SIP::kTestMessageMs);
    EXPECT_TRUE(SourcesSeen().empty());
    // The file itself is read.
    SIP::testMessageFile = SIPData(dir.File("sip.txt").c_str());
    // The newly set path is tried although the link was refused, and one ordinary tick is enough
    // to read its first message.
    Tick(SIP::kTickMs);
    EXPECT_EQ(SourcesSeen().size(), 1u);
}

// Without a stand-in, a new call's request goes to a user agent of the
// stack's own making, whose checks answer it.
TEST(StackAgentTest, ARequestOfANewCallReachesAUserAgentTheStackMakes) {
    // Declared before the stack so that the thread still runs when the stack is destroyed.
    TriggerThread owner;
    std::unique_ptr<SIP> stack;
    unsigned short port = 0;
    owner.Run([&] {
        stack = std::make_unique<SIP>(nullptr, L"sipproxyserver", 0x7F000001, 0);
        port = stack->localPort;
    });
    PlainSocket peer{SOCK_DGRAM};
    const std::string p = std::to_string(peer.Port());
    // Max-Forwards is 0 here, where Text sends 70; that is what earns the 483 and shows that a
    // real agent checked the request.
    ASSERT_TRUE(peer.SendTo("INVITE sip:me@127.0.0.1:" + std::to_string(port) +
                                " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p +
                                ";branch=z9hG4bK-own\r\nFrom: <sip:far@127.0.0.1>;tag=far1\r\nTo: <sip:me@127.0.0.1>\r\n"
                                "Call-ID: own-1\r\nCSeq: 1 INVITE\r\nMax-Forwards: 0\r\nContent-Length: 0\r\n\r\n",
                            port));
    std::string answer = peer.Read(65536, 60000);
    EXPECT_EQ(StatusOf(answer), "SIP/2.0 483 Too Many Hops");
    EXPECT_EQ(HeaderValue(answer, "Call-ID"), "own-1");
    // The agent made for the refused request has ended.
    owner.Run([&] {
        // The ended agent has left the active list but still waits on deleteList to be deleted.
        EXPECT_EQ(stack->proxyServers.count, 0u);
        EXPECT_EQ(stack->deleteList.count, 1u);
        // There is no fixture here to do it, so the test itself destroys the stack on the stack's
        // own thread.
        stack.reset();
    });
}

}  // namespace
