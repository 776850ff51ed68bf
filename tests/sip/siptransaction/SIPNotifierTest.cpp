// The notifier and subscriber on a loopback stack with the clock frozen
// (the one-second cycle moves through the clock seam), with agents played by
// UDP sockets that register with the stack's registrar first: message-summary
// subscriptions and their NOTIFYs, their refresh and end, the answers to
// requests that are wrong, who may subscribe and to which mailbox, dialog
// subscriptions of a park orbit, park REFERs with the park request raised on
// the call they name and their NOTIFYs, and NOTIFYs to the subscriber.

#include "h323/APDU.h"
#include "h323/CpRequestArg.h"
#include "h323/H323Init.h"
#include "h323/H450Service.h"
#include "h323/SService.h"
#include "h323/tables/H4505_module.h"
#include "kernel/OSBuf.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/siptransaction/SIPCallServices.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPEvent.h"
#include "sip/siptransaction/SIPNotification.h"
#include "sip/siptransaction/SIPNotifier.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPSubscriber.h"
#include "sip/siptransaction/SIPSubscription.h"
#include "tests/sip/sipcall/FakeUserAgent.h"
#include "tests/sip/sipcall/SIPCallRecorder.h"
#include "tests/sip/siptransaction/SIPRegistrarFixture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// A call a park REFER can name: it notes the invokes raised on it and
// plays no part in the rest of a call.
class RecordingCall : public SIPCallServices {
public:
    // The overrides down to MatchCapability and the two ProcessIn ones have no effect and give
    // back false, null or an empty SIPData. Only Invoke keeps anything, so a test can judge the
    // stack by the invokes alone.
    void OnBye(H323Reason) override {}
    void OnTrying() override {}
    void OnRinging() override {}
    void TakeInvite(SIPMessage*, SIPRemoteRegistration*, const SIPData&) override {}
    void OnInvite(SIPCap*, unsigned long, unsigned short, unsigned long, unsigned short) override {}
    void OnInviteAck(SIPCap*, unsigned long, unsigned short, unsigned long, unsigned short) override {}
    void OnHoldStateChange(bool, unsigned long, unsigned short) override {}
    void OnInfo(char*, int) override {}
    void OnSessionProgress(SIPCap*, unsigned long, unsigned short, unsigned long, unsigned short) override {}
    void OnInviteOk(SIPCap*, unsigned long, unsigned short, unsigned long, unsigned short) override {}
    bool OnProxyAuthenticationRequired(SIPMessage*, SIPResponseCode) override { return false; }
    SIPData ContactLine(SIPTransportType) const override { return SIPData(); }
    SIPData CredentialsLine(const SIPData&, const SIPData&) override { return SIPData(); }
    bool OnByeChallenge(SIPMessage*, SIPResponseCode) override { return false; }
    void OnReinviteGlare() override {}
    void DialPickedUp(const SIPData&, const SIPData&) override {}
    void OnServiceFailed(bool) override {}
    void OnRefer() override {}
    void SetReferral(const SIPData&, const SIPData&, const SIPData&) override {}
    void TakeRefer(SIPMessage*, const SIPData&, const SIPData&) override {}
    SIPMessage* FormInvite(SIPData*) override { return nullptr; }
    SIPCap* MatchCapability() const override { return nullptr; }
    void ProcessInRTPAVPVideo(SIPMsgBody*) override {}
    void ProcessInUDPSPRT(SIPMsgBody*, const char*) override {}
    // The position stays -1 when the invoke has no argument, or when its argument leaves out the
    // parkedToPosition field. A test can so tell a missing position from a park to position 0.
    void Invoke(int opcode, OSBuf* argument, int interpretation) override {
        int position = -1;
        if (argument != nullptr) {
            CpRequestArg arg(argument);
            if (arg[H4505::CpRequestArg::parkedToPosition])
                position = arg[H4505::CpRequestArg::parkedToPosition].Number();
            // The argument buffer is given up here, by the receiver of the invoke. The position
            // has been copied into an int by then, so the record made below does not depend on the
            // buffer.
            argument->Free();
        }
        invokes.push_back({opcode, position, interpretation});
    }
    // One invoke as plain numbers. It holds no pointer into the argument, so a copy of the list
    // stays good on the test's thread after the buffer is gone.
    struct Raised {
        int opcode;
        int position;
        int interpretation;
    };
    // In the order of the calls. It is filled on the thread that raises the invoke, so tests read
    // it through ParkTest::Invokes, which copies it on the owner thread.
    std::vector<Raised> invokes;
};

// The parts of one request that NotifierTest::Text writes out. The defaults make a good
// message-summary subscription of carol to her own mailbox, and a test changes just what it is
// about. Nothing is checked here, so wrong requests can be made as well, and with another method
// the same fields serve for a REFER or a NOTIFY.
struct Subscribe {
    std::string method = "SUBSCRIBE";
    std::string user = "carol";          // From
    std::string to = "carol";            // the To and Request-URI user
    std::string toParams;                // URI parameters of the To
    // Empty leaves the To header without a tag, which makes the request one that opens a dialog. A
    // refresh or an unsubscription sets the tag that the stack gave in its 200.
    std::string toTag;
    std::string callId = "sub-call";
    std::string fromTag = "subfrom";
    // Not counted up by itself: a test that sends a further request in the same dialog sets a
    // higher number.
    int cseq = 1;
    std::string event = "message-summary";  // none when empty
    std::string contactUser = "carol";      // no Contact when empty
    std::string expires;                    // none when empty
    std::string maxForwards = "70";
    std::string requestUri;                 // the usual when empty
    // Copied into the request as it stands, so each line in it must bring its own CRLF.
    std::string extra;                      // further header lines
};

