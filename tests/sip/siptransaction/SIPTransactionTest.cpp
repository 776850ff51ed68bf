/*
 * Drives client and server transactions over a real loopback transport and checks what the peer
 * reads, what the user is handed and when a transaction ends. Client tests start a request through
 * the stack and let the peer answer it; server tests have the peer send a request that the user's
 * onRequest hook answers. ExpectNext steps the clock to the next timer, while a plain Advance
 * skips a whole waiting period. The stack runs on its own thread, so transactions are reached
 * through owner.Run, the hook or the fixture's helpers. Effects that no peer read has already
 * confirmed are awaited with WaitFor.
 */
#include "tests/sip/siptransaction/SIPTransactionFixture.h"

#include "sip/siptransaction/SIPClientTransaction.h"
#include "sip/siptransaction/SIPServerTransaction.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <sys/socket.h>

namespace {

// Text without a line end comes back whole, so the "" that PeerRead gives when nothing arrives
// stays "" and fails the comparison instead of throwing.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ClientTest : public TransactionFixture {
protected:
    // Starts a client transaction of user for a request to the peer.
    SIPTransaction* Send(const std::string& method, const std::string& branch) {
        SIPTransaction* t = nullptr;
        // The stack is entered on its own thread. The lambda writes the local t by reference, so
        // this relies on Run returning only after the lambda has finished.
        owner.Run([&] { t = stack->OnOutgoingRequest(user, Outgoing(method, branch)); });
        return t;
    }
};

// An unanswered request: the retransmission timer's periods in the order it
// fires (each firing sends the request again), then the time-out timer.
struct Schedule {
    const char* method;
    SIPTransportType transport;
    char resend;
    // Empty on TCP: the resend loop is skipped and the time-out timer must be the first one due.
    std::vector<uint32_t> periods;
    char timeout;
    // The timer's full length from its start, not the time left after the last resend. For INVITE
    // on UDP the resends fall at 500, 1500 and 3500, so B with its 5000 has 1500 ms left by then.
    uint32_t timeoutPeriod;
};

TEST_F(ClientTest, AnUnansweredRequestIsResentOnUdpAndReportedWhenItTimesOut) {
    // Sent at 0, 500, 1500, 3500 and then every 4000 ms until 31500.
    std::vector<uint32_t> nonInvite = {500, 1000, 2000};
    // Seven periods of 4000 after the first 3500 ms end at 31500. An eighth would fall at 35500,
    // behind timer F at 32000, so F has to come next.
    for (int i = 0; i < 7; ++i)
        nonInvite.push_back(4000);
    const Schedule cases[] = {
        {"INVITE", SIP_UDP, 'A', {500, 1000, 2000}, 'B', 5000},
        {"INVITE", SIP_TCP, 'A', {}, 'B', 5000},
        {"OPTIONS", SIP_UDP, 'E', nonInvite, 'F', 32000},
        {"REGISTER", SIP_TCP, 'E', {}, 'F', 32000},
    };
    // Numbers the branches, so that no two cases share one and a message cannot be matched to the
    // transaction of an earlier case.
    int n = 0;
    for (const Schedule& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.transport == SIP_UDP ? " UDP" : " TCP"));
        UsePeer(c.transport);
        // The counter is not reset between cases, so each case checks that it grew by one.
        int exceptions = user->exceptions;
        SIPTransaction* t = Send(c.method, "z9hG4bK-sched" + std::to_string(n++));
        // The first sending has to be read before the clock moves. Left in the socket, it would be
        // taken for the first resend and put each later read one message behind.
        ASSERT_EQ(FirstLine(PeerRead()).rfind(c.method, 0), 0u);
        for (size_t i = 0; i < c.periods.size(); ++i) {
            SCOPED_TRACE(i);
            ExpectNext(t, c.resend, c.periods[i]);
            std::string got = PeerRead();
            ASSERT_EQ(FirstLine(got).rfind(c.method, 0), 0u) << got;
        }
        ExpectNext(t, c.timeout, c.timeoutPeriod);
        ASSERT_TRUE(WaitFor([&] { return Freed(t); }));
        EXPECT_EQ(user->exceptions, exceptions + 1);
        EXPECT_EQ(StateOf(t), SIPTransaction::Terminated);
    }
}

