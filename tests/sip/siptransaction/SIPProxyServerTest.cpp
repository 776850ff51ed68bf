// The per-call user agent: its checks of received requests, its dialog
// look-ups, the 2xx it keeps sending until the ACK (and gives up on), and
// the session timer. A real stack on loopback, the clock moved by the seam.

#include "sip/siptransaction/SIPProxyServer.h"

#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/siptransaction/SIPTransaction.h"

#include "tests/sip/siptransaction/SIPAgentFixture.h"

#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string Request(const std::string& line, const std::string& extra, unsigned short peerPort) {
    return line + "\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) +
           ";branch=z9hG4bK-v1\r\nFrom: <sip:far@127.0.0.1>;tag=far1\r\nTo: <sip:200@127.0.0.1>\r\nCall-ID: v1\r\n"
           "CSeq: 3 " + line.substr(0, line.find(' ')) + "\r\n" +
           extra + "Content-Length: 0\r\n\r\n";
}

}  // namespace

// Adds two helpers to the agent fixture: one polls a dialog's acknowledged state from the test,
// the other plays the far end answering a request it read from the socket.
class ProxyServerTest : public AgentFixture {
protected:
    // The dialog is looked at inside owner.Run, like the rest of the agent's state in these tests,
    // and the result is carried out in a local. A call without a dialog counts as not
    // acknowledged, so WaitFor can poll this before the ACK has been handled. The agent itself
    // must still exist.
    bool Acked(AnsweringAgent* agent) {
        bool acked = false;
        owner.Run([&] { acked = agent->FirstDialog() != nullptr && agent->FirstDialog()->acked; });
        return acked;
    }
    // A 200 to a request of ours, with its Via, From, To, Call-ID and CSeq.
    static std::string Answer200(const std::string& request) {
        std::string out = "SIP/2.0 200 OK\r\n";
        // The answer is matched to its request by these headers, so they are copied with their
        // values unchanged. The To tag is whatever the request carried; none is added here, which
        // suits requests inside a dialog such as the BYE.
        for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
            out += std::string(name) + ": " + HeaderOf(request, name) + "\r\n";
        return out + "Content-Length: 0\r\n\r\n";
    }
};