// Sends requests as a far end and reads what comes back, on top of the registrar's fixture. The
// notifier's state is read and changed only inside owner.Run, on the stack's thread, and time
// moves one cycle at a time through NextCycle.
class NotifierTest : public RegistrarFixture {
protected:
    // The notifier tells subscribers by their registration: a From user without one gets 403.
    // Carol is therefore registered at peer's port before the body of a test runs, and the default
    // Subscribe can be sent from peer without a password.
    void SetUp() override {
        RegistrarFixture::SetUp();
        // carol registers without a password, from peer.
        Register r;
        r.user = "carol";
        r.contacts = {ContactAt(peer.Port(), "carol")};
        ASSERT_EQ(StatusOf(Send(r)), "SIP/2.0 200 OK");
    }

    // The port of the sending socket goes into both Via and Contact, so that the answers and the
    // later NOTIFYs reach the socket that asked.
    std::string Text(const Subscribe& s, unsigned short from) {
        const std::string p = std::to_string(from);
        std::string uri = s.requestUri.empty() ? "sip:" + s.to + "@127.0.0.1:" + std::to_string(port) : s.requestUri;
        std::string text = s.method + " " + uri + " SIP/2.0\r\n";
        // A new branch for each request makes it a new transaction. With the branch of an earlier
        // one the stack could take it for a retransmission.
        text += "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-sub" + std::to_string(++branches) + "\r\n";
        text += "From: <sip:" + s.user + "@127.0.0.1>;tag=" + s.fromTag + "\r\n";
        text += "To: <sip:" + s.to + "@127.0.0.1" + s.toParams + ">" + (s.toTag.empty() ? "" : ";tag=" + s.toTag) +
                "\r\n";
        text += "Call-ID: " + s.callId + "\r\nCSeq: " + std::to_string(s.cseq) + " " + s.method + "\r\n";
        if (!s.contactUser.empty())
            text += "Contact: <sip:" + s.contactUser + "@127.0.0.1:" + p + ">\r\n";
        if (!s.event.empty())
            text += "Event: " + s.event + "\r\n";
        if (!s.expires.empty())
            text += "Expires: " + s.expires + "\r\n";
        text += s.extra;
        // Max-Forwards is written as text, so a value without digits can be sent too. There is no
        // body, hence the fixed length of 0.
        return text + "Max-Forwards: " + s.maxForwards + "\r\nContent-Length: 0\r\n\r\n";
    }
    // The next datagram on sock; a NOTIFY is answered 200 at once. A NOTIFY
    // sent again (the clock moved before our 200 was taken) is answered and
    // passed over.
    std::string Next(PlainSocket& sock) {
        for (;;) {
            std::string text = sock.Read(65536, 60000);
            // Whatever is not a NOTIFY is handed back unanswered. That includes the empty text of
            // a read that ran out of time, so the loop ends when nothing comes.
            if (text.compare(0, 7, "NOTIFY ") != 0)
                return text;
            Ok(sock, text);
            // The CSeq alone would not do as the key: two subscriptions on one socket both start
            // with "1 NOTIFY". Only the first copy of a Call-ID and CSeq pair gets into the set
            // and is returned, later ones go round the loop again.
            if (seen.insert(HeaderOf(text, "Call-ID") + " " + HeaderOf(text, "CSeq")).second)
                return text;
        }
    }
    // Kept for the whole test and shared by its sockets, so a late copy is known even when other
    // datagrams were read in between.
    std::set<std::string> seen;
    // The headers that tie an answer to its request are echoed unchanged. The To of a NOTIFY
    // already has the subscriber's tag, so none is added. A failed send ends only this helper, not
    // the test that called it.
    void Ok(PlainSocket& sock, const std::string& notify) {
        std::string ok = "SIP/2.0 200 OK\r\nVia: " + HeaderOf(notify, "Via") + "\r\nFrom: " + HeaderOf(notify, "From") +
                         "\r\nTo: " + HeaderOf(notify, "To") + "\r\nCall-ID: " + HeaderOf(notify, "Call-ID") +
                         "\r\nCSeq: " + HeaderOf(notify, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
        ASSERT_TRUE(sock.SendTo(ok, port));
    }
    // Returns the next datagram, which is the answer only if nothing else is waiting on the
    // socket. A test must read the NOTIFYs it expects before it sends again, or it gets one of
    // them here in place of a status.
    std::string SendFrom(PlainSocket& sock, const Subscribe& s) {
        EXPECT_TRUE(sock.SendTo(Text(s, sock.Port()), port));
        return Next(sock);
    }
    // One cycle of the notifier, through the clock seam.
    void NextCycle() {
        // The count is taken before the clock moves. Taken afterwards, it could already include
        // the new cycle, and the wait below would then look for one more that does not come while
        // the clock stands still.
        uint32_t before = 0;
        owner.Run([&] { before = stack->Notifier()->cycles; });
        OSClockSeam::Advance(SIPNotifier::kCycleMs);
        // Advancing the clock only makes the cycle due, and it runs on another thread. Waiting for
        // the counter to rise makes sure the cycle has been counted before the test reads sockets
        // or lists.
        ASSERT_TRUE(WaitUntil([&] {
            uint32_t now = 0;
            owner.Run([&] { now = stack->Notifier()->cycles; });
            return now > before;
        }));
    }
    // The list belongs to the stack's thread, so its length is read there and handed out as a
    // copy.
    int Subscriptions() {
        int n = 0;
        owner.Run([&] { n = static_cast<int>(stack->Notifier()->subscriptions.count); });
        return n;
    }
    // Reports the four counts for a mailbox. In the bodies the tests expect, the figure before the
    // slash is c1 and the one after it is c0 - c1 - c3: 5, 2, 0, 1 gives 2/2, and 9, 7, 0, 1 gives
    // 7/1. The tests leave c2 at 0.
    void Counts(const char* number, int c0, int c1, int c2, int c3) {
        owner.Run([&] { stack->NotifyMessageSummary(0, 0, const_cast<char*>("mail"), const_cast<char*>(number), c0,
                                                    c1, c2, c3); });
    }
    // A request the stack answers itself, whose 400 shows that nothing was
    // sent to sock before it.
    void ExpectOnlyTheFenceAnswered(PlainSocket& sock) {
        // A datagram sent earlier would be waiting in front of the answer, so SendFrom would
        // return that one and the status would not match. The Call-ID shows that the 400 is this
        // request's own.
        Subscribe fence;
        fence.callId = "fence";
        // The missing Contact is what earns the 400. As the request is refused it leaves no
        // subscription behind, so the check does not disturb the counts of a test.
        fence.contactUser.clear();
        std::string answer = SendFrom(sock, fence);
        EXPECT_EQ(StatusOf(answer), "SIP/2.0 400 Bad Request");
        EXPECT_EQ(HeaderOf(answer, "Call-ID"), "fence");
    }
    // carol's subscription made from peer; its 200's To tag. The first
    // NOTIFY (at the next cycle) is read and answered.
    std::string SubscribeCarol(const std::string& expires = "") {
        Subscribe s;
        s.expires = expires;
        std::string ok = SendFrom(peer, s);
        EXPECT_EQ(StatusOf(ok), "SIP/2.0 200 OK");
        // The 200 comes at once, but the first message-summary NOTIFY waits for the cycle. Reading
        // it here leaves the socket empty for the caller.
        NextCycle();
        EXPECT_EQ(StatusOf(Next(peer)).substr(0, 7), "NOTIFY ");
        std::string to = HeaderOf(ok, "To");
        // The To of the 200 has the tag the stack chose. Its text starts five characters after the
        // place found, the length of ";tag=". An answer without one gives an empty string, which
        // the caller has to check.
        size_t tag = to.find(";tag=");
        return tag == std::string::npos ? "" : to.substr(tag + 5);
    }
};

// One subscription is taken through four cycles. Each must bring one NOTIFY with the counts last
// reported and the next CSeq, sent to the Contact of the SUBSCRIBE.
TEST_F(NotifierTest, AMessageSummarySubscriptionIsNotifiedOfItsMailboxCounts) {
    Subscribe s;
    std::string ok = SendFrom(peer, s);
    ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK");
    // The request names no lifetime, so this is the one the notifier gives by itself.
    EXPECT_EQ(HeaderOf(ok, "Expires"), "3600");
    EXPECT_NE(HeaderOf(ok, "To").find(";tag="), std::string::npos);
    struct Case {
        int c0, c1, c2, c3;
        std::string body;
    };
    // The first entry must stay all zeros: the loop reports no counts for it, and it stands for a
    // mailbox nothing is known of yet. Such a body has no Voice-Message line, while 3, 0, 0, 0 has
    // one although nothing is waiting.
    const std::vector<Case> cases = {
        {0, 0, 0, 0, "Messages-Waiting: no\r\n"},
        {5, 2, 0, 1, "Messages-Waiting: yes\r\nVoice-Message: 2/2\r\n"},
        {3, 0, 0, 0, "Messages-Waiting: no\r\nVoice-Message: 0/3\r\n"},
        // The same counts again are notified again.
        {3, 0, 0, 0, "Messages-Waiting: no\r\nVoice-Message: 0/3\r\n"},
    };
    // Counts the NOTIFYs read so far, and being 0 also marks the first round. It goes up in the
    // CSeq check below, so a NOTIFY too many or too few shows there.
    int cseq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The first NOTIFY follows the SUBSCRIBE with the counts so far.
        if (cseq > 0)
            Counts("carol", c.c0, c.c1, c.c2, c.c3);
        NextCycle();
        std::string notify = Next(peer);
        ASSERT_EQ(StatusOf(notify), "NOTIFY sip:carol@127.0.0.1:" + std::to_string(peer.Port()) + " SIP/2.0");
        EXPECT_EQ(HeaderOf(notify, "Event"), "message-summary");
        EXPECT_EQ(HeaderOf(notify, "Subscription-State"), "active");
        EXPECT_EQ(HeaderOf(notify, "Content-Type"), "application/simple-message-summary");
        EXPECT_EQ(HeaderOf(notify, "CSeq"), std::to_string(++cseq) + " NOTIFY");
        EXPECT_EQ(HeaderOf(notify, "Call-ID"), "sub-call");
        EXPECT_EQ(notify.substr(notify.find("\r\n\r\n") + 4), c.body);
    }
}

