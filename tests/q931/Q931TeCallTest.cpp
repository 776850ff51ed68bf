// A user-side call with the network played by the test: a table of
// received messages in each state with the answer and the state after it,
// the outgoing primitives with overlap digits, the timers T303, T304 and
// T308 on the clock seam, STATUS, and the data link lost in a state before
// the answer and in the active state.

#include "q931/Q931Client.h"
#include "q931/Q931Te.h"
#include "q931/Q931TeCall.h"
#include "tests/q931/AccessFixture.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

using namespace q931test;

namespace {

using TeCallTest = AccessFixture<Q931Te>;
using V = std::vector<std::string>;
using M = Q931Message;

// Builders of what the network sends on our call reference 1 (ours, so the
// network's messages carry the flag).
constexpr int kRef = 1 | Q931Message::kCallRefFlag;

// The builder captures only the type and fills the message later, so a test can keep it in a table
// or call it first inside a larger lambda. It adds no information element, which matters for types
// that need one: a bare Progress is answered differently from one with its indicator.
std::function<void(M&)> Plain(int type) {
    return [type](M& m) {
        m.callRef = kRef;
        m.type = type;
    };
}

std::function<void(M&)> WithCause(int type, int cause) {
    return [type, cause](M& m) {
        m.callRef = kRef;
        m.type = type;
        m.AddCause(Q931Cause(static_cast<Q931Cause::Cause>(cause), Q931Cause::PublicLocal));
    };
}

// The cause is passed as raw octets so that a test can choose its exact encoding, extension octets
// included. In {0x82, 0x9E} the second octet without its top bit is 0x1E, cause 30. The state is
// the one the network claims to be in, which may differ from ours.
std::function<void(M&)> Status(int state, const Bytes& cause) {
    return [state, cause](M& m) {
        m.callRef = kRef;
        m.type = M::Status;
        m.Add(M::CauseIE, cause.data(), static_cast<int>(cause.size()));
        unsigned char value = static_cast<unsigned char>(state);
        m.Add(M::CallStateIE, &value, 1);
    };
}

class TeCall : public TeCallTest {
protected:
    void SetUp() override { Make(M::BasicRate, 0, 2); }