// Hands one request per row straight to a new agent that has neither a call nor a dialog, then
// reads the refusal from the peer's socket. The rows also fix the order of the checks where a
// request could fail more than one.
TEST_F(ProxyServerTest, RefusedRequestsAreAnsweredAndTheAgentMadeForThemEnds) {
    struct Row {
        const char* name;
        std::string line;
        std::string extra;
        std::string status;       // "" : passed on, not refused
        std::string unsupported;  // the Unsupported header of a 420
    };
    const std::string uri = " sip:200@127.0.0.1 SIP/2.0";
    // The Max-Forwards of 1 in the Proxy-Require row gets that request past the hop check, so the
    // extension check is the one that answers. Its two header lines, a and b, come back joined in
    // a single Unsupported value, "a,b". In the last row the angle brackets around the request URI
    // make it unreadable as a URI, which gives 400 and not 416.
    const Row rows[] = {
        {"foreign scheme", "INVITE mailto:200@127.0.0.1 SIP/2.0", "", "SIP/2.0 416 Unsupported URI Scheme", ""},
        {"Max-Forwards 0", "INVITE" + uri, "Max-Forwards: 0\r\n", "SIP/2.0 483 Too Many Hops", ""},
        // The scheme is no matter of letter case: this one reaches the
        // Max-Forwards check.
        {"capital scheme", "INVITE SIP:200@127.0.0.1 SIP/2.0", "Max-Forwards: 0\r\n", "SIP/2.0 483 Too Many Hops", ""},
        {"Proxy-Require", "INVITE" + uri, "Max-Forwards: 1\r\nProxy-Require: a\r\nProxy-Require: b\r\n",
         "SIP/2.0 420 Bad Extension", "a,b"},
        {"no URI", "INVITE <sip:200@127.0.0.1> SIP/2.0", "", "SIP/2.0 400 Bad Request", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SIPProxyServer* agent = nullptr;
        // Set inside the lambda and checked after it. An ASSERT in the lambda leaves just the
        // lambda, so the checks below still run after a failed parse.
        bool live = false;
        owner.Run([&] {
            agent = new SIPProxyServer(stack.get(), nullptr);
            stack->proxyServers.Append(agent);
            SIPMessage* m = FromPeer(Request(row.line, row.extra, peer.Port()));
            ASSERT_NE(m, nullptr);
            // A refusal ends the agent during this call. From here on its pointer serves as a key
            // for the list look-up and must not be followed.
            agent->ReceiveRequest(m);
            live = stack->IsOnList(agent);
        });
        std::string answer = Read();
        EXPECT_EQ(StatusLineOf(answer), row.status);
        EXPECT_EQ(HeaderOf(answer, "Unsupported"), row.unsupported);
        EXPECT_EQ(HeaderOf(answer, "Call-ID"), "v1");
        EXPECT_FALSE(live);
    }
}

// Silence can't be read from a socket, so the test proves it by order: four requests that should
// give nothing, then one that must be answered.
TEST_F(ProxyServerTest, AcceptedRequestsOfAMethodWithoutHandlingMakeNoAnswer) {
    // One Max-Forwards is enough; REGISTER, SUBSCRIBE, PRACK and MESSAGE are
    // deleted unanswered. A BYE of no dialog after them is the marker: the
    // first datagram back must be its 481.
    const std::string uri = " sip:200@127.0.0.1 SIP/2.0";
    owner.Run([&] {
        auto* agent = new SIPProxyServer(stack.get(), nullptr);
        stack->proxyServers.Append(agent);
        // The dialog keeps the agent alive through all four requests. Its Call-ID is d1 while the
        // requests carry v1, so none of them belongs to it.
        agent->AddDialog(new SIPDialog(agent, SIPData("d1"), SIPData("ours"), SIPData("far1")));
        for (const char* method : {"REGISTER", "SUBSCRIBE", "PRACK", "MESSAGE"}) {
            SIPMessage* m = FromPeer(Request(std::string(method) + uri, "Max-Forwards: 1\r\n", peer.Port()));
            ASSERT_NE(m, nullptr) << method;
            agent->ReceiveRequest(m);
        }
        EXPECT_TRUE(stack->IsOnList(agent));  // it has its dialog
    });
    // Unlike the four requests above, this one travels over the socket and through the stack's own
    // routing. Its Call-ID and branch differ from theirs, so its answer can't be mistaken for an
    // answer to one of them.
    Send("BYE sip:200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
         ";branch=z9hG4bK-m\r\nFrom: <sip:x@127.0.0.1>;tag=x\r\nTo: <sip:200@127.0.0.1>;tag=y\r\nCall-ID: marker\r\n"
         "CSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n");
    std::string answer = Read();
    EXPECT_EQ(StatusLineOf(answer), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    // An answer to one of the earlier requests would have been read first and would carry Call-ID
    // v1.
    EXPECT_EQ(HeaderOf(answer, "Call-ID"), "marker");
}

// Runs the look-ups against two dialogs: a confirmed one with both tags, and an early one whose To
// tag is still empty. The agent is a local and is not on the stack's list, since the look-ups need
// nothing but its dialogs.
TEST_F(ProxyServerTest, DialogLookUpsForwardReversedAndEarly) {
    owner.Run([&] {
        SIPProxyServer agent(stack.get(), nullptr);
        auto* confirmed = new SIPDialog(&agent, SIPData("c1"), SIPData("to1"), SIPData("from1"));
        auto* early = new SIPDialog(&agent, SIPData("c2"), SIPData(), SIPData("from2"));
        agent.AddDialog(confirmed);
        agent.AddDialog(early);
        struct Row {
            // In a forward match tag1 is the dialog's To tag and tag2 its From tag; in a reversed
            // match they change places. For c1, "to1", "from1" is forward and "from1", "to1" is
            // reversed.
            const char *callId, *tag1, *tag2;
            SIPDialog* found;
            bool reversed;
        };
        const Row rows[] = {
            {"c1", "to1", "from1", confirmed, false},
            {"c1", "*", "from1", confirmed, false},    // any To tag
            {"c1", "from1", "to1", confirmed, true},   // our own request
            {"c1", "*", "to1", confirmed, true},
            {"c1", "", "from1", nullptr, false},       // an empty To tag never matches a tag
            {"c1", "to1", "", nullptr, false},
            {"c1", "to1", "other", nullptr, false},
            {"c9", "to1", "from1", nullptr, false},
            {"", "", "", nullptr, false},
            {"c2", "", "from2", early, false},         // early: both To tags empty
            {"c2", "*", "from2", early, false},
            {"c2", "from2", "", nullptr, false},       // no reversal while the To tag is empty
            {"c2", "x", "from2", nullptr, false},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.callId) + " " + row.tag1 + " " + row.tag2);
            // Starts as the opposite of what the row expects, so a look-up that finds the dialog
            // but leaves the flag unset fails the check.
            bool reversed = !row.reversed;
            EXPECT_EQ(agent.GetDialog(SIPData(row.callId), SIPData(row.tag1), SIPData(row.tag2), &reversed),
                      row.found);
            // The flag has a meaning just for a match; for a row that finds nothing its value is
            // left open.
            if (row.found != nullptr) {
                EXPECT_EQ(reversed, row.reversed);
            }
        }
        // The routing's views: a reversed match only where allowed.
        EXPECT_TRUE(agent.HasDialog(SIPData("c1"), SIPData("from1"), SIPData("to1"), true));
        // The same identity as the line before. The tags fit c1 in reverse only, so the last
        // argument alone decides the result.
        EXPECT_FALSE(agent.HasDialog(SIPData("c1"), SIPData("from1"), SIPData("to1"), false));
        SIPData to, from;
        // One known tag is enough to get both: "from1" is the dialog's From tag, and the call
        // fills in "to1" and "from1" in the dialog's own order.
        EXPECT_TRUE(agent.DialogTags(SIPData("c1"), SIPData("from1"), &to, &from));
        EXPECT_EQ(to, "to1");
        EXPECT_EQ(from, "from1");
        EXPECT_FALSE(agent.DialogTags(SIPData("c1"), SIPData("nope"), &to, &from));
        // The form with a single tag finds the early dialog too, by its From tag, although its To
        // tag is empty.
        EXPECT_EQ(agent.GetDialog(SIPData("c2"), SIPData("from2")), early);
        // By branch: only with an initial request whose top Via has it.
        EXPECT_EQ(agent.GetDialog(SIPData("c1"), SIPData("z9hG4bK-i1"), SIPData("from1")), nullptr);
        // The same look-up is made before and after this step. Both tags were known all along, so
        // the stored INVITE, with its top Via, is what turns the null into a match.
        confirmed->SetDialogInitialReqMsg(FromPeer(Invite("c1")));
        EXPECT_EQ(agent.GetDialog(SIPData("c1"), SIPData("z9hG4bK-i1"), SIPData("from1")), confirmed);
        // The branch alone is not enough: with the right branch but a foreign tag the look-up
        // still fails.
        EXPECT_EQ(agent.GetDialog(SIPData("c1"), SIPData("z9hG4bK-i1"), SIPData("other")), nullptr);
        EXPECT_EQ(agent.GetDialog(SIPData("c1"), SIPData("z9hG4bK-other"), SIPData("to1")), nullptr);
    });
}

