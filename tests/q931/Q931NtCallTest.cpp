// A network-side call with the terminal played by the test: calls from the
// terminal answered step by step with the date and time on CONNECT, calls
// to it with their overlap digits, clearing from either side with T308, the
// messages the network side does not answer, and the access serving every
// terminal on TEI 127.

#include "q931/Q931Client.h"
#include "q931/Q931Nt.h"
#include "q931/Q931NtCall.h"
#include "tests/q931/AccessFixture.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

using namespace q931test;

namespace {

using NtCallTest = AccessFixture<Q931Nt>;
using V = std::vector<std::string>;
using M = Q931Message;

// What the terminal sends on a call of the network (reference 1, flagged)
// or on its own call (reference 5, not flagged).
std::function<void(M&)> OnOurs(int type) {
    return [type](M& m) {
        // The flag marks a message sent towards the side that chose the reference. The network
        // chose 1, so the terminal sends it flagged; the terminal chose 5, so the network's
        // answers show ref=8005.
        m.callRef = 1 | M::kCallRefFlag;
        m.type = type;
    };
}

std::function<void(M&)> OnTheirs(int type) {
    return [type](M& m) {
        m.callRef = 5;
        m.type = type;
    };
}

class NtCall : public NtCallTest {
protected:
    // Basic rate with two B channels and the fixed TEI 0, which is why the expected messages here
    // all begin with "tei 0".
    void SetUp() override { Make(M::BasicRate, 0, 2); }