TEST_F(NotifierTest, AnUnsubscriptionGetsAFinalNotifyAndEndsTheSubscription) {
    const std::string tag = SubscribeCarol();
    ASSERT_FALSE(tag.empty());
    // The Call-ID and From tag are the defaults that SubscribeCarol used as well. Together with
    // the To tag they name her dialog, and Expires 0 then ends it.
    Subscribe end;
    end.toTag = tag;
    end.expires = "0";
    end.cseq = 2;
    std::string ok = SendFrom(peer, end);
    EXPECT_EQ(StatusOf(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(HeaderOf(ok, "Expires"), "0");
    // The answer itself ends nothing visible: the final NOTIFY goes out with the next cycle, and
    // the subscription is expected to be gone after it.
    NextCycle();
    std::string notify = Next(peer);
    EXPECT_EQ(HeaderOf(notify, "Subscription-State"), "terminated;reason=timeout");
    EXPECT_EQ(Subscriptions(), 0);
    // Its dialog is gone: a refresh of it is refused, an unsubscription
    // only answered.
    end.cseq = 3;
    // Expires is still 0 here. Ending what is already gone succeeds, while the same request with a
    // lifetime of 600 is refused below.
    EXPECT_EQ(StatusOf(SendFrom(peer, end)), "SIP/2.0 200 OK");
    end.expires = "600";
    end.cseq = 4;
    EXPECT_EQ(StatusOf(SendFrom(peer, end)), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    ExpectOnlyTheFenceAnswered(peer);
}

TEST_F(NotifierTest, LifetimesAreCappedAndRunOut) {
    Subscribe s;
    s.expires = "7200";
    std::string ok = SendFrom(peer, s);
    ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK");
    // Asked for 7200 seconds, the notifier grants no more than 3600 and says so in its answer.
    EXPECT_EQ(HeaderOf(ok, "Expires"), "3600");
    // Notified at the first cycle, gone at the 3600th, not before.
    NextCycle();
    Next(peer);
    // One cycle has run, and n from 2 to 3599 adds 3598, so 3599 have passed when the subscription
    // is still counted. The single cycle after the check is the 3600th.
    for (int n = 2; n < 3600; ++n)
        NextCycle();
    EXPECT_EQ(Subscriptions(), 1);
    NextCycle();
    EXPECT_EQ(Subscriptions(), 0);
}

TEST_F(NotifierTest, AnEventIdIsKeptAndARefreshWithAnotherAddsAnEvent) {
    Subscribe s;
    s.event = "message-summary;id=3";
    std::string ok = SendFrom(peer, s);
    ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK");
    NextCycle();
    EXPECT_EQ(HeaderOf(Next(peer), "Event"), "message-summary;id=3");
    std::string to = HeaderOf(ok, "To");
    // Copied from the first request, so that the Call-ID and From tag stay the same. With the To
    // tag added it is a refresh of that dialog and not a second subscription.
    Subscribe refresh = s;
    refresh.toTag = to.substr(to.find(";tag=") + 5);
    refresh.event = "message-summary;id=4";
    refresh.cseq = 2;
    ASSERT_EQ(StatusOf(SendFrom(peer, refresh)), "SIP/2.0 200 OK");
    Counts("carol", 1, 1, 0, 0);
    NextCycle();
    // The values in a braced list are evaluated from left to right, so the NOTIFYs are compared in
    // the order they came, the event added first before the later one. A single report of counts
    // reaches both events.
    std::vector<std::string> events = {HeaderOf(Next(peer), "Event"), HeaderOf(Next(peer), "Event")};
    EXPECT_EQ(events, (std::vector<std::string>{"message-summary;id=3", "message-summary;id=4"}));
}

TEST_F(NotifierTest, WrongRequestsAreAnswered) {
    struct Case {
        const char* what;
        Subscribe s;
        std::string status;
    };
    std::vector<Case> cases;
    // Every case starts from a good request with a Call-ID of its own, so it cannot be taken for
    // part of another case's dialog. The change then spoils it in one respect.
    auto add = [&](const char* what, auto change, const std::string& status) {
        Subscribe s;
        s.callId = std::string("wrong-") + what;
        change(s);
        cases.push_back({what, s, status});
    };
    add("no Contact", [](Subscribe& s) { s.contactUser.clear(); }, "400 Bad Request");
    add("no Event", [](Subscribe& s) { s.event.clear(); }, "400 Bad Request");
    add("another package", [](Subscribe& s) { s.event = "presence"; }, "489 Bad Event");
    add("no hops left", [](Subscribe& s) { s.maxForwards = "0"; }, "483 Too Many Hops");
    // A value that is no number gets the same answer as 0.
    add("hops without digits", [](Subscribe& s) { s.maxForwards = "none"; }, "483 Too Many Hops");
    add("another scheme", [](Subscribe& s) { s.requestUri = "mailto:carol@127.0.0.1"; },
        "416 Unsupported URI Scheme");
    // The lifetime must be above 0 here. With Expires 0 the request would be an unsubscription,
    // which is answered 200 even when its dialog is unknown.
    add("a refresh of no subscription", [](Subscribe& s) { s.toTag = "unknown"; s.expires = "600"; },
        "481 Call Leg/Transaction Does Not Exist");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(StatusOf(SendFrom(peer, c.s)), "SIP/2.0 " + c.status);
    }
    EXPECT_EQ(Subscriptions(), 0);
}

TEST_F(NotifierTest, OnlyTheRegisteredAgentReachesItsMailbox) {
    // alice registers with her password from peer and subscribes.
    Register r;
    r.contacts = {ContactAt(peer.Port())};
    ASSERT_EQ(StatusOf(RegisterWithPassword(r, "s3cret")), "SIP/2.0 200 OK");
    Subscribe alice;
    alice.user = alice.to = alice.contactUser = "alice";
    alice.callId = "alice-sub";
    std::string ok = SendFrom(peer, alice);
    ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK");
    // Alice's first NOTIFY is taken off the socket now. Left there, it would be read in place of a
    // later answer.
    NextCycle();
    Next(peer);
    std::string to = HeaderOf(ok, "To");
    const std::string aliceTag = to.substr(to.find(";tag=") + 5);

    // The same address as peer but another port, so the stack can tell the two apart only by the
    // port.
    PlainSocket stranger{SOCK_DGRAM};
    struct Case {
        const char* what;
        Subscribe s;
        std::string status;
    };
    Subscribe asAlice = alice;
    asAlice.callId = "stranger-1";
    Subscribe endAlice = alice;
    // With the To tag set, this is alice's own dialog in full: Call-ID, both tags and a higher
    // CSeq. Only the socket it is sent from differs, and the count of 2 further down shows that
    // her subscription outlived it.
    endAlice.toTag = aliceTag;
    endAlice.expires = "0";
    endAlice.cseq = 5;
    Subscribe asNobody = alice;
    // Only the From user changes: To and Contact still name alice. A known user at the wrong place
    // is asked for a password with 401, a user without registration is turned away with 403.
    asNobody.user = "mallory";
    asNobody.callId = "stranger-2";
    const std::vector<Case> cases = {
        {"her address of record from elsewhere", asAlice, "401 Unauthorized"},
        {"her unsubscription from elsewhere", endAlice, "401 Unauthorized"},
        {"an address of record no one registered", asNobody, "403 Forbidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(StatusOf(SendFrom(stranger, c.s)), "SIP/2.0 " + c.status);
    }
    // carol, registered elsewhere, names alice's mailbox in her Contact:
    // her subscription is to her own.
    Subscribe carol;
    carol.contactUser = "alice";
    carol.callId = "carol-sub";
    ASSERT_EQ(StatusOf(SendFrom(peer, carol)), "SIP/2.0 200 OK");
    NextCycle();
    Next(peer);
    EXPECT_EQ(Subscriptions(), 2);
    Counts("alice", 4, 4, 0, 0);
    NextCycle();
    // Alice and carol both subscribed from peer, so the socket does not tell whose NOTIFY this is
    // and the Call-ID has to. The check at the end then shows that carol got none for alice's
    // counts.
    std::string notify = Next(peer);
    EXPECT_EQ(HeaderOf(notify, "Call-ID"), "alice-sub");
    EXPECT_EQ(notify.substr(notify.find("\r\n\r\n") + 4), "Messages-Waiting: yes\r\nVoice-Message: 4/0\r\n");
    ExpectOnlyTheFenceAnswered(stranger);
    ExpectOnlyTheFenceAnswered(peer);
}

TEST_F(NotifierTest, ADialogSubscriptionGetsADialogInfoNotifyAtOnce) {
    Subscribe s;
    s.event = "dialog";
    s.to = "park";
    s.toParams = ";orbit=12";
    s.callId = "dialog-sub";
    std::string ok = SendFrom(peer, s);
    ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK");
    // No cycle: it is sent with the answer.
    std::string notify = Next(peer);
    ASSERT_EQ(StatusOf(notify).substr(0, 7), "NOTIFY ");
    EXPECT_EQ(HeaderOf(notify, "Event"), "dialog");
    // The state of a dialog subscription carries the seconds left, unlike that of a
    // message-summary one, which is plain "active".
    EXPECT_EQ(HeaderOf(notify, "Subscription-State"), "active;expires=3600");
    EXPECT_EQ(HeaderOf(notify, "Content-Type"), "application/dialog-info+xml");
    const std::string body = notify.substr(notify.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("uri=\"sip:parkorbit12@127.0.0.1\""), std::string::npos) << body;
    EXPECT_NE(body.find("entity=\"sip:park@127.0.0.1\""), std::string::npos) << body;
    TempDir dir;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Kept
    // open in a variable, it could leave xmllint a file that is not yet complete.
    std::ofstream(dir.File("dialog.xml")) << body;
    EXPECT_EQ(RunProgram({"xmllint", "--noout", dir.File("dialog.xml")}).status, 0) << body;
    // The cycle sends none for it.
    NextCycle();
    ExpectOnlyTheFenceAnswered(peer);
    // An orbit with the characters that mean something in XML stays a
    // value of its attribute.
    s.toParams = ";orbit=1&'";
    // A new Call-ID makes this a subscription of its own beside the first, which is still running.
    s.callId = "dialog-sub-marked";
    ASSERT_EQ(StatusOf(SendFrom(peer, s)), "SIP/2.0 200 OK");
    notify = Next(peer);
    const std::string marked = notify.substr(notify.find("\r\n\r\n") + 4);
    std::ofstream(dir.File("marked.xml")) << marked;
    EXPECT_EQ(RunProgram({"xmllint", "--noout", dir.File("marked.xml")}).status, 0) << marked;
    // xmllint gives the attribute's value with the escapes resolved, so it must equal the orbit as
    // it was sent. The line break at the end is xmllint's own and part of the text compared.
    EXPECT_EQ(RunProgram({"xmllint", "--xpath", "string(//*[local-name()='remote']/*/@uri)", dir.File("marked.xml")})
                  .out,
              "sip:parkorbit1&'@127.0.0.1\n")
        << marked;
}

// Adds one running call that a REFER can name. The agent knows the call by the ids "parked-call",
// "us" and "them", and the RecordingCall at the end of its dialog notes what the notifier asks of
// it.
class ParkTest : public NotifierTest {
protected:
    void SetUp() override {
        NotifierTest::SetUp();
        owner.Run([&] {
            agent = new FakeUserAgent(stack.get());
            // The ids stand twice, in the agent's list and in its dialog, and once more in the
            // Replaces that Refer builds. They have to be changed together.
            agent->dialogs.push_back({"parked-call", "us", "them", "z9hG4bK-parked"});
            agent->dialog = std::make_unique<SIPDialog>(nullptr, SIPData("parked-call"), SIPData("us"),
                                                        SIPData("them"));
            agent->dialog->remoteUser = "205";
            agent->dialog->localUser = "201";
            call = new RecordingCall();
            agent->dialog->SetAEnd(call);
            stack->proxyServers.Append(agent);
        });
    }
    // Makes a REFER to park the call with this Call-ID at the orbit. The REFER's own Call-ID comes
    // from the orbit, so REFERs to different orbits open different dialogs.
    Subscribe Refer(const std::string& callId, const std::string& orbit) {
        Subscribe s;
        s.method = "REFER";
        s.to = "park";
        s.toParams = ";orbit=" + orbit;
        s.callId = "refer-" + orbit;
        s.event.clear();
        // Replaces is a header inside a URI, so its own separators must be percent-encoded. Read
        // back, %3B is ";" and %3D is "=", which gives "parked-call;to-tag=us;from-tag=them".
        s.extra = "Refer-To: <sip:201@127.0.0.1?Replaces=" + callId +
                  "%3Bto-tag%3Dus%3Bfrom-tag%3Dthem>\r\nReferred-By: <sip:carol@127.0.0.1>\r\n";
        return s;
    }
    std::vector<RecordingCall::Raised> Invokes() {
        std::vector<RecordingCall::Raised> out;
        owner.Run([&] { out = call->invokes; });
        return out;
    }
    FakeUserAgent* agent = nullptr;
    // Null in ParkResultTest, which puts another call in its place. Invokes reads through this
    // pointer and must not be used there.
    RecordingCall* call = nullptr;
};

TEST_F(ParkTest, AParkReferIsAcceptedAndItsResultNotified) {
    struct Case {
        SIPResponseCode result;
        std::string state;
        std::string line;
        int left;  // subscriptions left after the result's cycle
    };
    // A park that worked ends its subscription with the result. One that failed reports the result
    // too, but the subscription stays until its time is up, hence one left.
    const std::vector<Case> cases = {
        {RC_200, "terminated;reason=noresource", "SIP/2.0 200 OK\r\n", 0},
        {RC_486, "active;expires=59", "SIP/2.0 486 Busy Here\r\n", 1},
    };
    int orbit = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string o = std::to_string(orbit++);
        std::string accepted = SendFrom(peer, Refer("parked-call", o));
        ASSERT_EQ(StatusOf(accepted), "SIP/2.0 202 Accepted");
        // Sent along with the 202, without a cycle in between, and it already uses up CSeq 1 of
        // the subscription.
        std::string trying = Next(peer);
        EXPECT_EQ(HeaderOf(trying, "Event"), "refer");
        EXPECT_EQ(HeaderOf(trying, "Subscription-State"), "active;expires=60");
        EXPECT_EQ(HeaderOf(trying, "Content-Type"), "message/sipfrag");
        EXPECT_EQ(trying.substr(trying.find("\r\n\r\n") + 4), "SIP/2.0 100 Trying\r\n");
        std::vector<RecordingCall::Raised> raised = Invokes();
        ASSERT_FALSE(raised.empty());
        EXPECT_EQ(raised.back().opcode, 106);
        // The orbit's digits from the To URI become the position number of the request: "12"
        // arrives as 12.
        EXPECT_EQ(raised.back().position, std::stoi(o));
        EXPECT_EQ(raised.back().interpretation, 0);
        owner.Run([&] { EXPECT_EQ(call->parkOrbit.str(), o); });
        // Lets the 60 seconds given with the 100 Trying start to run before the result is known.
        // The failed park's NOTIFY then reads 59.
        NextCycle();
        // RecordingCall answers no invoke, so the test reports the result itself. The orbit says
        // which refer subscription it is for.
        owner.Run([&] { stack->Notifier()->NotifyRefer(c.result, SIPData(o.c_str())); });
        NextCycle();
        std::string result = Next(peer);
        EXPECT_EQ(HeaderOf(result, "Subscription-State"), c.state);
        EXPECT_EQ(result.substr(result.find("\r\n\r\n") + 4), c.line);
        EXPECT_EQ(HeaderOf(result, "CSeq"), "2 NOTIFY");
        EXPECT_EQ(Subscriptions(), c.left);
    }
    // The failed park's subscription runs out without another NOTIFY.
    for (int n = 0; n < 60; ++n)
        NextCycle();
    EXPECT_EQ(Subscriptions(), 0);
    ExpectOnlyTheFenceAnswered(peer);
}

TEST_F(ParkTest, AParkReferOfNoCallOrWithoutHopsIsRefused) {
    struct Case {
        const char* what;
        std::string callId;
        std::string maxForwards;
        std::string status;
    };
    // The middle case fails both tests and gets 481, so the call is looked up before the hops are
    // judged. Only a REFER that names a call of ours is told that it has no hops left.
    const std::vector<Case> cases = {
        {"no call of ours", "elsewhere", "70", "481 Call Leg/Transaction Does Not Exist"},
        {"no call and no hops left", "elsewhere", "0", "481 Call Leg/Transaction Does Not Exist"},
        {"our call without hops left", "parked-call", "0", "483 Too Many Hops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Subscribe refer = Refer(c.callId, "7");
        refer.maxForwards = c.maxForwards;
        EXPECT_EQ(StatusOf(SendFrom(peer, refer)), "SIP/2.0 " + c.status);
    }
    EXPECT_TRUE(Invokes().empty());
    // A REFER without Replaces names no call either.
    Subscribe plain = Refer("parked-call", "7");
    plain.extra = "Refer-To: <sip:201@127.0.0.1>\r\nReferred-By: <sip:carol@127.0.0.1>\r\n";
    EXPECT_EQ(StatusOf(SendFrom(peer, plain)), "SIP/2.0 400 Bad Request");
    // Nor is a call parked to an orbit that is no park position.
    for (const char* orbit : {"65536", "12abc", "-1", "000000012"}) {
        SCOPED_TRACE(orbit);
        EXPECT_EQ(StatusOf(SendFrom(peer, Refer("parked-call", orbit))), "SIP/2.0 400 Bad Request");
    }
    EXPECT_EQ(Subscriptions(), 0);
    // And a stranger learns nothing of the call.
    PlainSocket stranger{SOCK_DGRAM};
    // The REFER names the call correctly, so it is the sender that is refused. The answer is
    // neither the 202 nor the 481 that would show whether the call exists.
    Subscribe foreign = Refer("parked-call", "7");
    foreign.user = "mallory";
    EXPECT_EQ(StatusOf(SendFrom(stranger, foreign)), "SIP/2.0 403 Forbidden");
    EXPECT_TRUE(Invokes().empty());
}

// The park request raised on a SIP call (not a stand-in) is answered by the
// record with a result or an error, which reaches the notifier through the
// call: the refer subscription's NOTIFY carries 200 or 486.
class ParkResultTest : public ParkTest {
protected:
    // Runs once, before the first SetUp of the suite, and is paired with the cleanup below.
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }
    static void TearDownTestSuite() { H323Cleanup(); }
    void SetUp() override {
        ParkTest::SetUp();
        owner.Run([&] {
            sipCall = new SIPCall(agent->dialog.get());
            // Bound before the call becomes the end of the dialog, so the record is there to hear
            // the first invoke.
            record.Bind(sipCall);
            agent->dialog->SetAEnd(sipCall);
            // The RecordingCall is no longer the end of the dialog. Clearing the pointer keeps a
            // test from reading a list that would not be filled any more.
            call = nullptr;
        });
    }
    // The record's answer to the call's park request.
    void Answer(bool parked) {
        // Takes the oldest service still open on the call and answers it under its own invokeId,
        // which is what ties a result or an error to its request. If none is open, the assertion
        // leaves only this lambda and no answer is sent.
        owner.Run([&] {
            auto* raised = static_cast<SService*>(sipCall->services.FirstObject());
            ASSERT_NE(raised, nullptr);
            H450Service* pdu = H450Service::Alloc(H450Service::InterpretationApdu(2));
            pdu->Add(parked ? APDU::ReturnResult(raised->invokeId)
                            : APDU::ReturnError(raised->invokeId, APDU::notAvailable, nullptr));
            sipCall->SendService(*pdu, false);
        });
    }
    SIPCallRecorder record;
    SIPCall* sipCall = nullptr;
};

TEST_F(ParkResultTest, TheRecordsResultOrErrorIsNotifiedAs200Or486) {
    struct Case {
        bool parked;
        std::string state;
        std::string line;
    };
    const std::vector<Case> cases = {
        {true, "terminated;reason=noresource", "SIP/2.0 200 OK\r\n"},
        {false, "active;expires=59", "SIP/2.0 486 Busy Here\r\n"},
    };
    int orbit = 21;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string o = std::to_string(orbit++);
        ASSERT_EQ(StatusOf(SendFrom(peer, Refer("parked-call", o))), "SIP/2.0 202 Accepted");
        const std::string trying = Next(peer);
        EXPECT_EQ(trying.substr(trying.find("\r\n\r\n") + 4), "SIP/2.0 100 Trying\r\n");
        // The park request reaches the record once per REFER.
        const size_t asked = static_cast<size_t>(&c - &cases[0]) + 1;
        // The count must match exactly, as the record keeps the events of earlier rounds. A park
        // request raised twice in the first round would leave the second one waiting in vain.
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<std::string> events = record.Events();
            return static_cast<size_t>(std::count(events.begin(), events.end(), "Invoke 106")) == asked;
        }));
        owner.Run([&] { EXPECT_EQ(sipCall->parkOrbit.str(), o); });
        NextCycle();
        Answer(c.parked);
        NextCycle();
        std::string result = Next(peer);
        EXPECT_EQ(HeaderOf(result, "Subscription-State"), c.state);
        EXPECT_EQ(result.substr(result.find("\r\n\r\n") + 4), c.line);
        // Also what the next round relies on: Answer takes the first open service, which has to be
        // the new request and not one already answered.
        owner.Run([&] { EXPECT_EQ(sipCall->services.count, 0u) << "the answer ends the request"; });
    }
}