    // An outgoing call brought to the state by the network's answers.
    Q931Call* Reach(int state) {
        // The network's builders always use reference 1, so this works only for the first outgoing
        // call after a Make; a second one would get reference 2 and the answers would miss it.
        Q931Call* call = Outgoing("300");
        switch (state) {
        case 1: break;
        case 2: Rx(0, Plain(M::SetupAck)); break;
        case 3: Rx(0, Plain(M::CallProceeding)); break;
        case 4: Rx(0, Plain(M::Alerting)); break;
        case 10: Rx(0, Plain(M::Connect)); break;
        case 11:
            Rx(0, Plain(M::Connect));
            owner.Run([&] { call->Disconnect(Q931Cause(Q931Cause::NormalCallClearing), 0, 0); });
            break;
        case 12:
            Rx(0, Plain(M::Connect));
            // A DISCONNECT from the network does not free the call: it waits in state 12 until the
            // client calls Disconnect itself, which is the extra step that leads to state 19.
            Rx(0, WithCause(M::Disconnect, 16));
            break;
        case 19:
            Rx(0, Plain(M::Connect));
            Rx(0, WithCause(M::Disconnect, 16));
            // The same Disconnect call sends a DISCONNECT from state 10 but a RELEASE here,
            // because the far side has already started the clearing.
            owner.Run([&] { call->Disconnect(Q931Cause(Q931Cause::NormalCallClearing), 0, 0); });
            break;
        default: ADD_FAILURE() << "no way to state " << state;
        }
        EXPECT_EQ(StateOf(call), state);
        // What was sent and reported on the way is taken out here, so that a test sees only the
        // effects of its own next step.
        Sent();
        Events(clients.back().get());
        return call;
    }
};

struct Row {
    int state;
    // A builder and not a finished message, since each row runs it twice: once for the trace text
    // and once for the message that is really received.
    std::function<void(M&)> message;
    V sent;
    int after;  // -1: freed
};

TEST_F(TeCall, EachStateAnswersWhatItReceives) {
    const V none;
    // A message that does not fit the state leaves the state alone and is answered by STATUS with
    // cause 101 and our own state. RELEASE is accepted in every state tried here: it frees the
    // call, with a RELEASE COMPLETE in reply except in state 19, where our own RELEASE is already
    // out.
    const Row rows[] = {
        {1, Plain(M::Alerting), none, 4},
        {1, Plain(M::Connect), {"tei 0 ConnectAck ref=1"}, 10},
        {1, Plain(M::ConnectAck), {"tei 0 Status ref=1 cause=101/5 state=1"}, 1},
        {1, Plain(M::Hold), {"tei 0 Status ref=1 cause=101/5 state=1"}, 1},
        {1, Plain(M::Release), {"tei 0 ReleaseComp ref=1"}, -1},
        {1, WithCause(M::ReleaseComp, 17), none, -1},
        {2, Plain(M::CallProceeding), none, 3},
        {2, Plain(M::Information), none, 2},
        {2, Plain(M::SetupAck), {"tei 0 Status ref=1 cause=101/5 state=2"}, 2},
        {2, WithCause(M::Disconnect, 16), none, 12},
        {3, Plain(M::CallProceeding), {"tei 0 Status ref=1 cause=101/5 state=3"}, 3},
        {3, Plain(M::Alerting), none, 4},
        {4, Plain(M::Connect), {"tei 0 ConnectAck ref=1"}, 10},
        {4, Plain(M::Alerting), {"tei 0 Status ref=1 cause=101/5 state=4"}, 4},
        {10, Plain(M::Hold), {"tei 0 Status ref=1 cause=101/5 state=10"}, 10},
        {10, Plain(M::Retrieve), {"tei 0 Status ref=1 cause=101/5 state=10"}, 10},
        {10, [](M& m) {
             // The channel element is supplied so that the answer is about the unexpected type and
             // not about a missing element.
             Plain(M::ResumeAck)(m);
             unsigned char channel[] = {0x89, 0x00};
             m.Add(M::ChannelIdentificationIE, channel, 2);
         },
         {"tei 0 Status ref=1 cause=101/5 state=10"}, 10},
        {10, Plain(M::StatusEnquiry), {"tei 0 Status ref=1 cause=30/5 state=10"}, 10},
        {10, [](M& m) {
             Plain(M::Notify)(m);
             unsigned char indicator = 0x80;
             m.Add(M::NotificationIndicatorIE, &indicator, 1);
         },
         none, 10},
        {10, [](M& m) { SetupFrom(kRef, 1, true)(m); }, none, 10},
        {10, WithCause(M::Disconnect, 16), none, 12},
        {10, Plain(M::Release), {"tei 0 ReleaseComp ref=1"}, -1},
        {11, WithCause(M::Disconnect, 16), {"tei 0 Release ref=1"}, 19},
        {11, [](M& m) {
             // With its indicator a PROGRESS in state 11 gives cause 101, and without it, in the
             // next row, cause 96. The check for a mandatory element therefore comes before the
             // check of the state.
             Plain(M::Progress)(m);
             m.AddProgressIndicator(2, 8);
         },
         {"tei 0 Status ref=1 cause=101/5 state=11"}, 11},
        {11, Plain(M::Progress), {"tei 0 Status ref=1 cause=96/5 state=11"}, 11},
        {12, Plain(M::Hold), {"tei 0 Status ref=1 cause=101/5 state=12"}, 12},
        {12, Plain(M::Release), {"tei 0 ReleaseComp ref=1"}, -1},
        {19, Plain(M::Release), none, -1},
        {19, WithCause(M::ReleaseComp, 16), none, -1},
        {19, WithCause(M::Disconnect, 16), {"tei 0 Status ref=1 cause=101/5 state=19"}, 19},
        {19, Status(10, {0x82, 0x9E}), none, 19},
        {19, Status(0, {0x82, 0x9E}), none, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("state " + std::to_string(row.state) + " receives " +
                     [&] {
                         // A scratch message, filled only to get the type's name for the trace.
                         M m(M::NoType, M::BasicRate);
                         row.message(m);
                         return std::string(m.GetTypeStr());
                     }());
        // Each row starts on a new stack, so that its call has reference 1 again and nothing from
        // the row before is counted.
        Make(M::BasicRate, 0, 2);
        owner.Run([&] { clients.clear(); });
        Q931Call* call = Reach(row.state);
        Rx(0, row.message);
        EXPECT_EQ(Sent(), row.sent);
        // Once the call is freed the pointer must not be used any more, so only the number of
        // calls is checked.
        if (row.after < 0)
            EXPECT_EQ(Calls(), 0u);
        else
            EXPECT_EQ(StateOf(call), row.after);
    }
}

TEST_F(TeCall, AStatusOfTheSameStateWithAProtocolCauseClearsTheCallAndStateZeroFreesIt) {
    Q931Call* call = Reach(10);
    // The cause's location octet is followed by octet 3a: the cause is read
    // after it.
    Rx(0, Status(10, {0x02, 0x80, 0xE1}));
    // 0x02 has its top bit clear, so another octet of the same group follows; 0x80 ends the group,
    // and 0xE1 without its top bit is 97. Reading the cause from the second octet would give 0
    // instead.
    EXPECT_EQ(Sent(), V{"tei 0 Disconnect ref=1 cause=97/0"});
    EXPECT_EQ(StateOf(call), 11);
    // The call is already being cleared in state 11, so a further protocol cause, even with a
    // state that differs from ours, starts no second DISCONNECT.
    Rx(0, Status(3, {0x82, 0xE1}));
    EXPECT_EQ(Sent(), V{});
    Rx(0, Status(0, {0x82, 0x9F}));
    EXPECT_EQ(Sent(), V{});
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(TeCall, ADialledNumberBeyondTwentyDigitsGoesOnAfterTheSetupAcknowledge) {
    Outgoing("1234567890123456789012345;");
    // The 25 digits are split 20 and 5. The semicolon is not sent as a digit: it ends the number
    // and shows as "complete", but only on the message that carries the last digits.
    EXPECT_EQ(Sent(), V{"tei 0 Setup ref=1 called=12345678901234567890"});
    Rx(0, Plain(M::SetupAck));
    EXPECT_EQ(Sent(), V{"tei 0 Information ref=1 called=12345 complete"});
    Outgoing("4711;");
    EXPECT_EQ(Sent(), V{"tei 0 Setup ref=2 called=4711 complete"});
    // Overlap sending: digits one by one in INFORMATION.
    Q931Call* call = Outgoing("");
    Rx(0, [](M& m) {
        Plain(M::SetupAck)(m);
        // This has to follow Plain, which sets reference 1; the call here is the third one of this
        // stack.
        m.callRef = 3 | M::kCallRefFlag;
    });
    Sent();
    owner.Run([&] {
        call->Signal("5", 0);
        call->Signal("6", 0);
    });
    EXPECT_EQ(Sent(), (V{"tei 0 Information ref=3 called=5", "tei 0 Information ref=3 called=6"}));
}

TEST_F(TeCall, WithoutAnAnswerTheSetupIsGivenUpAfterFourSeconds) {
    Q931Call* call = Outgoing("300");
    Sent();
    clock.Elapse(3999);
    EXPECT_EQ(StateOf(call), 1);
    clock.Elapse(1);
    EXPECT_EQ(Calls(), 0u);
    // The client outlives its call, so its events can still be read after the call is gone.
    EXPECT_EQ(Events(clients.back().get()), (V{"release complete cause=38", "deleted"}));
    EXPECT_EQ(Sent(), V{});
    // An answer in time stops it.
    call = Outgoing("300");
    Rx(0, [](M& m) {
        Plain(M::CallProceeding)(m);
        // Reference 1 was used by the call that timed out, and the next call does not take it
        // again.
        m.callRef = 2 | M::kCallRefFlag;
    });
    clock.Elapse(4000);
    EXPECT_EQ(StateOf(call), 3);
}

TEST_F(TeCall, OverlapSendingWithoutAnAnswerForThirtySecondsIsCleared) {
    Q931Call* call = Reach(2);
    clock.Elapse(29999);
    EXPECT_EQ(Sent(), V{});
    clock.Elapse(1);
    EXPECT_EQ(Sent(), V{"tei 0 Disconnect ref=1 cause=102/0"});
    EXPECT_EQ(StateOf(call), 11);
    // T305: no answer to the DISCONNECT, a RELEASE with its cause.
    clock.Elapse(30000);
    // The cause of the timeout, 102, is kept with the call and repeated in the RELEASE.
    EXPECT_EQ(Sent(), V{"tei 0 Release ref=1 cause=102/0"});
    EXPECT_EQ(StateOf(call), 19);
}

TEST_F(TeCall, AReleaseWithoutAnswerIsRepeatedOnceAfterFourSecondsThenTheCallIsFreed) {
    Q931Call* call = Reach(12);
    // A cause of 0 is sent as "normal, unspecified" wherever one is needed.
    owner.Run([&] { call->Disconnect(Q931Cause(Q931Cause::NoCause), 0, 0); });
    // A RELEASE that answers a DISCONNECT can go without a cause, so the 0 is simply left out. The
    // DISCONNECT at the end of this test needs one and gets 31.
    EXPECT_EQ(Sent(), V{"tei 0 Release ref=1"});
    clock.Elapse(3999);
    EXPECT_EQ(Sent(), V{});
    clock.Elapse(1);
    EXPECT_EQ(Sent(), V{"tei 0 Release ref=1"});
    EXPECT_EQ(StateOf(call), 19);
    // The repeat started the timer again, so the call is freed 8000 ms after the first RELEASE,
    // with no further message.
    clock.Elapse(4000);
    EXPECT_EQ(Sent(), V{});
    EXPECT_EQ(Calls(), 0u);

    Make(M::BasicRate, 0, 2);
    call = Reach(10);
    owner.Run([&] { call->Disconnect(Q931Cause(Q931Cause::NoCause), 0, 0); });
    EXPECT_EQ(Sent(), V{"tei 0 Disconnect ref=1 cause=31/0"});
}

TEST_F(TeCall, AnIncomingCallIsAnsweredStepByStepWithItsTones) {
    Make(M::BasicRate, 0, 2, Q931Sap::LowestFirst);
    Rx(0, SetupFrom(5, 2, true));
    Q931Call* call = nullptr;
    owner.Run([&] { call = listener->Last()->Call(); });
    // Takes out what the incoming SETUP itself caused, so that the later check sees only the
    // tones.
    Params();
    owner.Run([&] {
        call->Alerting(1, 8);
        call->Connect("Desk");
    });
    // The network chose reference 5, so our messages carry it with the flag set, shown as 8005.
    // CALL PROCEEDING goes out ahead although the test asks only for Alerting and Connect.
    EXPECT_EQ(Sent(), (V{"tei 0 CallProceeding ref=8005 ch=2!", "tei 0 Alerting ref=8005 ch=2! pi=1/8",
                         "tei 0 Connect ref=8005 ch=2! display=Desk"}));
    EXPECT_EQ(Params(), (V{"dtmf 2 ringstart", "dtmf 2 ringstop"}));
    // The call counts as active as soon as CONNECT is sent; no CONNECT ACKNOWLEDGE has been
    // received at this point.
    EXPECT_EQ(StateOf(call), 10);
    // Digits to play go down in the active state only when asked for so.
    owner.Run([&] {
        // The same argument 0 that sends digits to the network in INFORMATION during overlap
        // sending plays nothing here.
        call->Signal("12", 0);
        call->Signal("34", -1);
    });
    EXPECT_EQ(Params(), V{"dtmf 2 34"});
    // With the default order the channel is not named in the answers.
    Make(M::BasicRate, 0, 2);
    Rx(0, SetupFrom(6, 1, true));
    owner.Run([&] { listener->Last()->Call()->Connect("Desk"); });
    EXPECT_EQ(Sent(), (V{"tei 0 CallProceeding ref=8006", "tei 0 Connect ref=8006"}));
}

TEST_F(TeCall, LosingTheLinkClearsACallNotYetActiveAndKeepsAnActiveOneForT309) {
    Q931Call* delivered = Reach(4);
    Q931Call* active = Outgoing("301");
    Rx(0, [](M& m) {
        Plain(M::Connect)(m);
        m.callRef = 2 | M::kCallRefFlag;
    });
    Sent();
    Events(clients[0].get());
    Events(clients[1].get());
    owner.Run([&] { sap->DisconnectIndication(OSIO::ReasonClosed, 0); });
    EXPECT_EQ(Events(clients[0].get()), (V{"release complete cause=38", "deleted"}));
    // Without a link there is nobody to tell, so the delivered call is cleared towards its client
    // only.
    EXPECT_EQ(Sent(), V{});
    EXPECT_EQ(StateOf(active), 10);
    owner.Run([&] { EXPECT_EQ(below->requests.back(), 127); });
    (void)delivered;
    // The link comes back: the network learns the call is still there.
    owner.Run([&] { Up(0); });
    EXPECT_EQ(Sent(), V{"tei 0 Status ref=2 cause=31/5 state=10"});
    // A full 90 s after the return: a timer still running from the loss would have expired by now.
    // The second loss below then has to start it from zero.
    clock.Elapse(90000);
    EXPECT_EQ(StateOf(active), 10);
    // Lost for good: after 90 s the call is cleared towards the client.
    owner.Run([&] { sap->DisconnectIndication(OSIO::ReasonClosed, 0); });
    clock.Elapse(89999);
    EXPECT_EQ(StateOf(active), 10);
    clock.Elapse(1);
    EXPECT_EQ(Events(clients[1].get()), (V{"release complete cause=38", "deleted"}));
    EXPECT_EQ(Calls(), 0u);
}

}  // namespace
