// Whole calls between a user-side and a network-side ISDN stack over a test
// D channel, point to point on TEI 0 and point to multipoint (an automatic
// TEI against the network's TEI 127): calls both ways cleared from either
// side, overlap sending, a SETUP held until the terminal has its TEI,
// RESTART of channels and of the interface, the data link lost with calls
// before and after the answer, remote operations served one at a time, and
// both stacks deleted in the middle of a call.

#include "q921/Q921DataLink.h"
#include "q931/Q931APDU.h"
#include "q931/Q931Call.h"
#include "tests/q931/IsdnPair.h"
#include "tests/support/SeamClock.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace q931test;

namespace {

using V = std::vector<std::string>;

// Every test runs once for each mode. The stacks, calls and clients belong to the owner thread, so
// the helpers reach them only through owner.Run and hand back copies or bare pointers; those
// pointers may be followed only in another task on that thread.
class WireCallTest : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        owner.Run([&] {
            pair = std::make_unique<IsdnPair>(GetParam());
            // The counter is shared by all clients and outlives a test, so it is reset to make the
            // invoke numbers in the expected events independent of the tests run before.
            Q931Client::SetNextInvokeId(0);
        });
    }

    void TearDown() override {
        owner.Run([&] {
            // The stacks go first: deleting them still reports "deleted" to the clients of open
            // calls, so the clients must exist until then.
            pair.reset();
            clients.clear();
        });
    }

    // The fixture keeps the client until TearDown, so its events can be read after its call is
    // gone. The pointer stays valid as the vector grows, because the vector holds owners and not
    // the clients themselves.
    RecordingClient* NewClient() {
        RecordingClient* client = nullptr;
        owner.Run([&] {
            clients.push_back(std::make_unique<RecordingClient>());
            client = clients.back().get();
        });
        return client;
    }

    // For steps that make the stacks talk to each other: the work only starts the exchange, and
    // the checks that follow rely on Settle to let it run to its end. Plain owner.Run is enough
    // for reading.
    void Do(const std::function<void()>& work) {
        owner.Run(work);
        clock.Settle();
    }

    V Messages() {
        V out;
        owner.Run([&] { out = pair->Messages(); });
        return out;
    }

    V Events(RecordingClient* client) {
        V out;
        owner.Run([&] { out = client->Take(); });
        return out;
    }

    // The client the far side's listener bound to the last incoming call.
    RecordingClient* Far(Listener& listener) {
        RecordingClient* client = nullptr;
        owner.Run([&] { client = listener.Last(); });
        return client;
    }

    Q931Call* CallOf(RecordingClient* client) {
        Q931Call* call = nullptr;
        owner.Run([&] { call = client != nullptr ? client->Call() : nullptr; });
        return call;
    }

    int StateOf(RecordingClient* client) {
        int state = -1;
        // The test for a call and the read of its state share one task, so the call cannot be
        // freed between them. Without a call the result is -1, which is no call state.
        owner.Run([&] { state = client->Call() != nullptr ? client->Call()->state : -1; });
        return state;
    }

    std::pair<unsigned, unsigned> Calls() {
        std::pair<unsigned, unsigned> n;
        // The user side's count comes first, then the network side's.
        owner.Run([&] { n = {pair->user->CallCount(), pair->network->CallCount()}; });
        return n;
    }

    // An answered call from the user side; returns the two clients.
    std::pair<RecordingClient*, RecordingClient*> UserCallAnswered(const char* number = "300") {
        RecordingClient* caller = NewClient();
        Do([&] { pair->UserCall(*caller, number); });
        RecordingClient* callee = Far(pair->networkListener);
        EXPECT_NE(callee, nullptr);
        Do([&] { callee->Call()->Connect(nullptr); });
        // The messages and events of the set-up are dropped, so that a test compares only what it
        // does with the answered call.
        Messages();
        Events(caller);
        Events(callee);
        return {caller, callee};
    }

    // The owner thread is declared first because the clock is built on it, and members are
    // destroyed in reverse order, so it is also the last to go.
    TriggerThread owner;
    SeamClock clock{owner};
    std::unique_ptr<IsdnPair> pair;
    std::vector<std::unique_ptr<RecordingClient>> clients;
};

