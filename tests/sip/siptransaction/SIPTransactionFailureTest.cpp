// What a transaction's time-out or failed send does to its user: to the
// user agent of a call (the call cancelled or released, never a CANCEL for
// an INVITE that had no provisional answer) and to a registration (the
// registrar reported as not answering, the retry timers restarted). A real
// stack on loopback, the clock moved by the seam, a UDP socket as far end.

#include "sip/siptransaction/SIPProxyServer.h"

#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransport/SIPTransport.h"

#include "tests/sip/siptransaction/SIPAgentFixture.h"

#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kGuardMs = 60000;

// The retransmission waits of an unanswered non-INVITE request over UDP
// before its last 500 ms to Timer F.
const uint32_t kNonInviteWaits[] = {500, 1000, 2000, 4000, 4000, 4000, 4000, 4000, 4000, 4000};

}  // namespace

class TransactionFailureTest : public AgentFixture {
protected:
    std::string Far() const { return "sip:far@127.0.0.1:" + std::to_string(peer.Port()); }

    // A request of the call's agent, sent to the far end.
    SIPMessage* Request(const std::string& method, const std::string& branch, int cseq, bool withToTag) {
        std::string text = method + " " + Far() + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                           ";branch=" + branch + "\r\nFrom: <sip:100@127.0.0.1>;tag=ours\r\nTo: <" + Far() + ">" +
                           (withToTag ? ";tag=far9" : "") + "\r\nCall-ID: o1\r\nCSeq: " + std::to_string(cseq) + " " +
                           method + "\r\nRoute: <sip:10.9.9.9;lr>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        SIPMessage* m = SIPMessage::Parse(SIPData(text.c_str()));
        EXPECT_NE(m, nullptr) << text;
        if (m != nullptr)
            m->SetSendInfo(SIPData("127.0.0.1"), SIPData(std::to_string(peer.Port()).c_str()), SIP_UDP);
        return m;
    }

    // Our outgoing call o1 with its INVITE (branch z9hG4bK-o1, CSeq 5) as
    // the dialog's initial request. Unanswered, the INVITE goes out in a
    // client transaction; answered, the dialog is confirmed with the far
    // end's tag and contact and the INVITE transaction is over.
    void Outgoing(bool answered) {
        owner.Run([&] {
            call = new SIPCall();
            call->outgoing = true;
            agent = new SIPProxyServer(stack.get(), call);
            SIPDialog* d = agent->FirstDialog();
            d->callId = "o1";
            d->fromTag = "ours";
            d->fromURI = "sip:100@127.0.0.1";
            d->toURI = SIPData(Far().c_str());
            SIPMessage* invite = Request("INVITE", "z9hG4bK-o1", 5, false);
            d->SetDialogInitialReqMsg(invite->Duplicate());
            client->Bind(call);
            stack->proxyServers.Append(agent);
            if (answered) {
                d->toTag = "far9";
                d->remoteTarget = "sip:far-contact@127.0.0.1";
                d->responseReceived = true;
                d->finalResponse = true;
                d->acked = true;
                delete invite;
            } else {
                inviteTransaction = stack->OnOutgoingRequest(agent, invite);
            }
        });
        if (!answered) {
            ASSERT_EQ(ReadRequest("INVITE").find("INVITE "), 0u);
        }
    }

    SIPTransaction* Start(SIPTransactionUser* user, const std::string& method, bool withToTag) {
        SIPTransaction* t = nullptr;
        owner.Run([&] { t = stack->OnOutgoingRequest(user, Request(method, "z9hG4bK-" + method, 6, withToTag)); });
        return t;
    }