// Answers an INVITE, withholds the ACK and moves the clock one resend at a time until the agent
// gives up, then follows the BYE to the end of the agent.
TEST_F(ProxyServerTest, AnUnacknowledged2xxIsResentAtMostFourSecondsApartThenTheCallEndsWithABye) {
    Send(Invite());
    std::string first = Read();
    ASSERT_EQ(StatusLineOf(first), "SIP/2.0 200 OK") << first;
    EXPECT_EQ(HeaderOf(first, "To"), "<sip:200@127.0.0.1>;tag=ours");
    EXPECT_EQ(HeaderOf(first, "Contact"), "<sip:200@127.0.0.1:" + std::to_string(port) + ";transport=udp>");
    // Resent after 0.5, 1, 2, then every 4 s; the last wait ends at 32 s.
    const uint32_t waits[] = {500, 1000, 2000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 500};
    // The running total of the waits, in milliseconds. Three resends bring it to 3500, seven more
    // at 4000 bring it to 31500, and the last 500 reach 32000, where the BYE must come instead of
    // an eleventh resend.
    uint32_t elapsed = 0;
    std::string bye;
    for (uint32_t wait : waits) {
        SCOPED_TRACE(elapsed + wait);
        // The clock moves by one wait and the datagram is read before the next move. One jump over
        // several waits would not show when each resend is due.
        OSClockSeam::Advance(wait);
        elapsed += wait;
        std::string text = Read();
        if (elapsed < 32000) {
            ASSERT_EQ(StatusLineOf(text), "SIP/2.0 200 OK") << text;
            // A resend repeats the response to the INVITE, so it keeps that request's CSeq number,
            // 7.
            EXPECT_EQ(HeaderOf(text, "CSeq"), "7 INVITE");
            continue;
        }
        bye = text;
        ASSERT_EQ(StatusLineOf(text), "BYE sip:far@127.0.0.1:" + std::to_string(peer.Port()) + " SIP/2.0") << text;
        // The agent was the called side, so in its own request the ends change places: the To of
        // its 200, with tag ours, is now the From, and the caller becomes the To.
        EXPECT_EQ(HeaderOf(text, "From"), "<sip:200@127.0.0.1>;tag=ours");
        EXPECT_EQ(HeaderOf(text, "To"), "<sip:far@127.0.0.1>;tag=far1");
        EXPECT_EQ(HeaderOf(text, "Call-ID"), "c1");
        // The number is left open; the method in CSeq is what has to fit the request.
        EXPECT_NE(HeaderOf(text, "CSeq").find(" BYE"), std::string::npos);
    }
    // The record heard the release with reason 1011, then the call went
    // with its dialog, its capability set gone first.
    EXPECT_EQ(Events(), (std::vector<std::string>{"Release 1011", "Deleted"}));
    owner.Run([&] { EXPECT_FALSE(client->capsAtDeletion); });
    // The BYE is a transaction of the agent, which lives on until it is
    // answered.
    AnsweringAgent* agent = Agent();
    // Compares the pointer with the stack's list and never follows it, so it can be asked after
    // the agent has gone.
    auto live = [&] {
        bool on = false;
        owner.Run([&] { on = stack->IsOnList(agent); });
        return on;
    };
    EXPECT_TRUE(live());
    Send(Answer200(bye));
    // Follows the agent pointer, so it may run just while the agent lives. That holds here: the
    // clock stands still until the test moves it, so the answered transaction stays in Completed
    // and keeps its agent while this is polled.
    auto answered = [&] {
        bool done = false;
        owner.Run([&] {
            OSIndirectList cts(0);
            agent->GetCTS(&cts);
            auto* t = static_cast<SIPTransaction*>(cts.FirstObject());
            done = t != nullptr && t->state == SIPTransaction::Completed;
            cts.Flush();
        });
        return done;
    };
    // The clock may not move before the answer has been handled, because the wait that ends the
    // transaction belongs to the Completed state.
    ASSERT_TRUE(WaitFor(answered));
    OSClockSeam::Advance(SIPTransaction::kShort);  // the answered BYE's last wait
    EXPECT_TRUE(WaitFor([&] { return !live(); }));
}