    // The terminal's call 5, presented to the network's client.
    Q931Call* FromTerminal() {
        // With -1 the SETUP names no channel, so the network picks one; the tests expect channel 1
        // on a fresh access.
        Rx(0, SetupFrom(5, -1));
        Q931Call* call = nullptr;
        owner.Run([&] { call = listener->Last()->Call(); });
        // Reading the events empties the list. Dropping the "setup" here lets each test compare
        // just what its own steps cause.
        Events(listener->Last());
        return call;
    }
};

TEST_F(NtCall, ACallFromATerminalIsAnsweredWithItsChannelAndTheDateAndTime) {
    Q931Call* call = FromTerminal();
    EXPECT_EQ(StateOf(call), 1);
    owner.Run([&] { call->Connect("Reception"); });
    // A CONNECT given straight after the SETUP is preceded by a CALL PROCEEDING. Both carry
    // channel 1, and the exclamation mark shows it as exclusive.
    EXPECT_EQ(Sent(), (V{"tei 0 CallProceeding ref=8005 ch=1!",
                         "tei 0 Connect ref=8005 ch=1! datetime display=Reception"}));
    EXPECT_EQ(StateOf(call), 10);
    // Progress only before the answer.
    TestConsole().Clear();
    owner.Run([&] { call->Progress(1, 8); });
    EXPECT_EQ(Sent(), V{});
    EXPECT_TRUE(TestConsole().Contains("Can't send Progress in state 10"));
}

TEST_F(NtCall, TheTerminalsCallIsTakenStepByStepAndItsDigitsArriveInInformation) {
    Q931Call* call = FromTerminal();
    owner.Run([&] { call->SetupAck(); });
    EXPECT_EQ(Sent(), V{"tei 0 SetupAck ref=8005 ch=1!"});
    Rx(0, [](M& m) { m.BuildInformation(5, "42"); });
    EXPECT_EQ(Events(listener->Last()), V{"digits 42"});
    // CALL PROCEEDING is put in by the first Alerting() and not by Progress(), although SETUP
    // ACKNOWLEDGE has already named the channel. Alerting(1, 0) shows no progress indicator, and a
    // null name leaves the display out of CONNECT.
    owner.Run([&] {
        call->Progress(1, 8);
        call->Alerting(1, 0);
        call->Connect(nullptr);
    });
    EXPECT_EQ(Sent(), (V{"tei 0 Progress ref=8005 pi=1/8", "tei 0 CallProceeding ref=8005 ch=1!",
                         "tei 0 Alerting ref=8005 ch=1!", "tei 0 Connect ref=8005 ch=1! datetime"}));
    // Nothing has read the parameters before, so this covers the whole call: lamp and tone
    // detection start with the channel, and the ring tone is stopped without a start being
    // expected.
    EXPECT_EQ(Params(), (V{"led 1", "dtmf 1 start", "dtmf 1 ringstop"}));
}

TEST_F(NtCall, ACallToTheTerminalSendsItsOverflowDigitsAfterTheSetupAcknowledge) {
    // The number has 22 digits and a closing semicolon. SETUP takes the first 20; the remaining
    // "12" waits for the acknowledgement, and the semicolon turns into the sending complete mark.
    Q931Call* call = Outgoing("1234567890123456789012;");
    EXPECT_EQ(Sent(), V{"tei 0 Setup ref=1 ch=1! called=12345678901234567890 display=Desk"});
    EXPECT_EQ(StateOf(call), 6);
    Rx(0, OnOurs(M::SetupAck));
    EXPECT_EQ(Sent(), V{"tei 0 Information ref=1 called=12 complete"});
    EXPECT_EQ(StateOf(call), 25);
    // Without a semicolon the digit goes out with no complete mark, even though an earlier message
    // had one.
    owner.Run([&] { call->Signal("9", 0); });
    EXPECT_EQ(Sent(), V{"tei 0 Information ref=1 called=9"});
    Rx(0, OnOurs(M::Alerting));
    Rx(0, OnOurs(M::Connect));
    EXPECT_EQ(Sent(), V{"tei 0 ConnectAck ref=1"});
    EXPECT_EQ(StateOf(call), 10);
    EXPECT_EQ(Events(clients[0].get()), (V{"setup ack", "alerting", "connect"}));
}

TEST_F(NtCall, ADisconnectFromTheTerminalIsAnsweredWithReleaseInEveryStateEvenWhilePresented) {
    // The access is made anew for each state, which brings the call reference back to 1, the one
    // OnOurs() uses. A call in state 6 has only been presented, ALERTING takes it to 7 and CONNECT
    // to 10.
    for (int state : {6, 7, 10}) {
        SCOPED_TRACE(state);
        Make(M::BasicRate, 0, 2);
        Q931Call* call = Outgoing("300");
        if (state >= 7)
            Rx(0, OnOurs(M::Alerting));
        if (state == 10)
            Rx(0, OnOurs(M::Connect));
        Sent();
        Rx(0, [](M& m) {
            OnOurs(M::Disconnect)(m);
            m.AddCause(Q931Cause(Q931Cause::UserBusy, Q931Cause::User));
        });
        // The terminal's user busy cause is not repeated in the RELEASE. The call stays in state
        // 19 until the RELEASE COMPLETE frees it.
        EXPECT_EQ(Sent(), V{"tei 0 Release ref=1"});
        EXPECT_EQ(StateOf(call), 19);
        Rx(0, OnOurs(M::ReleaseComp));
        EXPECT_EQ(Calls(), 0u);
    }
    // Without the terminal's RELEASE COMPLETE: one more RELEASE, then the call goes.
    Make(M::BasicRate, 0, 2);
    Q931Call* call = Outgoing("300");
    Rx(0, OnOurs(M::Connect));
    Rx(0, OnOurs(M::Disconnect));
    Sent();
    // The first RELEASE was read away above. T308 runs four seconds: nothing after 3999 ms, the
    // repeat at 4000, and after another 4000 the call is given up without a third RELEASE.
    clock.Elapse(3999);
    EXPECT_EQ(Sent(), V{});
    clock.Elapse(1);
    EXPECT_EQ(Sent(), V{"tei 0 Release ref=1"});
    EXPECT_EQ(StateOf(call), 19);
    clock.Elapse(4000);
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(NtCall, ClearingFromTheNetworkCarriesACauseAndTheProgressAsked) {
    Q931Call* call = Outgoing("300");
    Rx(0, OnOurs(M::Connect));
    Sent();
    // NoCause still puts a cause on the wire: value 31, with the location given here shown as 2
    // after the slash.
    owner.Run([&] { call->Disconnect(Q931Cause(Q931Cause::NoCause, Q931Cause::PublicLocal), 1, 8); });
    EXPECT_EQ(Sent(), V{"tei 0 Disconnect ref=1 cause=31/2 pi=1/8"});
    EXPECT_EQ(StateOf(call), 11);
    // The terminal does not answer the DISCONNECT. After thirty seconds the network moves on to
    // RELEASE by itself and keeps the cause of the DISCONNECT.
    clock.Elapse(30000);
    EXPECT_EQ(Sent(), V{"tei 0 Release ref=1 cause=31/2"});
    Rx(0, OnOurs(M::ReleaseComp));
    EXPECT_EQ(Calls(), 0u);
    // Refused before it is answered: RELEASE COMPLETE at once.
    call = FromTerminal();
    // The caller has had no answer yet, so there is nothing to disconnect step by step: one
    // message ends the call and it is gone without waiting for a reply.
    owner.Run([&] { call->Disconnect(Q931Cause(Q931Cause::CallRejected), 0, 0); });
    EXPECT_EQ(Sent(), V{"tei 0 ReleaseComp ref=8005 cause=21/0"});
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(NtCall, AStatusEnquiryIsNotAnsweredAndOnlyAFacilityReachesTheClient) {
    Q931Call* call = FromTerminal();
    owner.Run([&] { call->Connect(nullptr); });
    Sent();
    // Both messages belong to the live call 5, so their silence is not that of an unknown
    // reference. Neither gets a reply and neither is reported to the client.
    Rx(0, OnTheirs(M::StatusEnquiry));
    Rx(0, OnTheirs(M::Hold));
    EXPECT_EQ(Sent(), V{});
    EXPECT_EQ(Events(listener->Last()), V{});
    const unsigned char reject[] = {0x91, 0xA4, 0x06, 0x02, 0x01, 0x05, 0x81, 0x01, 0x01};
    Rx(0, [&](M& m) { m.BuildFacility(5, reject, sizeof reject); });
    // One element gives two events: first the facility as such, then the reject decoded from it,
    // with invoke id 5.
    EXPECT_EQ(Events(listener->Last()), (V{"facility", "reject 5 problem 257"}));
    EXPECT_EQ(Sent(), V{});
}

TEST_F(NtCall, AMessageForANewCallOtherThanSetupIsAnsweredByRelease) {
    // The null bearer makes this SETUP incomplete, hence cause 96. The refused call keeps no
    // channel, as both are still free for calls 6 and 7 below.
    Rx(0, [](M& m) { m.BuildSetup(5, nullptr, 0, nullptr, 0, 0, "300", nullptr, 0); });
    EXPECT_EQ(Sent(), V{"tei 0 ReleaseComp ref=8005 cause=96/5"});
    // Every channel taken: the third call is refused.
    Rx(0, SetupFrom(6, -1));
    Rx(0, SetupFrom(7, -1));
    // Channel 1 is only preferred here, so the refusal shows that no other channel could be given
    // in its place.
    Rx(0, SetupFrom(8, 1, false));
    EXPECT_EQ(Sent(), V{"tei 0 ReleaseComp ref=8008 cause=44/5"});
}

class BroadcastTest : public NtCallTest {
protected:
    // TEI 127 instead of 0: the access has no fixed link, and each call has to learn which
    // terminal it belongs to.
    void SetUp() override { Make(M::BasicRate, 127, 2); }
};

TEST_F(BroadcastTest, ACallToEveryTerminalGoesOnTEI127AndTakesTheTEIThatAnswers) {
    Q931Call* call = Outgoing("300", Q931Call::kNoTEI);
    EXPECT_EQ(Sent(), V{"tei 127 Setup ref=1 ch=1! called=300 display=Desk"});
    // Nothing is held and no link is asked for: each terminal has its own.
    owner.Run([&] { EXPECT_EQ(below->requests.size(), 0u); });
    // The call started without a TEI. The first answer, from 66, binds it, and the CONNECT
    // ACKNOWLEDGE goes to 66 and no longer to 127.
    Rx(66, OnOurs(M::Alerting));
    owner.Run([&] { EXPECT_EQ(call->tei, 66); });
    Rx(66, OnOurs(M::Connect));
    EXPECT_EQ(Sent(), V{"tei 66 ConnectAck ref=1"});
}

TEST_F(BroadcastTest, AnActiveCallOnALostLinkAsksForThatLinkAndIsToldWhenItIsBack) {
    Rx(65, SetupFrom(5, -1));
    Q931Call* call = nullptr;
    owner.Run([&] {
        call = listener->Last()->Call();
        call->Connect(nullptr);
    });
    Sent();
    // The call is active, so losing the link does not clear it: the access asks for link 65 again,
    // and once that is up sends a STATUS with the call state 10.
    owner.Run([&] { sap->DisconnectIndication(OSIO::ReasonClosed, 65); });
    owner.Run([&] { EXPECT_EQ(below->requests, std::vector<int>{65}); });
    owner.Run([&] { Up(65); });
    EXPECT_EQ(Sent(), V{"tei 65 Status ref=8005 cause=31/1 state=10"});
    // Ninety seconds on the call is still active, so nothing started by the loss of the link may
    // clear it once the link is back.
    clock.Elapse(90000);
    EXPECT_EQ(StateOf(call), 10);
    // No TEI: nothing but a SETUP can go.
    TestConsole().Clear();
    owner.Run([&] {
        // The message goes to the access directly, without a call that could supply a TEI. It is
        // dropped with a console line, not sent to 127.
        Q931Message msg(M::NoType, M::BasicRate);
        msg.BuildStatusEnquiry(1, nullptr);
        sap->SendToNetwork(msg, Q931Sap::kNoTEI);
    });
    EXPECT_EQ(Sent(), V{});
    EXPECT_TRUE(TestConsole().Contains("Q931Nt::SendToNetwork - no tei for StatusEnquiry message"));
}

}  // namespace