TEST_F(ClientTest, AProvisionalThenABusyToAnInviteIsAcknowledgedOnceEachAndAbsorbed) {
    for (SIPTransportType type : {SIP_UDP, SIP_TCP}) {
        SCOPED_TRACE(type == SIP_UDP ? "UDP" : "TCP");
        UsePeer(type);
        std::string branch = type == SIP_UDP ? "z9hG4bK-busy-u" : "z9hG4bK-busy-t";
        // Both transports run in one test and add to the same counter, so the checks below count
        // from here.
        int before = user->delivered;
        SIPTransaction* t = Send("INVITE", branch);
        std::string invite = PeerRead();
        ASSERT_EQ(FirstLine(invite).rfind("INVITE", 0), 0u);

        PeerSend(PeerResponse(invite, 180, "Ringing", "callee"));
        // Waiting here before the 486 is sent makes sure that the last delivery is still the 180
        // when it is looked at.
        ASSERT_TRUE(WaitFor([&] { return user->delivered == before + 1; }));
        EXPECT_EQ(user->Deliveries().back().what, "response 180");
        EXPECT_EQ(user->Deliveries().back().from, t);

        PeerSend(PeerResponse(invite, 486, "Busy Here", "callee"));
        std::string ack = PeerRead();
        EXPECT_EQ(FirstLine(ack), "ACK sip:far@127.0.0.1:" + std::to_string(PeerPort()) + " SIP/2.0");
        // The ACK of a failure response belongs to the INVITE's transaction: it repeats the
        // INVITE's branch and CSeq number, with ACK as the method, and takes the To tag from the
        // response.
        EXPECT_TRUE(Holds(ack, "tag=callee")) << ack;
        EXPECT_TRUE(Holds(ack, "branch=" + branch)) << ack;
        EXPECT_TRUE(Holds(ack, "CSeq: 7 ACK")) << ack;
        ASSERT_TRUE(WaitFor([&] { return user->delivered == before + 2; }));
        EXPECT_EQ(user->Deliveries().back().what, "response 486");
        EXPECT_EQ(StateOf(t), SIPTransaction::Completed);

        // A retransmitted 486 is acknowledged again and not passed on.
        PeerSend(PeerResponse(invite, 486, "Busy Here", "callee"));
        // Reading this ACK shows that the repeated 486 has reached the transaction before the
        // delivery count is compared.
        EXPECT_EQ(FirstLine(PeerRead()).rfind("ACK", 0), 0u);
        EXPECT_EQ(user->delivered, before + 2);

        // Timers A and B were left running: their firings change nothing.
        OSClockSeam::Advance(SIPTransaction::kTimerB);
        // On TCP the advance above must already have ended the absorbing, so kShort must not be
        // longer than kTimerB. On UDP the transaction has to outlive that advance and goes once
        // the clock has covered kLong in total.
        uint32_t absorb = type == SIP_UDP ? SIPTransaction::kLong : SIPTransaction::kShort;
        if (type == SIP_UDP) {
            EXPECT_FALSE(Freed(t));
            OSClockSeam::Advance(absorb - SIPTransaction::kTimerB);
        }
        ASSERT_TRUE(WaitFor([&] { return Freed(t); }));
        // Timer B ran out after the final response had come, which must not be reported to the
        // user as a time-out.
        EXPECT_EQ(user->exceptions, 0);
    }
}

TEST_F(ClientTest, ATwoHundredToAnInviteGoesToTheUserWithoutTransactionAndEndsIt) {
    SIPTransaction* t = Send("INVITE", "z9hG4bK-ok");
    std::string invite = PeerRead();
    PeerSend(PeerResponse(invite, 200, "OK", "callee"));
    ASSERT_TRUE(WaitFor([&] { return user->delivered == 1; }));
    EXPECT_EQ(user->Deliveries()[0].what, "response 200");
    // A 2xx is handed over without a transaction because its ACK is not part of the INVITE
    // transaction: the user has to send it.
    EXPECT_EQ(user->Deliveries()[0].from, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Freed(t); }));
    EXPECT_EQ(user->terminated, 1);
    // The transaction sent no ACK: the next thing the peer gets is a new request.
    Send("OPTIONS", "z9hG4bK-next");
    EXPECT_EQ(FirstLine(PeerRead()).rfind("OPTIONS", 0), 0u);
}