// Lets one resend happen first, so the ACK stops a resending that is already under way.
TEST_F(ProxyServerTest, TheAckEndsTheResending) {
    Send(Invite());
    ASSERT_EQ(StatusLineOf(Read()), "SIP/2.0 200 OK");
    OSClockSeam::Advance(500);
    ASSERT_EQ(StatusLineOf(Read()), "SIP/2.0 200 OK");
    Send(Ack());
    AnsweringAgent* agent = Agent();
    // The ACK arrives over the socket and is handled at some later moment. Without this wait the
    // timer could be looked at before the ACK had reached the dialog.
    ASSERT_TRUE(WaitFor([&] { return Acked(agent); }));
    owner.Run([&] {
        SIPDialog* d = agent->FirstDialog();
        // Both the dialog's own state and its timer must be off; a timer still active would fire
        // later for an acknowledged call.
        EXPECT_FALSE(d->Retransmitting());
        EXPECT_FALSE(d->retransmitTimer.IsActive());
    });
    EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(ProxyServerTest, TheSessionIntervalCountsDownInFiveSecondStepsThenEndsTheCall) {
    // Set before the INVITE is sent, as the value goes into the 200 that answers it.
    sessionSecs = 12;
    Send(Invite());
    std::string ok = Read();
    ASSERT_EQ(StatusLineOf(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(HeaderOf(ok, "Session-Expires"), "12;refresher=uac");
    // The INVITE offered no timer: nothing is required of the far end.
    EXPECT_EQ(HeaderOf(ok, "Require"), "");
    // The call must be acknowledged, or the resending of the 200 would go on and could end the
    // call in place of the session timer.
    Send(Ack());
    AnsweringAgent* agent = Agent();
    ASSERT_TRUE(WaitFor([&] { return Acked(agent); }));
    auto secs = [&] {
        // Stands for "no dialog". It lies far from the counts expected below, so a call that ended
        // early can't pass for one with time left.
        int32_t s = -100;
        owner.Run([&] {
            if (agent->FirstDialog() != nullptr)
                s = agent->FirstDialog()->sessionSecs;
        });
        return s;
    };
    // An interval of 12 goes to 7 after one step and to 2 after the second. The call must survive
    // both.
    for (int32_t left : {7, 2}) {
        OSClockSeam::Advance(5000);
        // Waits until the step has been counted before the clock moves again, so two steps can't
        // fall together.
        EXPECT_TRUE(WaitFor([&] { return secs() == left; })) << secs();
    }
    EXPECT_EQ(Events(), std::vector<std::string>{});
    // The third step is longer than the 2 seconds left, so the call ends now, at 15 seconds on the
    // clock and not at 12.
    OSClockSeam::Advance(5000);
    std::string bye;
    // rfind with position 0 tests whether the text starts with "BYE ". At most four datagrams are
    // read, so a BYE that never comes fails the test instead of hanging it.
    for (int n = 0; n < 4 && bye.rfind("BYE ", 0) != 0; ++n)
        bye = Read();  // a 200 still on its way may come first
    EXPECT_EQ(bye.rfind("BYE ", 0), 0u) << bye;
    EXPECT_EQ(Events(), (std::vector<std::string>{"Release 1011", "Deleted"}));
}

namespace {

// Every value of a header line of that name, in order.
std::vector<std::string> HeadersOf(const std::string& text, const std::string& name) {
    std::vector<std::string> out;
    // The CRLF in front ties the match to the start of a line, so "Route" does not match inside
    // "Record-Route". Going on from at + 2 steps over that CRLF and so past the line just found.
    // The name is compared with its letter case and needs one space after the colon.
    for (size_t at = text.find("\r\n" + name + ": "); at != std::string::npos;
         at = text.find("\r\n" + name + ": ", at + 2)) {
        // The 4 covers the CRLF before the name and the colon and space after it: "Route" found at
        // 100 has its value at 109.
        size_t from = at + name.size() + 4;
        out.push_back(text.substr(from, text.find("\r\n", from) - from));
    }
    return out;
}

}  // namespace

// Sends one ACK per row and reads it at the peer. The request line and the Route headers depend on
// the row; the Via, the dialog headers and the CSeq follow the same rules in all of them.
TEST_F(ProxyServerTest, TheAckOfA2xxGoesToTheTargetOfTheCallAlongItsRouteSet) {
    const std::string p = std::to_string(peer.Port());
    // Several values are here to show that they don't reach the ACK: the received and rport
    // values, the branch, the Record-Route naming p9, the Server header and the CSeq number 7. The
    // route has to come from the dialog's stored set, not from this response.
    const std::string ok = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                           ";branch=z9hG4bK-inv;received=10.0.0.9;rport=5062\r\nRecord-Route: <sip:p9@127.0.0.1;lr>\r\n"
                           "From: <sip:200@127.0.0.1>;tag=ours\r\nTo: <sip:far@127.0.0.1>;tag=far1\r\nCall-ID: o1\r\n"
                           "CSeq: 7 INVITE\r\nContact: <sip:far@127.0.0.1:" + p +
                           ">\r\nServer: far\r\nContent-Length: 0\r\n\r\n";
    struct Row {
        const char* name;
        bool outgoing;
        std::string remoteTarget;
        std::vector<std::string> routeSet;
        bool withCap;
        std::string requestLine;
        std::vector<std::string> routes;
    };
    const std::string target = "sip:far@127.0.0.1:" + p;
    // A first route without lr is a strict router: its URI becomes the request URI, the remaining
    // routes keep their order, and the real target is added as the last Route. With p1 strict and
    // p2 loose the request line names p1 and the routes are p2, then the target. A loose first
    // route leaves the target in the request line.
    const Row rows[] = {
        {"ours, loose route", true, target, {"<sip:p1@127.0.0.1;lr>"}, false, "ACK " + target + " SIP/2.0",
         {"<sip:p1@127.0.0.1;lr>"}},
        {"ours, strict route: the target goes last", true, target, {"<sip:p1@127.0.0.1>", "<sip:p2@127.0.0.1;lr>"},
         false, "ACK sip:p1@127.0.0.1 SIP/2.0", {"<sip:p2@127.0.0.1;lr>", "<" + target + ">"}},
        {"ours without a remote target: its To URI", true, "", {}, true, "ACK sip:far@127.0.0.1 SIP/2.0", {}},
        {"the far end's call: its remote target", false, target, {}, false, "ACK " + target + " SIP/2.0", {}},
        {"the far end's call without a remote target: its From URI", false, "", {}, false,
         "ACK sip:far@127.0.0.1 SIP/2.0", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        owner.Run([&] {
            // In this test a call of ours comes from Alloc and a call of the far end from the
            // plain constructor. That choice decides whether the To or the From URI replaces a
            // missing remote target.
            SIPCall* call = row.outgoing ? SIPCall::Alloc() : new SIPCall();
            // Differs from the 7 in the response, so the check for "41 ACK" shows that the number
            // is taken from the call.
            call->cseq = 41;
            call->mediaAddr = "127.0.0.1";
            call->mediaPort = "5556";
            SIPProxyServer agent(stack.get(), call);
            // An agent made with a call already has its first dialog; the test fills that one in
            // and adds none.
            SIPDialog* d = agent.FirstDialog();
            ASSERT_NE(d, nullptr);
            // The far end is the To of a call we made and the From of a call it made, so the two
            // URIs change places and far@ is the expected fallback in both directions.
            d->toURI = row.outgoing ? "sip:far@127.0.0.1" : "sip:200@127.0.0.1";
            d->fromURI = row.outgoing ? "sip:200@127.0.0.1" : "sip:far@127.0.0.1";
            d->remoteTarget = row.remoteTarget.c_str();
            // Ours goes to where our INVITE went; the far end's back to
            // where its INVITE came from.
            SIPMessage* invite = FromPeer(Invite());
            if (row.outgoing)
                invite->SetSendInfo(SIPData("127.0.0.1"), SIPData(p.c_str()), SIP_UDP);
            d->SetDialogInitialReqMsg(invite);
            for (const std::string& r : row.routeSet) {
                auto* h = new SIPMsgHdr(SIPData("Record-Route"), SIPData(r.c_str()), HDR_Record_Route);
                // The header must be parsed before it joins the route set, since the choice
                // between loose and strict depends on the lr parameter in its URI.
                ASSERT_TRUE(h->Parse());
                d->routeSet.Append(h);
            }
            std::unique_ptr<SIPMessage> response(FromPeer(ok));
            ASSERT_NE(response, nullptr);
            // The 8 comes back as the payload type in the expected media line, next to port 5556
            // from the call.
            SIPCap cap(8, 1, 20);
            // With a capability set the ACK carries a session description; with null it has no
            // body and a Content-Length of 0.
            agent.SendAck(response.get(), row.withCap ? &cap : nullptr);
        });
        std::string ack = Read();
        ASSERT_EQ(StatusLineOf(ack), row.requestLine) << ack;
        EXPECT_EQ(HeadersOf(ack, "Route"), row.routes);
        // The response's Via without "received", a bare "rport", a new
        // branch; its dialog headers; our CSeq; none of its own headers.
        std::string via = HeaderOf(ack, "Via");
        EXPECT_EQ(via.find("received"), std::string::npos) << via;
        EXPECT_EQ(via.find("z9hG4bK-inv"), std::string::npos) << via;
        EXPECT_NE(via.find(";branch=z9hG4bK"), std::string::npos) << via;
        EXPECT_NE(via.find(";rport"), std::string::npos) << via;
        EXPECT_EQ(via.find("rport="), std::string::npos) << via;
        EXPECT_EQ(HeaderOf(ack, "To"), "<sip:far@127.0.0.1>;tag=far1");
        EXPECT_EQ(HeaderOf(ack, "Call-ID"), "o1");
        EXPECT_EQ(HeaderOf(ack, "CSeq"), "41 ACK");
        EXPECT_EQ(HeaderOf(ack, "Max-Forwards"), "70");
        for (const char* gone : {"Contact", "Server", "Record-Route"})
            EXPECT_EQ(HeaderOf(ack, gone), "") << gone;
        if (row.withCap) {
            EXPECT_EQ(HeaderOf(ack, "Content-Type"), "application/sdp");
            EXPECT_NE(ack.find("\r\nm=audio 5556 RTP/AVP 8"), std::string::npos) << ack;
        } else {
            EXPECT_EQ(HeaderOf(ack, "Content-Length"), "0");
        }
    }
}

// Makes two attempts with the same agent and response, the first with an unreadable target, and
// shows by the order of arrival that the first sent nothing.
TEST_F(ProxyServerTest, AnAckWhoseTargetDoesNotParseIsNotSent) {
    const std::string p = std::to_string(peer.Port());
    owner.Run([&] {
        SIPProxyServer agent(stack.get(), SIPCall::Alloc());
        SIPDialog* d = agent.FirstDialog();
        SIPMessage* invite = FromPeer(Invite());
        // The place to send to is set and valid for both attempts, so the unreadable target is the
        // one thing that can hold the first ACK back.
        invite->SetSendInfo(SIPData("127.0.0.1"), SIPData(p.c_str()), SIP_UDP);
        d->SetDialogInitialReqMsg(invite);
        std::unique_ptr<SIPMessage> response(FromPeer(Answer200(Invite())));
        ASSERT_NE(response, nullptr);
        d->remoteTarget = "no target here";
        agent.SendAck(response.get(), nullptr);
        // The failed attempt leaves agent, dialog and response usable: correcting the target is
        // all the second ACK needs.
        d->remoteTarget = ("sip:far@127.0.0.1:" + p).c_str();
        agent.SendAck(response.get(), nullptr);
    });
    // The first thing to arrive is the second ACK.
    EXPECT_EQ(StatusLineOf(Read()), "ACK sip:far@127.0.0.1:" + p + " SIP/2.0");
}

// Ends the only client transaction of a call in three states. The call is released when neither a
// response was received nor a final response was sent; either one keeps it going.
TEST_F(ProxyServerTest, TheEndOfTheLastClientTransactionReleasesACallThatNeverHadAnAnswer) {
    struct Row {
        const char* name;
        bool responseReceived, finalResponse;
        std::vector<std::string> events;
    };
    const Row rows[] = {
        {"no response either way", false, false, {"Release 1011", "Deleted"}},
        {"a response came", true, false, {}},
        {"a final response went", false, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        owner.Run([&] {
            // The rows share one client, so what an earlier row recorded has to go first.
            client->events.clear();
            SIPCall* call = SIPCall::Alloc();
            client->Bind(call);
            auto* agent = new SIPProxyServer(stack.get(), call);
            stack->proxyServers.Append(agent);
            agent->FirstDialog()->responseReceived = row.responseReceived;
            agent->FirstDialog()->finalResponse = row.finalResponse;
            SIPMessage* notify = FromPeer(Request("NOTIFY sip:far@127.0.0.1 SIP/2.0", "", peer.Port()));
            SIPTransaction* t = SIPTransaction::Alloc(SIPTransaction::Client, stack.get(), SIP_UDP, agent, notify);
            // The agent must hold the transaction before it is told of its end, so that removing
            // it leaves the list empty.
            agent->CTSAppend(t);
            // The transaction reached Terminated and tells its user.
            agent->TransactionTerminated(t);
            EXPECT_EQ(agent->GetCTSSize(), 0);
            EXPECT_EQ(client->events, row.events);
            // Without its dialog the agent ends; with it, it stays.
            EXPECT_EQ(stack->IsOnList(agent), row.events.empty());
            // The released call has already told the client of its deletion, so nothing is left to
            // take down. The return leaves the lambda and the loop goes on with the next row.
            if (!row.events.empty())
                return;
            // The call is still there in these rows, so the test detaches the client and then ends
            // the agent itself before the next row binds a new call.
            client->Unbind();
            stack->ProxyServerTerminated(agent);
        });
    }
}

namespace {

// A NOTIFY of the PBX with a dialog-info body whose dialog has callId and
// the two tags and whose remote target is target.
std::unique_ptr<SIPMessage> DialogInfoNotify(const std::string& callId, const std::string& target) {
    // Call-ID and target are put into the XML as they are, so a caller must not pass quotes,
    // ampersands or angle brackets. The tags are fixed: lt1 is the local and rt1 the remote one.
    const std::string body = "<?xml version=\"1.0\"?>\r\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
                             "version=\"0\" state=\"full\" entity=\"sip:2001@pbx\">\r\n<dialog id=\"d1\" call-id=\"" +
                             callId + "\" local-tag=\"lt1\" remote-tag=\"rt1\">\r\n<state>early</state>\r\n"
                             "<remote><target uri=\"" + target + "\"/></remote>\r\n</dialog>\r\n</dialog-info>\r\n";
    const std::string text = "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2;branch=z9hG4bK1\r\n"
                             "From: <sip:pbx@127.0.0.2>;tag=p1\r\nTo: <sip:alice@127.0.0.1>;tag=a1\r\n"
                             "Call-ID: sub-1@127.0.0.1\r\nCSeq: 1 NOTIFY\r\nEvent: dialog\r\n"
                             "Subscription-State: terminated\r\nContent-Type: application/dialog-info+xml\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Content-Length was counted from the finished body, so it fits whatever length of target a
    // case uses. The result can be null, and the caller has to check it.
    return std::unique_ptr<SIPMessage>(SIPMessage::Parse(SIPData(text.c_str())));
}

}  // namespace

// What a pickup NOTIFY makes the call dial is the PBX's input: a number of
// dial characters, and a Replaces only of identities without separators.
TEST(ProxyServerPeerInputTest, APickupNotifyNamesANumberToDialOrNothing) {
    // In the Replaces value the local tag of the notified dialog becomes from-tag and the remote
    // tag becomes to-tag. The tel target has no host, so its number is dialled with nothing to
    // replace. The last case holds a semicolon in the Call-ID that would bring in a to-tag of its
    // own, and then even the valid number is not dialled.
    const struct {
        const char* name;
        std::string callId;
        std::string target;
        bool dialled;
        const char* number;
        const char* replaces;
    } cases[] = {
        {"number at a host", "ring-1@pbx", "sip:2001@127.0.0.2", true, "2001", "ring-1@pbx;from-tag=lt1;to-tag=rt1"},
        {"no host: the number, nothing replaced", "ring-1@pbx", "tel:2001", true, "2001", ""},
        {"no scheme", "ring-1@pbx", "2001", false, "", ""},
        {"a separator in the number", "ring-1@pbx", "sip:20;x=1@127.0.0.2", false, "", ""},
        {"a number too long", "ring-1@pbx", "sip:" + std::string(97, '1') + "@127.0.0.2", false, "", ""},
        {"a separator in the Call-ID", "ring-1;to-tag=x@pbx", "sip:2001@127.0.0.2", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SIPMessage> notify = DialogInfoNotify(c.callId, c.target);
        ASSERT_NE(notify, nullptr);
        SIPData number, replaces;
        EXPECT_EQ(SIPProxyServer::PickupTarget(notify.get(), &number, &replaces), c.dialled);
        // A refusal is judged by the return value alone; what the two outputs hold after it is
        // left open.
        if (c.dialled) {
            EXPECT_EQ(std::string(number.c_str()), c.number);
            EXPECT_EQ(std::string(replaces.c_str()), c.replaces);
        }
    }
}

// A REFER's Refer-To as the agent reads it: the URI, its user, a method
// and an embedded Replaces with its escapes undone.
TEST(ProxyServerPeerInputTest, TheReferToIsReadWithItsReplaces) {
    // Reading and allowing are separate results: the http value parses but its scheme is not
    // allowed, while the unclosed bracket does not parse at all. In the Replaces values %40 is @,
    // %3B a semicolon and %3D an equals sign, so the first one reads
    // abc@pbx;to-tag=t1;from-tag=f1. The tags are told apart by name, so their order doesn't
    // matter, and a Subject before the Replaces is passed over.
    const struct {
        const char* name;
        const char* value;
        bool parses;
        bool allowed;
        const char* user;
        const char* method;
        const char* callId;  // null: no Replaces
        const char* toTag;
        const char* fromTag;
    } cases[] = {
        {"plain", "<sip:3001@127.0.0.2>", true, true, "3001", "", nullptr, "", ""},
        {"without brackets", "sip:3001@127.0.0.2;x=1", true, true, "3001", "", nullptr, "", ""},
        {"tel", "<tel:+4930123>", true, true, "+4930123", "", nullptr, "", ""},
        {"another scheme", "<http://example.com/x>", true, false, "", "", nullptr, "", ""},
        {"a method", "<sip:3001@127.0.0.2;method=BYE>", true, true, "3001", "BYE", nullptr, "", ""},
        {"replaces", "<sip:2001@127.0.0.2?Replaces=abc%40pbx%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>", true, true, "2001", "",
         "abc@pbx", "t1", "f1"},
        {"replaces, tags the other way round", "<sip:2001@h?Subject=x&Replaces=abc%3Bfrom-tag%3Df1%3Bto-tag%3Dt1>", true,
         true, "2001", "", "abc", "t1", "f1"},
        {"an open bracket only", "<sip:3001@127.0.0.2", false, false, "", "", nullptr, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string("REFER sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2;branch=z9hG4bK1\r\n"
                                             "From: <sip:pbx@127.0.0.2>;tag=p1\r\nTo: <sip:alice@127.0.0.1>;tag=a1\r\n"
                                             "Call-ID: c1\r\nCSeq: 2 REFER\r\nRefer-To: ") +
                                 c.value + "\r\nContent-Length: 0\r\n\r\n";
        std::unique_ptr<SIPMessage> refer(SIPMessage::Parse(SIPData(text.c_str())));
        ASSERT_NE(refer, nullptr);
        SIPMsgHdr* header = refer->GetMsgHdr(HDR_Refer_To);
        ASSERT_NE(header, nullptr);
        SIPProxyServer::ReferTarget target;
        // An ASSERT, because the checks below read the target and mean nothing if the parse result
        // is not the expected one.
        ASSERT_EQ(SIPProxyServer::ParseReferTo(header, &target), c.parses);
        if (!c.parses)
            continue;
        EXPECT_EQ(target.schemeAllowed, c.allowed);
        if (!c.allowed)
            continue;  // refused whatever it names
        EXPECT_EQ(std::string(target.user.c_str()), c.user);
        EXPECT_EQ(std::string(target.method.c_str()), c.method);
        // The presence of a Replaces has its own flag, so its absence need not be read from an
        // empty Call-ID.
        EXPECT_EQ(target.hasReplaces, c.callId != nullptr);
        if (c.callId != nullptr) {
            EXPECT_EQ(std::string(target.callId.c_str()), c.callId);
            EXPECT_EQ(std::string(target.toTag.c_str()), c.toTag);
            EXPECT_EQ(std::string(target.fromTag.c_str()), c.fromTag);
        }
    }
}