TEST_P(WireCallTest, CallsBothWaysAreClearedFromEitherSide) {
    // All four combinations run on the same pair of stacks, so each round has to end with no call
    // left on either side; the count at the end of the loop checks that.
    for (bool fromUser : {true, false}) {
        for (bool callerClears : {true, false}) {
            SCOPED_TRACE(std::string(fromUser ? "user calls" : "network calls") +
                         (callerClears ? ", caller clears" : ", callee clears"));
            RecordingClient* caller = NewClient();
            Listener& far = fromUser ? pair->networkListener : pair->userListener;
            Do([&] {
                if (fromUser)
                    pair->UserCall(*caller, "300");
                else
                    pair->NetworkCall(*caller, "2001");
            });
            RecordingClient* callee = Far(far);
            ASSERT_NE(callee, nullptr);
            EXPECT_EQ(Events(callee), V{"setup"});
            // Both answers are given in one task, before the caller has handled the first; their
            // order must still hold on the wire and in the caller's events.
            Do([&] {
                callee->Call()->Alerting(0, 0);
                callee->Call()->Connect(nullptr);
            });
            EXPECT_EQ(StateOf(caller), 10);
            EXPECT_EQ(StateOf(callee), 10);
            const char* us = fromUser ? "U " : "N ";
            const char* them = fromUser ? "N " : "U ";
            V expected = {std::string(us) + "Setup", std::string(them) + "CallProceeding",
                          std::string(them) + "Alerting", std::string(them) + "Connect",
                          std::string(us) + "ConnectAck"};
            EXPECT_EQ(Messages(), expected);
            EXPECT_EQ(Events(caller), (V{"proceeding", "alerting", "connect"}));

            RecordingClient* clearer = callerClears ? caller : callee;
            RecordingClient* other = callerClears ? callee : caller;
            // The user clears when it is the caller and the caller clears, or when it is neither.
            // With a call from the network cleared by the callee both flags are false, so they are
            // equal and the user is the one clearing.
            bool clearerIsUser = fromUser == callerClears;
            Do([&] { clearer->Call()->Disconnect(Q931Cause(Q931Cause::NormalCallClearing), 0, 0); });
            // The network answers a DISCONNECT with RELEASE itself; the user's
            // client answers it with its own Disconnect.
            if (clearerIsUser) {
                EXPECT_EQ(Messages(), (V{"U Disconnect cause=16", "N Release", "U ReleaseComp"}));
                // A RELEASE COMPLETE without cause reads as "normal, unspecified".
                EXPECT_EQ(Events(other), (V{"disconnect cause=16", "release complete cause=31", "deleted"}));
            } else {
                // The exchange stops after the DISCONNECT until the user's client acts, so the
                // call is still there on both sides for the next step.
                EXPECT_EQ(Messages(), V{"N Disconnect cause=16"});
                EXPECT_EQ(Events(other), V{"disconnect cause=16"});
                Do([&] { other->Call()->Disconnect(Q931Cause(Q931Cause::NormalCallClearing), 0, 0); });
                EXPECT_EQ(Messages(), (V{"U Release", "N ReleaseComp"}));
                EXPECT_EQ(Events(other), (V{"release complete cause=31", "deleted"}));
            }
            EXPECT_EQ(Events(clearer).back(), "deleted");
            EXPECT_EQ(Calls(), std::make_pair(0u, 0u));
        }
    }
}

TEST_P(WireCallTest, DigitsDialledAfterTheSetupAcknowledgeReachTheNetworkInInformation) {
    RecordingClient* caller = NewClient();
    Do([&] { pair->UserCall(*caller, ""); });
    RecordingClient* callee = Far(pair->networkListener);
    ASSERT_NE(callee, nullptr);
    // The network's client asks for more digits instead of answering, which puts the caller in
    // state 2, where Signal sends digits to the network.
    Do([&] { callee->Call()->SetupAck(); });
    EXPECT_EQ(StateOf(caller), 2);
    Do([&] {
        caller->Call()->Signal("3", 0);
        caller->Call()->Signal("01", 0);
    });
    // Each Signal makes one INFORMATION whatever its length, so "01" arrives as one piece and is
    // not split.
    EXPECT_EQ(Events(callee), (V{"setup", "digits 3", "digits 01"}));
    Do([&] { callee->Call()->Connect(nullptr); });
    EXPECT_EQ(Messages(), (V{"U Setup", "N SetupAck", "U Information", "U Information", "N CallProceeding",
                             "N Connect", "U ConnectAck"}));
    EXPECT_EQ(Events(caller), (V{"setup ack", "proceeding", "connect"}));
}