    // The far end rings: a 180 to the INVITE, which then waits for its
    // final answer.
    void Ring() {
        Send("SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
             ";branch=z9hG4bK-o1\r\nFrom: <sip:100@127.0.0.1>;tag=ours\r\nTo: <" + Far() +
             ">;tag=far9\r\nCall-ID: o1\r\nCSeq: 5 INVITE\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(WaitFor([&] { return StateOf(inviteTransaction) == SIPTransaction::Proceeding; }, kGuardMs));
    }

    int StateOf(SIPTransaction* t) {
        int state = -1;
        owner.Run([&] { state = stack->IsAllocated(t) ? static_cast<int>(t->state) : -1; });
        return state;
    }

    // The next datagram that begins with method ("" when none comes).
    std::string ReadRequest(const std::string& method) {
        for (int n = 0; n < 16; ++n) {
            std::string text = Read();
            if (text.empty() || text.rfind(method + " ", 0) == 0)
                return text;
        }
        return "";
    }

    // Lets an unanswered non-INVITE request of method run to its Timer F.
    void RunOut(const std::string& method) {
        for (uint32_t wait : kNonInviteWaits) {
            OSClockSeam::Advance(wait);
            ASSERT_FALSE(ReadRequest(method).empty()) << method;
        }
        OSClockSeam::Advance(500);
    }

    // The datagrams that came before the 481 to a BYE of no call.
    std::vector<std::string> BeforeTheMarker() {
        Send("BYE sip:200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
             ";branch=z9hG4bK-m\r\nFrom: <sip:x@127.0.0.1>;tag=x\r\nTo: <sip:200@127.0.0.1>;tag=y\r\nCall-ID: marker\r\n"
             "CSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n");
        std::vector<std::string> before;
        for (int n = 0; n < 32; ++n) {
            std::string text = Read();
            if (text.empty() || HeaderOf(text, "Call-ID") == "marker")
                return before;
            before.push_back(text);
        }
        return before;
    }

    static bool HasCancel(const std::vector<std::string>& datagrams) {
        for (const std::string& text : datagrams)
            if (text.rfind("CANCEL ", 0) == 0)
                return true;
        return false;
    }

    bool Live(SIPTransactionUser* user) {
        bool on = false;
        owner.Run([&] { on = stack->IsOnList(user); });
        return on;
    }

    int ReleaseReason() {
        int reason = 0;
        owner.Run([&] { reason = call->releaseReason.GetReason(); });
        return reason;
    }

    SIPCall* call = nullptr;
    SIPProxyServer* agent = nullptr;
    SIPTransaction* inviteTransaction = nullptr;
};

TEST_F(TransactionFailureTest, AnInviteWithoutAnyAnswerIsNotCancelledAndItsCallEndsWithReason1009) {
    struct Case {
        const char* what;
        bool sendFails;
    } cases[] = {{"Timer B", false}, {"the send failed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outgoing(false);
        if (c.sendFails) {
            owner.Run([&] { inviteTransaction->ErrorFromTransport(SIPTransport::kConnectFailed); });
        } else {
            // Sent again at 0.5, 1.5 and 3.5 s; Timer B at 5 s.
            for (uint32_t wait : {500u, 1000u, 2000u}) {
                OSClockSeam::Advance(wait);
                ASSERT_FALSE(ReadRequest("INVITE").empty());
            }
            OSClockSeam::Advance(1500);
        }
        ASSERT_TRUE(WaitFor([&] { return !Live(agent); }, kGuardMs));
        EXPECT_EQ(Events(), (std::vector<std::string>{"Release 1009", "Deleted"}));
        EXPECT_EQ(StateOf(inviteTransaction), -1);
        EXPECT_FALSE(HasCancel(BeforeTheMarker()));
        owner.Run([&] { client->events.clear(); });
    }
}

TEST_F(TransactionFailureTest, AFailedRequestOfAnAnsweredCallCancelsItsInviteButAFailedByeDoesNothing) {
    struct Case {
        const char* method;
        bool cancels;
    } cases[] = {{"REFER", true}, {"INFO", true}, {"BYE", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        Outgoing(true);
        ASSERT_NE(Start(agent, c.method, true), nullptr);
        ASSERT_FALSE(ReadRequest(c.method).empty());
        RunOut(c.method);
        if (c.cancels) {
            std::string cancel = ReadRequest("CANCEL");
            ASSERT_EQ(StatusLineOf(cancel), "CANCEL sip:far-contact@127.0.0.1 SIP/2.0") << cancel;
            EXPECT_NE(HeaderOf(cancel, "Via").find(";branch=z9hG4bK-o1"), std::string::npos) << cancel;
            EXPECT_EQ(HeaderOf(cancel, "From"), "<sip:100@127.0.0.1>;tag=ours");
            EXPECT_EQ(HeaderOf(cancel, "To"), "<" + Far() + ">;tag=far9");
            EXPECT_EQ(HeaderOf(cancel, "Call-ID"), "o1");
            EXPECT_EQ(HeaderOf(cancel, "CSeq"), "5 CANCEL");
            EXPECT_EQ(HeaderOf(cancel, "Route"), "<sip:10.9.9.9;lr>") << cancel;
            EXPECT_EQ(ReleaseReason(), static_cast<int>(H323Reason::adaptiveBusy));
        } else {
            EXPECT_FALSE(HasCancel(BeforeTheMarker()));
            EXPECT_EQ(ReleaseReason(), static_cast<int>(H323Reason::undefinedReason));
        }
        // The call is not released by the failure itself.
        EXPECT_EQ(Events(), std::vector<std::string>{});
        EXPECT_TRUE(Live(agent));
        owner.Run([&] {
            agent->DialogTerminated(agent->FirstDialog());
            stack->ProxyServerTerminated(agent);
            client->events.clear();
        });
    }
}

TEST_F(TransactionFailureTest, WithTwoOpenRequestsTheCallIsReleasedAtOnceWithReason1011) {
    Outgoing(false);
    Ring();
    SIPTransaction* info = Start(agent, "INFO", false);
    ASSERT_FALSE(ReadRequest("INFO").empty());
    RunOut("INFO");
    ASSERT_TRUE(WaitFor([&] { return !Live(agent); }, kGuardMs));
    EXPECT_EQ(Events(), (std::vector<std::string>{"Release 1011", "Deleted"}));
    EXPECT_EQ(StateOf(inviteTransaction), -1);
    EXPECT_EQ(StateOf(info), -1);
    EXPECT_FALSE(HasCancel(BeforeTheMarker()));
}

TEST_F(TransactionFailureTest, ACancelThatFailsInAnAgentOfItsOwnEndsTheAgentOfTheCancelledInvite) {
    Outgoing(false);
    Ring();
    SIPProxyServer* other = nullptr;
    SIPTransaction* cancel = nullptr;
    owner.Run([&] {
        other = new SIPProxyServer(stack.get(), nullptr);
        stack->proxyServers.Append(other);
        cancel = stack->OnOutgoingRequest(other, Request("CANCEL", "z9hG4bK-o1", 5, false));
    });
    ASSERT_NE(cancel, nullptr);
    ASSERT_FALSE(ReadRequest("CANCEL").empty());
    RunOut("CANCEL");
    ASSERT_TRUE(WaitFor([&] { return !Live(agent) && !Live(other); }, kGuardMs));
    EXPECT_EQ(Events(), (std::vector<std::string>{"Release 1011", "Deleted"}));
    EXPECT_EQ(StateOf(inviteTransaction), -1);
}

// A registration whose request could not be sent: the registrar is
// reported as not answering and the registration starts over 5 s later.
class WatchingStack : public SIP {
public:
    using SIP::SIP;
    void OnDeactivated(unsigned char*, char* address) override { deactivated.emplace_back(address); }
    std::vector<std::string> deactivated;
};

void NoOutcome(UString, int) {}

TEST(RegistrationFailureTest, AFailedRegisterReportsTheRegistrarAndKeepsTheOptionsState) {
    OSClockSeam::Freeze();
    TriggerThread owner;
    std::unique_ptr<WatchingStack> stack;
    PlainSocket refusing{SOCK_STREAM};  // bound, never listening
    SIPRemoteRegistration* r = nullptr;
    owner.Run([&] {
        stack = std::make_unique<WatchingStack>(nullptr, L"regfail", 0x7F000001, 0);
        SIP::AddPhone(UString("desk1"), "desk1", "alice", "127.0.0.1", "127.0.0.1", "alice", "s3cret",
                      refusing.Port(), 0, true, false, false, false, "", 0, 0, NoOutcome);
        r = stack->GetRemoteRegistration(SIP_PHONE, nullptr, UString("desk1"));
        ASSERT_NE(r, nullptr);
        r->opttries = 2;
    });
    auto reported = [&] {
        size_t n = 0;
        owner.Run([&] { n = stack->deactivated.size(); });
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return reported() >= 1; }, kGuardMs));
    owner.Run([&] {
        EXPECT_EQ(stack->deactivated, std::vector<std::string>{"127.0.0.1"});
        EXPECT_FALSE(r->regok);
        EXPECT_EQ(r->regtries, 0u);
        EXPECT_TRUE(r->optok);
        EXPECT_EQ(r->opttries, 2u);
        EXPECT_EQ(r->retrySeconds, SIPRemoteRegistration::kFirstRetrySeconds);
        EXPECT_EQ(r->exTimer->State(), OSTrigger::kWait);
        EXPECT_EQ(r->exTimer->Period(), 5000u);
        EXPECT_EQ(r->kaTimer->Period(), SIPRemoteRegistration::kKeepAliveMs);
        stack.reset();
    });
    OSClockSeam::Reset();
}