TEST_F(NotifierTest, UpdatesForNumbersWithoutSubscriptionWaitBounded) {
    // Twice for carol before she subscribes: her first NOTIFY has the later.
    Counts("carol", 1, 1, 0, 0);
    // Counts of 9, 7, 0 and 1 give the 7/1 expected below. Had the earlier report been kept, the
    // body would read 1/0.
    Counts("carol", 9, 7, 0, 1);
    Subscribe s;
    ASSERT_EQ(StatusOf(SendFrom(peer, s)), "SIP/2.0 200 OK");
    NextCycle();
    std::string notify = Next(peer);
    EXPECT_EQ(notify.substr(notify.find("\r\n\r\n") + 4), "Messages-Waiting: yes\r\nVoice-Message: 7/1\r\n");
    // Numbers that never subscribe: the oldest update goes first.
    for (int i = 0; i < 300; ++i)
        Counts(("n" + std::to_string(i)).c_str(), 1, 1, 0, 0);
    owner.Run([&] {
        SIPNotifier* n = stack->Notifier();
        // Of 300 updates 256 are kept, so the first 44, n0 to n43, have been dropped and n44 is
        // the oldest one left.
        EXPECT_EQ(n->notifications.count, 256u);
        EXPECT_EQ(n->GetNotificationByNumber("n43"), nullptr);
        EXPECT_NE(n->GetNotificationByNumber("n44"), nullptr);
    });
}