TEST_P(WireCallTest, TheFirstSetupWaitsUntilTheLinkAndTheTeiAreThere) {
    RecordingClient* caller = NewClient();
    Do([&] { pair->UserCall(*caller, "300"); });
    std::vector<std::string> frames;
    owner.Run([&] {
        for (const auto& f : pair->wire->Sent()) {
            std::string q931 = DescribeQ931(f.bytes, pair->type);
            // The TEI is the upper seven bits of the second address octet, and the SAPI the upper
            // six bits of the first, where 63 means TEI management; octet 6 is then the message
            // type, 1 for a request and 2 for an assignment. The mask 0xEF removes the poll/final
            // bit, so a control octet of 0x7F becomes 0x6F, a SABME.
            std::string what = !q931.empty()                    ? q931 + " tei " + std::to_string(f.bytes[1] >> 1)
                               : (f.bytes[0] >> 2) == 63         ? "management " + std::to_string(f.bytes[6])
                               : (f.bytes[2] & 0xEF) == 0x6F     ? "SABME"
                               : (f.bytes[2] & 0xEF) == 0x63     ? "UA"
                                                                 : "other";
            frames.push_back(std::string(f.fromUser ? "U " : "N ") + what);
        }
    });
    const std::string tei = std::to_string(pair->UserTei());
    V expected = {"U SABME", "N UA", "U Setup tei " + tei};
    // Only the automatic TEI needs the management exchange, and it has to be over before SABME,
    // which already carries the assigned TEI in its address.
    if (GetParam() == Mode::PointToMultipoint)
        expected.insert(expected.begin(), {"U management 1", "N management 2"});
    // Later frames do not matter and are cut off. Taking the smaller size keeps a capture that is
    // too short from being filled up with empty strings, so the comparison shows what was really
    // sent.
    frames.resize(std::min(frames.size(), expected.size()));
    EXPECT_EQ(frames, expected);
    owner.Run([&] {
        // The assigned value has to reach the user's stack and the call that was waiting for it;
        // the network's call learns it too, as checked below.
        EXPECT_EQ(pair->user->tei, pair->UserTei());
        EXPECT_EQ(caller->Call()->tei, pair->UserTei());
    });
    RecordingClient* callee = Far(pair->networkListener);
    ASSERT_NE(callee, nullptr);
    owner.Run([&] { EXPECT_EQ(callee->Call()->tei, pair->UserTei()); });
}

TEST_P(WireCallTest, ARestartOfChannelsAndOfTheInterfaceEndsTheCallsOnBothSides) {
    auto first = UserCallAnswered("300");
    auto second = UserCallAnswered("301");
    // The argument is a bit mask. Bit 1 ends only the first call and leaves one on each side,
    // while the mask 1, bit 0, used further down, restarts the whole interface.
    Do([&] { pair->network->RestartChannel(1 << 1); });
    EXPECT_EQ(Messages(), (V{"N Restart", "U RestartAck"}));
    // A restart ends a call without any release event: the client hears only that it was deleted.
    EXPECT_EQ(Events(first.first), V{"deleted"});
    EXPECT_EQ(Events(first.second), V{"deleted"});
    EXPECT_EQ(Calls(), std::make_pair(1u, 1u));
    Do([&] { pair->network->RestartChannel(1); });
    EXPECT_EQ(Messages(), (V{"N Restart", "U RestartAck"}));
    EXPECT_EQ(Events(second.first), V{"deleted"});
    EXPECT_EQ(Calls(), std::make_pair(0u, 0u));
    // The restart procedure has its own state apart from the calls, and the acknowledgement must
    // bring it back to null.
    owner.Run([&] { EXPECT_EQ(pair->network->globalState, Q931Sap::GlobalNull); });
}