// A usable target is taken for a 404 but ignored for a 487, the answer to a cancelled INVITE. An
// empty target, or one that is no URI, falls back to the INVITE's Request-URI.
TEST_F(ClientTest, TheAckOfAFinalResponseTakesTheTargetGivenExceptAfterACancel) {
    struct Case {
        int code;
        const char* target;
        const char* line;  // empty: the INVITE's Request-URI; null: no ACK
    } cases[] = {
        {404, "sip:contact@127.0.0.9", "ACK sip:contact@127.0.0.9 SIP/2.0"},
        {487, "sip:contact@127.0.0.9", ""},
        {404, "", ""},
        {603, "not a uri <>", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        SIPTransaction* t = Send("INVITE", "z9hG4bK-ack" + std::to_string(n++));
        // The target must be set before the peer answers, because the ACK goes out when the final
        // response arrives.
        owner.Run([&] { t->ackTarget = c.target; });
        std::string invite = PeerRead();
        PeerSend(PeerResponse(invite, c.code, "No", "x"));
        // The Request-URI holds the peer's port, which is known only at run time, so the table
        // leaves the line empty and it is put together here.
        std::string expected = *c.line ? c.line : "ACK sip:far@127.0.0.1:" + std::to_string(PeerPort()) + " SIP/2.0";
        EXPECT_EQ(FirstLine(PeerRead()), expected);
    }
}

TEST_F(ClientTest, A481IsNotAcknowledged) {
    Send("INVITE", "z9hG4bK-481");
    std::string invite = PeerRead();
    PeerSend(PeerResponse(invite, 481, "Call Leg/Transaction Does Not Exist", "x"));
    ASSERT_TRUE(WaitFor([&] { return user->delivered == 1; }));
    // A probe: an ACK sent for the 481 would be waiting ahead of this OPTIONS and be read in its
    // place.
    Send("OPTIONS", "z9hG4bK-after481");
    EXPECT_EQ(FirstLine(PeerRead()).rfind("OPTIONS", 0), 0u);
}

TEST_F(ClientTest, ANonInviteFinalResponseIsAbsorbedForFiveSecondsOnEveryTransport) {
    for (SIPTransportType type : {SIP_UDP, SIP_TCP}) {
        UsePeer(type);
        SIPTransaction* t = Send("REGISTER", type == SIP_UDP ? "z9hG4bK-reg-u" : "z9hG4bK-reg-t");
        std::string request = PeerRead();
        PeerSend(PeerResponse(request, 200, "OK", "reg"));
        ASSERT_TRUE(WaitFor([&] { return StateOf(t) == SIPTransaction::Completed; }));
        int delivered = user->delivered;
        int unmatched = services.unmatched;
        PeerSend(PeerResponse(request, 200, "OK", "reg"));
        // Absorbed: the same transaction keeps it, the user hears nothing.
        ASSERT_TRUE(WaitFor([&] {
            // peerResponse belongs to the stack's thread and is read there. The wait tells the
            // second 200 from the first only if handing the first to the user has left the field
            // null.
            SIPMessage* kept = nullptr;
            owner.Run([&] { kept = t->peerResponse; });
            return kept != nullptr;
        }));
        EXPECT_EQ(services.unmatched, unmatched);
        // The same kShort is used for UDP and TCP, unlike the absorbing of an INVITE's failure
        // response, which lasts kLong on UDP.
        OSClockSeam::Advance(SIPTransaction::kShort);
        ASSERT_TRUE(WaitFor([&] { return Freed(t); }));
        EXPECT_EQ(user->delivered, delivered);
    }
}

TEST_F(ClientTest, ANewRequestOfAMethodEndsTheUsersRunningOneAndTakesTheStacksSentBy) {
    SIPTransaction* first = Send("REGISTER", "z9hG4bK-r1");
    PeerRead();
    SIPTransaction* second = Send("REGISTER", "z9hG4bK-r2");
    // There is no wait here: the first transaction has to end inside the second Send, before that
    // call returns.
    EXPECT_TRUE(Freed(first));
    EXPECT_FALSE(Freed(second));
    owner.Run([&] {
        EXPECT_EQ(second->sentBy, stack->sentBy);
        OSIndirectList cts;
        user->GetCTS(&cts);
        // A count of one shows that the ended transaction has also left the user's own list.
        EXPECT_EQ(cts.count, 1u);
        EXPECT_EQ(cts.FirstObject(), static_cast<OSListObj*>(second));
        cts.Flush();
    });
}

// ---- Server transactions -------------------------------------------------------------------------

class ServerTest : public TransactionFixture {
protected:
    // The user answers each new request with code (and a 180 first when ring).
    void AnswerWith(SIPResponseCode code, bool ring = false) {
        // Has to be installed before the peer sends, since the stack's thread runs it. code and
        // ring are captured by value because the hook outlives this call.
        user->onRequest = [this, code, ring](SIPTransaction* t, SIPMessage* request) {
            // A request handed over without a transaction has nothing to send an answer through.
            if (t == nullptr)
                return;
            if (ring)
                t->ReceiveFromTU(Answer(request, RC_180, "me2"));
            // RC_NoCode sends no final answer: the request stays unanswered, or only ringing when
            // ring is set. The tag "me2" is the one the peer must repeat in its later ACK or BYE.
            if (code != RC_NoCode)
                t->ReceiveFromTU(Answer(request, code, "me2"));
        };
    }
    SIPTransaction* Last() {
        SIPTransaction* t = nullptr;
        // Read on the stack's thread, so that it cannot overlap with the setting of last for a new
        // request.
        owner.Run([&] { t = services.last; });
        return t;
    }
};

TEST_F(ServerTest, ABusyToAnInviteIsResentOnUdpUntilTheAckAndReportedWithout) {
    AnswerWith(RC_486);
    std::string invite = PeerRequest("INVITE", "z9hG4bK-sbusy");
    PeerSend(invite);
    EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 486 Busy Here");
    SIPTransaction* t = Last();
    // Resent at 500, 1500, 3500 and then every 4000 ms until 31500.
    for (uint32_t period : {500u, 1000u, 2000u, 4000u, 4000u, 4000u, 4000u, 4000u, 4000u, 4000u}) {
        ExpectNext(t, 'G', period);
        ASSERT_EQ(FirstLine(PeerRead()), "SIP/2.0 486 Busy Here") << period;
    }
    // The last resend was at 31500 and the next would be at 35500, so H, with its 32000 running
    // since the 486, is due first with 500 ms left.
    ExpectNext(t, 'H', 32000);
    ASSERT_TRUE(WaitFor([&] { return Freed(t); }));
    EXPECT_EQ(user->exceptions, 1);
}

TEST_F(ServerTest, AfterTheAckRetransmittedAcksAreAbsorbedForFiveSeconds) {
    for (SIPTransportType type : {SIP_UDP, SIP_TCP}) {
        SCOPED_TRACE(type == SIP_UDP ? "UDP" : "TCP");
        UsePeer(type);
        AnswerWith(RC_486);
        std::string branch = type == SIP_UDP ? "z9hG4bK-sack-u" : "z9hG4bK-sack-t";
        PeerSend(PeerRequest("INVITE", branch));
        EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 486 Busy Here");
        SIPTransaction* t = Last();
        int unmatched = services.unmatched;
        // On TCP a retransmitted INVITE still gets the answer again.
        PeerSend(PeerRequest("INVITE", branch));
        EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 486 Busy Here");
        // The ACK carries the INVITE's branch, which leads it to the same server transaction.
        PeerSend(PeerRequest("ACK", branch, "me2"));
        ASSERT_TRUE(WaitFor([&] { return StateOf(t) == SIPTransaction::Confirmed; }));
        SIPMessage* firstAck = nullptr;
        // Taken only once the state is Confirmed, so it is the first ACK. The pointer is compared
        // and not read through, as that message may be gone once the second one is stored.
        owner.Run([&] { firstAck = t->peerRequest; });
        PeerSend(PeerRequest("ACK", branch, "me2"));
        // The retransmitted ACK is stored in its place, and nothing else happens.
        ASSERT_TRUE(WaitFor([&] {
            SIPMessage* now = nullptr;
            owner.Run([&] { now = t->peerRequest; });
            return now != firstAck;
        }));
        EXPECT_EQ(StateOf(t), SIPTransaction::Confirmed);
        OSClockSeam::Advance(SIPTransaction::kShort);
        ASSERT_TRUE(WaitFor([&] { return Freed(t); }));
        EXPECT_EQ(services.unmatched, unmatched) << "every ACK and retransmission went to the transaction";
        EXPECT_EQ(user->exceptions, 0);
    }
}

TEST_F(ServerTest, ARetransmittedInviteGetsA100TryingUntilTheUserAnswersThenTheLastAnswer) {
    SIPTransaction* st = nullptr;
    SIPMessage* kept = nullptr;
    user->onRequest = [&](SIPTransaction* t, SIPMessage* request) {
        st = t;
        // Built inside the hook because the request is deleted afterwards, but held back so that
        // the repeated INVITE finds the transaction still unanswered.
        kept = Answer(request, RC_180, "me2");
    };
    std::string invite = PeerRequest("INVITE", "z9hG4bK-s100");
    PeerSend(invite);
    ASSERT_TRUE(WaitFor([&] { return user->delivered == 1; }));
    PeerSend(invite);
    std::string trying = PeerRead();
    EXPECT_EQ(FirstLine(trying), "SIP/2.0 100 Trying");
    EXPECT_TRUE(Holds(trying, "branch=z9hG4bK-s100")) << trying;
    EXPECT_TRUE(Holds(trying, "Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,INFO,SUBSCRIBE")) << trying;
    owner.Run([&] { st->ReceiveFromTU(kept); });
    EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 180 Ringing");
    PeerSend(invite);
    EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 180 Ringing");
    // The peer sent the INVITE three times, yet the user heard of it once.
    EXPECT_EQ(user->delivered, 1);
}

TEST_F(ServerTest, ATwoHundredToAnInviteIsSentOnceAndEndsTheTransaction) {
    AnswerWith(RC_200, true);
    PeerSend(PeerRequest("INVITE", "z9hG4bK-s200"));
    EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 180 Ringing");
    EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 200 OK");
    SIPTransaction* t = Last();
    ASSERT_TRUE(WaitFor([&] { return Freed(t); }));
    // No answer is kept for resending: repeating a 2xx until its ACK comes is left to the user,
    // not the transaction.
    owner.Run([&] { EXPECT_EQ(t->tuResponse, nullptr); });
}

TEST_F(ServerTest, AnAnsweredByeIsResentForEachRetransmissionUntilItsTimerEnds) {
    struct Case {
        SIPTransportType type;
        uint32_t absorb;
    } cases[] = {{SIP_UDP, 32000}, {SIP_TCP, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.absorb);
        UsePeer(c.type);
        AnswerWith(RC_200);
        int delivered = user->delivered;
        // Each transport gets a branch of its own, so the TCP pass cannot match the UDP pass's
        // transaction.
        std::string bye = PeerRequest("BYE", c.type == SIP_UDP ? "z9hG4bK-bye-u" : "z9hG4bK-bye-t", "me2");
        PeerSend(bye);
        EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 200 OK");
        SIPTransaction* t = Last();
        for (int i = 0; i < 2; ++i) {
            PeerSend(bye);
            EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 200 OK");
        }
        ExpectNext(t, 'J', c.absorb);
        ASSERT_TRUE(WaitFor([&] { return Freed(t); }));
        // Three copies of the BYE arrived: the first went to the user, the other two were answered
        // from the stored 200.
        EXPECT_EQ(user->delivered, delivered + 1);
    }
}

TEST_F(ServerTest, AProvisionalThenAFinalAnswerCompletesAndRetransmissionsGetTheFinal) {
    AnswerWith(RC_404);
    user->onRequest = [this](SIPTransaction* t, SIPMessage* request) {
        // Both answers are given in one hook call, and the peer must read them in this order.
        t->ReceiveFromTU(Answer(request, RC_100, "me2"));
        t->ReceiveFromTU(Answer(request, RC_404, "me2"));
    };
    std::string options = PeerRequest("OPTIONS", "z9hG4bK-s404");
    PeerSend(options);
    EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 100 Trying");
    EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 404 Not Found");
    EXPECT_EQ(StateOf(Last()), SIPTransaction::Completed);
    PeerSend(options);
    // The 404 has taken the place of the 100 as the stored answer, so the repeat gets the final
    // one.
    EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 404 Not Found");
}

TEST_F(ServerTest, ARequestTheUserNeverAnswersEndsItsTransactionAfter32Seconds) {
    for (const char* method : {"INVITE", "INFO"}) {
        SCOPED_TRACE(method);
        AnswerWith(RC_NoCode);
        PeerSend(PeerRequest(method, std::string("z9hG4bK-mute-") + method));
        // The null test comes first because StateOf needs a transaction, and the request may not
        // have been handled yet.
        ASSERT_TRUE(WaitFor([&] { return Last() != nullptr && StateOf(Last()) != SIPTransaction::Initial; }));
        SIPTransaction* t = Last();
        ExpectNext(t, 'F', SIPServerTransaction::kUnansweredMs);
        ASSERT_TRUE(WaitFor([&] { return Freed(t); }));
        // Without this, the wait in the second pass could be met by the INVITE's old transaction
        // before the INFO has arrived.
        owner.Run([&] { services.last = nullptr; });
    }
}

TEST_F(ServerTest, ARingingInviteIsNotEndedByTheUnansweredTimer) {
    AnswerWith(RC_NoCode, true);
    std::string invite = PeerRequest("INVITE", "z9hG4bK-ring");
    PeerSend(invite);
    EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 180 Ringing");
    SIPTransaction* t = Last();
    // The user answered: nothing but the dialog's business ends it now.
    EXPECT_EQ(NextDue(t).timer, '-');
    OSClockSeam::Advance(SIPServerTransaction::kUnansweredMs);
    EXPECT_FALSE(Freed(t));
    // Getting the 180 again shows that the transaction is still matched and still holds its
    // answer, beyond merely not being freed.
    PeerSend(invite);
    EXPECT_EQ(FirstLine(PeerRead()), "SIP/2.0 180 Ringing");
}

}  // namespace