// Works on the subscription and its events directly, without requests or cycles. CheckExpire is
// called by hand, and each call counts as one second.
TEST(EventModelTest, EventsAreFoundQueuedAndCountedDown) {
    TriggerThread owner;
    owner.Run([&] {
        SIP stack(0x7F000001, 5060);
        SIPNotifier* notifier = stack.Notifier();
        ASSERT_NE(notifier, nullptr);
        auto* s = new SIPSubscription(notifier, SIPData("c"), SIPData("n"), SIPData("s"));
        notifier->subscriptions.Append(s);
        SIPEvent* seven = s->AddEvent(SIPData("message-summary"), SIPData("7"), 3600);
        // This event lasts one second, so the pointer must not be followed after the first
        // CheckExpire.
        SIPEvent* refer = s->AddEvent(SIPData("refer"), SIPData(), 1);
        // An empty id is compared like any other and does not match the event with id 7. The form
        // that takes only a name finds it whatever its id.
        EXPECT_EQ(s->GetEvent(SIPData("message-summary"), SIPData()), nullptr);
        EXPECT_EQ(s->GetEvent("message-summary"), seven);
        // Unchanged counts from a pending notification queue nothing; an
        // update with the same counts queues all the same.
        SIPNotification same;
        s->Update(&same);
        EXPECT_EQ(notifier->summaryQueue.count, 0u);
        s->Update(0, 0, 0, 0);
        s->Update(0, 0, 0, 0);
        // Two updates leave one entry: an event that is already waiting is not queued a second
        // time.
        EXPECT_EQ(notifier->summaryQueue.count, 1u);
        // A result code goes to the refer event and its own queue, not to the one for message
        // summaries.
        s->Update(RC_200, SIPData());
        EXPECT_EQ(notifier->referQueue.count, 1u);
        // An event of one second goes at the first count-down, out of its
        // queue with it; one of an hour at the 3600th.
        s->CheckExpire();
        EXPECT_EQ(s->GetEvent("refer"), nullptr);
        EXPECT_EQ(notifier->referQueue.count, 0u);
        // One call has been made above, and this loop adds 3598. After 3599 seconds the event of
        // 3600 is still there, and the next call removes it.
        for (int n = 2; n < 3600; ++n)
            s->CheckExpire();
        EXPECT_EQ(s->GetEvent("message-summary"), seven);
        s->CheckExpire();
        EXPECT_EQ(s->events.count, 0u);
        EXPECT_EQ(notifier->summaryQueue.count, 0u);
        // A name is cut at 99 characters.
        s->SetName(std::string(150, 'x').c_str());
        EXPECT_EQ(std::string(s->name), std::string(99, 'x'));
        (void)refer;
    });
}