TEST_P(WireCallTest, LosingTheLinkClearsADeliveredCallAndAnActiveOneSurvivesItsReturn) {
    auto active = UserCallAnswered("300");
    RecordingClient* caller = NewClient();
    Do([&] { pair->UserCall(*caller, "301"); });
    RecordingClient* callee = Far(pair->networkListener);
    Do([&] { callee->Call()->Alerting(0, 0); });
    EXPECT_EQ(StateOf(caller), 4);
    Messages();
    Events(caller);
    Events(callee);
    // The network's link goes down and comes up again at once.
    Do([&] { pair->networkL2->Q921Multiplex::FindDataLink(pair->UserTei())->Release(); });
    // Each side clears the delivered call by itself. No clearing message crosses the link, as the
    // list of messages below shows: it holds only the two STATUS for the active call.
    EXPECT_EQ(Events(caller), (V{"release complete cause=38", "deleted"}));
    EXPECT_EQ(Events(callee), (V{"release complete cause=38", "deleted"}));
    V messages = Messages();
    // Both sides report on their own when the link returns, so the order of the two messages is
    // not fixed; sorting removes it from the comparison.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (V{"N Status cause=31", "U Status cause=31"}));
    EXPECT_EQ(StateOf(active.first), 10);
    EXPECT_EQ(StateOf(active.second), 10);
    // Nothing is left running: T309 was stopped on both sides.
    clock.Elapse(90000);
    EXPECT_EQ(Calls(), std::make_pair(1u, 1u));
}

TEST_P(WireCallTest, InvokesAreServedOneAtATimeAndAnUnknownOneIsRejected) {
    auto call = UserCallAnswered();
    RecordingClient* caller = call.first;
    RecordingClient* callee = call.second;
    Do([&] {
        caller->Invoke(3, nullptr);
        caller->Invoke(99, nullptr);
        caller->Invoke(3, nullptr);
    });
    EXPECT_EQ(Events(caller), (V{"facility", "result 0"}));
    // All three arrive, but only the first is handed to the client; the others show just their
    // "facility" until it is done.
    EXPECT_EQ(Events(callee), (V{"facility", "invoke 0 op 3", "facility", "facility"}));
    // The count includes the invoke being served: one in service and two waiting.
    owner.Run([&] { EXPECT_EQ(callee->QueuedInvokes(), 3u); });
    // The first is done: the trigger serves the others in turn.
    Do([&] { callee->InvokeDone(); });
    // One InvokeDone is enough for both. The unknown operation 99 is rejected and leaves the queue
    // by itself, so invoke 2 follows at once and is the only one left for the second InvokeDone.
    EXPECT_EQ(Events(callee), (V{"invoke 1 op 99", "invoke 2 op 3"}));
    EXPECT_EQ(Events(caller), (V{"facility", "reject 1 problem 257", "facility", "result 2"}));
    Do([&] { callee->InvokeDone(); });
    owner.Run([&] { EXPECT_EQ(callee->QueuedInvokes(), 0u); });
    EXPECT_EQ(Messages(), (V{"U Facility", "U Facility", "U Facility", "N Facility", "N Facility", "N Facility"}));
}

TEST_P(WireCallTest, BothStacksDeletedInTheMiddleOfACall) {
    for (bool q931First : {true, false}) {
        SCOPED_TRACE(q931First ? "Q.931 first" : "Q.921 first");
        owner.Run([&] {
            pair.reset();
            pair = std::make_unique<IsdnPair>(GetParam());
        });
        auto call = UserCallAnswered();
        // One task does all of this, so the stacks are deleted with an invoke unanswered and a
        // restart under way, before either side can react.
        Do([&] {
            call.first->Invoke(3, nullptr);
            pair->network->RestartChannel(1);
            pair->Delete(q931First);
        });
        EXPECT_EQ(Events(call.first).back(), "deleted");
        EXPECT_EQ(Events(call.second).back(), "deleted");
        // Lets the restart timer's full time pass after the deletion: a timer left behind would
        // fire here on a stack that is gone.
        clock.Elapse(Q931Sap::kT316);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, WireCallTest, testing::Values(Mode::PointToPoint, Mode::PointToMultipoint),
                         [](const testing::TestParamInfo<Mode>& info) {
                             // Names the two runs by mode instead of by index; a test name may
                             // hold only letters, digits and underscores.
                             return info.param == Mode::PointToPoint ? "PointToPoint" : "PointToMultipoint";
                         });

}  // namespace