TEST_F(NotifierTest, TheSubscriberAnswersOnlyTheNotifiesOfItsSubscriptions) {
    // A NOTIFY of no subscription, with or without a To tag.
    for (const char* tag : {"", "nothing"}) {
        SCOPED_TRACE(tag);
        Subscribe stray;
        stray.method = "NOTIFY";
        // An empty tag leaves the To header without one, so the first round sends a NOTIFY outside
        // of any dialog and the second one in a dialog the stack does not know.
        stray.toTag = tag;
        stray.callId = std::string("stray-") + tag;
        EXPECT_EQ(StatusOf(SendFrom(peer, stray)), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    }
    // A subscription of the phone to its mailbox at the registrar (peer).
    SIPRemoteRegistration* phone = nullptr;
    // The phone's registrar port is peer's, so its REGISTER and SUBSCRIBE arrive on peer and the
    // test plays the registrar.
    owner.Run([&] {
        SIP::AddPhone(UString("desk"), "desk", "201", "127.0.0.9", "127.0.0.1", "201", "pw", peer.Port(), 0, false,
                      false, false, false, "", 0, 0, [](UString, int) {});
        phone = stack->GetRemoteRegistration(SIP_PHONE, nullptr, UString("desk"));
    });
    ASSERT_NE(phone, nullptr);
    // Its REGISTER comes first; it is left unanswered.
    std::string text;
    // Reads at most four datagrams and stops at the SUBSCRIBE, so a REGISTER and copies of it are
    // passed over. The subscription is added only in the first round, otherwise there would be
    // several.
    for (int n = 0; n < 4 && text.compare(0, 10, "SUBSCRIBE ") != 0; ++n) {
        if (n == 0)
            owner.Run([&] { stack->Subscriber()->AddSubscription("message-summary", phone); });
        text = peer.Read(65536, 60000);
    }
    ASSERT_EQ(text.compare(0, 10, "SUBSCRIBE "), 0) << text;
    EXPECT_EQ(HeaderOf(text, "CSeq"), "1 SUBSCRIBE");
    EXPECT_EQ(HeaderOf(text, "Event"), "message-summary");
    EXPECT_EQ(HeaderOf(text, "Max-Forwards"), "70");
    const std::string from = HeaderOf(text, "From");
    ASSERT_NE(from.find(";tag="), std::string::npos);
    // The stack's From tag. In requests from the far end the roles are turned round, so the NOTIFY
    // carries it in To and the registrar's "pbx" in From.
    const std::string ourTag = from.substr(from.find(";tag=") + 5);
    // The registrar's 200 gives its tag; its NOTIFY is answered 200, also
    // when it comes from elsewhere, and the answer goes there.
    std::string ok = "SIP/2.0 200 OK\r\nVia: " + HeaderOf(text, "Via") + "\r\nFrom: " + from + "\r\nTo: " +
                     HeaderOf(text, "To") + ";tag=pbx\r\nCall-ID: " + HeaderOf(text, "Call-ID") + "\r\nCSeq: " +
                     HeaderOf(text, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(peer.SendTo(ok, port));
    PlainSocket elsewhere{SOCK_DGRAM};
    Subscribe notify;
    notify.method = "NOTIFY";
    notify.callId = HeaderOf(text, "Call-ID");
    notify.fromTag = "pbx";
    notify.toTag = ourTag;
    std::string answer = SendFrom(elsewhere, notify);
    EXPECT_EQ(StatusOf(answer), "SIP/2.0 200 OK");
    EXPECT_EQ(HeaderOf(answer, "Max-Forwards"), "70");
    EXPECT_EQ(HeaderOf(answer, "Content-Length"), "0");
    // A NOTIFY of the same dialog with another tag of the far end is not its.
    notify.fromTag = "other";
    // Raised so that the NOTIFY is not an old or repeated one. The tag of the far end is then what
    // gets it refused.
    notify.cseq = 2;
    EXPECT_EQ(StatusOf(SendFrom(elsewhere, notify)), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
}

}  // namespace
