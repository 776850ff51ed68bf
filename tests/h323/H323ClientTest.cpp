// The call client: its queue and dispatch on the client's own thread, its
// binding to calls, the direct entry, mode requests guarded by T109 (driven
// through the clock seam), and the capability operations. A recording call
// stands in for the protocol behind the interface.

#include "h323/H323Client.h"

#include "h323/APDU.h"
#include "h323/H323CallInterface.h"
#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/V150MoIPCapability.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A call that records what its client asks of it.
class RecordingCall : public H323CallInterface {
public:
    void RequestMode(int sequence, Asn&) override { Record("RequestMode " + std::to_string(sequence)); }
    void RequestModeAck(int sequence, int response) override {
        Record("RequestModeAck " + std::to_string(sequence) + " " + std::to_string(response));
    }
    void RequestModeReject(int sequence, int cause) override {
        Record("RequestModeReject " + std::to_string(sequence) + " " + std::to_string(cause));
    }
    void RequestModeRelease() override { Record("RequestModeRelease"); }
    // Ownership of the PDU comes with the call: the first APDU's problem is written down, then the
    // PDU is freed, so nothing may read it afterwards. An empty PDU is recorded as problem -1.
    void SendService(H450Service& pdu, bool queue) override {
        auto* apdu = static_cast<APDU*>(pdu.apdus.FirstObject());
        Record("SendService " + std::to_string(queue) + " problem " +
               std::to_string(apdu != nullptr ? static_cast<int>(apdu->problem) : -1));
        pdu.Free();
    }

    // Returns a copy made under the lock, because the client's thread may add a record while the
    // test thread compares the list.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    void Record(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(text);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A client that records its handlers; a PAUSEDONE handler may queue another.
class TestClient : public H323Client {
public:
    bool OnSetup(H323Message& m, MSCaps* caps) override {
        Record("Setup " + std::to_string(m.type) + (caps == nullptr ? " no caps" : " caps"));
        return true;
    }
    // Takes over the set it is given: the pointer stays in kept until the destructor deletes it.
    bool OnCaps(MSCaps* caps) override {
        kept = caps;
        Record("Caps " + std::to_string(caps != nullptr ? caps->Count() : -1));
        return true;
    }
    // Queues a follow-up event from inside a handler, the case the drain test needs. The flag is
    // cleared before queueing, so three PAUSEDONE events still lead to a single RESUMEDONE.
    bool OnPauseDone() override {
        Record("PauseDone");
        if (requeue) {
            requeue = false;
            QueueMessage(ClientMessage::RESUMEDONE);
        }
        return true;
    }
    bool OnResumeDone() override {
        Record("ResumeDone");
        return true;
    }
    bool OnMSD(unsigned a, unsigned b) override {
        Record("MSD " + std::to_string(a) + " " + std::to_string(b));
        return true;
    }
    // Writes the record and then runs the real base method, so a test sees both that it was
    // reached and what it answers through the call.
    bool ProcessServices(H323Message& m) override {
        Record("ProcessServices " + std::to_string(m.type));
        return H323Client::ProcessServices(m);
    }
    void OnModeAck(int value) override { Record("ModeAck " + std::to_string(value)); }
    void OnModeReject(int cause) override { Record("ModeReject " + std::to_string(cause)); }

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    bool Has(const std::string& text) {
        for (const auto& e : Events()) {
            if (e == text)
                return true;
        }
        return false;
    }
    ~TestClient() override { delete kept; }

    MSCaps* kept = nullptr;
    bool requeue = false;

private:
    void Record(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(text);
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class H323ClientTest : public testing::Test {
protected:
    // The client is created and bound on the trigger thread, which makes that its own thread. Test
    // bodies use client right after this, so they rely on Run returning once the lambda is done.
    void SetUp() override {
        thread.Run([&] {
            client = new TestClient();
            client->Bind(&call);
        });
    }
    // The client is deleted on the thread it was created on, while call and thread still exist,
    // since members are destroyed after TearDown. Resetting the clock keeps a test that advanced
    // it from shifting time for the next one.
    void TearDown() override {
        thread.Run([&] { delete client; });
        OSClockSeam::Reset();
    }

    TriggerThread thread;
    RecordingCall call;
    TestClient* client = nullptr;
};

TEST(H323CallInterfaceTest, EveryOperationOfTheBareInterfaceIsHarmless) {
    H323CallInterface bare;
    EXPECT_EQ(bare.Type(), nullptr);
    EXPECT_EQ(bare.GetCallId(), nullptr);
    EXPECT_EQ(bare.GetConferenceId(), nullptr);
    EXPECT_EQ(bare.GetLocalAddress(), 0u);
    EXPECT_EQ(bare.GetLocalPort(), 0);
    EXPECT_EQ(bare.GetRemoteAddress(), 0u);
    EXPECT_EQ(bare.GetRemotePort(), 0);
    EXPECT_EQ(bare.GetCaps(), nullptr);
    EXPECT_EQ(bare.GetForwardMsa(), nullptr);
    EXPECT_EQ(bare.GetReverseMsa(), nullptr);
    EXPECT_TRUE(bare.StartSession(SockAddr(0x7F000001, 1720)));
    EXPECT_FALSE(bare.IsMaster());
    EXPECT_STREQ(bare.GetStateStr(-1), "<unknown>");
    EXPECT_FALSE(bare.callIndependent);
    EXPECT_FALSE(bare.sendingComplete);
    EXPECT_EQ(bare.hopCount, 0);
    // What passes to the call is released, not leaked.
    bare.SendH245Message(OSBuf::Alloc("h245"));
    // Alloc hands out a heap object and SendService takes it by reference, so ownership moves
    // although the signature does not show it.
    bare.SendService(*H450Service::Alloc(H450Service::rejectAnyUnrecognizedInvokePdu), false);
    bare.Disconnect(H323Reason(16));
}

TEST_F(H323ClientTest, BindingASecondCallLeavesTheFirstWithoutClient) {
    RecordingCall second;
    // Both directions of the link are checked, since a new Bind has to clear the old call's client
    // as well as set up the new pair.
    thread.Run([&] {
        EXPECT_EQ(call.client, client);
        client->Bind(&second);
        EXPECT_EQ(call.client, nullptr);
        EXPECT_EQ(second.client, client);
        EXPECT_EQ(client->call, &second);
        client->Unbind();
        EXPECT_EQ(second.client, nullptr);
        EXPECT_EQ(client->call, nullptr);
    });
    {
        // A call deleted while bound leaves its client without a call.
        auto* shortLived = new RecordingCall();
        thread.Run([&] {
            client->Bind(shortLived);
            // The call's destructor has to clear the client's pointer; otherwise TearDown would
            // delete a client that still points to freed memory.
            delete shortLived;
            EXPECT_EQ(client->call, nullptr);
        });
    }
}

TEST_F(H323ClientTest, QueuedEventsReachTheirHandlersOnTheClientsThread) {
    auto* caps = new MSCaps();
    caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 30));
    H323Message* setup = H323Message::Alloc(Q931Message::Setup);
    // BuildSetupAck fills the message with little data and the type is then overwritten with
    // Setup, 5 in Q.931. Dispatch goes by that type, and without fast start in the message the
    // handler is given null capabilities.
    setup->BuildSetupAck(true, 1, nullptr);
    setup->type = Q931Message::Setup;
    // From the test thread, as a call on another thread would.
    client->QueueMessage(ClientMessage::SETUP, setup);
    // The pointer now belongs to the client and reaches OnCaps unchanged, which is why the last
    // check compares addresses and not contents.
    client->QueueMessage(ClientMessage::CAPS, caps);
    client->QueueMessage(ClientMessage::MSD, 50u, 1234u);
    // The events are handled later on another thread, so the test first waits for the number of
    // records. Comparing the full list then also proves that the order of queueing is kept.
    ASSERT_TRUE(WaitFor([&] { return client->Events().size() == 3; }));
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"Setup 5 no caps", "Caps 1", "MSD 50 1234"}));
    EXPECT_EQ(client->kept, caps) << "the handler keeps the set";
}

TEST_F(H323ClientTest, ADrainHandlesWhatWasQueuedAndAHandlersEventWaitsForTheNextRun) {
    client->requeue = true;
    size_t afterDrain = 0;
    thread.Run([&] {
        // While this lambda occupies the client's thread, the three events stay queued until
        // OnClientMessage is called by hand. The first handler adds RESUMEDONE behind them, yet
        // the drain stops after three records and leaves the fourth event for a later run.
        for (int i = 0; i < 3; ++i)
            client->QueueMessage(ClientMessage::PAUSEDONE);
        client->OnClientMessage();
        // The count is taken before the lambda returns, because the thread is then free to handle
        // RESUMEDONE and the list may grow to four.
        afterDrain = client->Events().size();
    });
    EXPECT_EQ(afterDrain, 3u);
    ASSERT_TRUE(WaitFor([&] { return client->Has("ResumeDone"); }));
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"PauseDone", "PauseDone", "PauseDone", "ResumeDone"}));
}

TEST_F(H323ClientTest, AReleasedClientDropsWhatIsQueuedAndWhatComesLater) {
    thread.Run([&] {
        client->QueueMessage(ClientMessage::PAUSEDONE);
        // Free ends the client's work but not its lifetime: it unbinds the call and drops the
        // waiting event, and the object stays until TearDown deletes it.
        client->Free();
        EXPECT_EQ(call.client, nullptr);
        // The test keeps no pointer to this set, so disposing of it is up to the released client.
        // The explicit drain that follows would expose an event that had slipped into the queue.
        client->QueueMessage(ClientMessage::CAPS, new MSCaps());
        client->OnClientMessage();
    });
    EXPECT_TRUE(client->Events().empty());
}

TEST_F(H323ClientTest, DirectEntryDispatchesByKindAndType) {
    thread.Run([&] {
        CallMessage ras(CallMessage::KindRas);
        EXPECT_FALSE(client->RxMsg(ras));
        H323Message info(Q931Message::Information);
        info.BuildInformation(true, 3, nullptr, "5");
        // False does not mean untouched: the Information, type 123 (0x7B), still passes through
        // ProcessServices before it goes unhandled. The RAS message leaves no record, and the
        // Setup goes to OnSetup with a true result.
        EXPECT_FALSE(client->RxMsg(info));
        H323Message setup(Q931Message::Setup);
        setup.BuildSetupAck(true, 3, nullptr);
        setup.type = Q931Message::Setup;
        EXPECT_TRUE(client->RxMsg(setup));
    });
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"ProcessServices 123", "Setup 5 no caps"}));
}

TEST_F(H323ClientTest, TheBaseHandlersReleaseWhatTheyAreHanded) {
    H323Client plain;
    EXPECT_FALSE(plain.OnCaps(new MSCaps()));
    EXPECT_FALSE(plain.OnOpenLogicalChannel(new MSA()));
    EXPECT_FALSE(plain.OnOpenLogicalChannelAck(new MSA()));
    EXPECT_FALSE(plain.OnOpenLogicalChannelReject(new MSA(), 1));
    EXPECT_FALSE(plain.OnCloseLogicalChannel(new MSA()));
    EXPECT_FALSE(plain.OnCloseLogicalChannelAck(new MSA()));
}

TEST_F(H323ClientTest, ServicesOfAClientThatHandlesNoOperationAreRejected) {
    thread.Run([&] {
        H323Message facility(Q931Message::Facility);
        facility.BuildFacility(true, 3, nullptr, H323Message::transportedInformation);
        // The interpretation of a PDU decides what happens to operations the client does not know.
        // This one asks for rejection, and its three APDUs are answered in order: invoke 7 with
        // problem 257, result 8 with 512, error 9 with 768. The second PDU asks for discarding, so
        // invoke 10 gets no answer.
        H450Service* answers = H450Service::Alloc(H450Service::rejectAnyUnrecognizedInvokePdu);
        answers->Add(APDU::Invoke(7, APDU::CallTransferIdentify, nullptr));
        answers->Add(APDU::ReturnResult(8));
        answers->Add(APDU::ReturnError(9, 1000, nullptr));
        facility.AddH450(*answers);
        H450Service* silent = H450Service::Alloc(H450Service::discardAnyUnrecognizedInvokePdu);
        silent->Add(APDU::Invoke(10, APDU::CallTransferIdentify, nullptr));
        facility.AddH450(*silent);
        EXPECT_TRUE(client->OnFacility(facility));
        EXPECT_EQ(facility.services.count, 0u);
    });
    EXPECT_EQ(call.Calls(), (std::vector<std::string>{"SendService 0 problem 257", "SendService 0 problem 512",
                                                      "SendService 0 problem 768"}));
}

TEST_F(H323ClientTest, ModeRequestAnswersCountOnlyForTheLastRequest) {
    MSCaps caps;
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 30));
    thread.Run([&] {
        // The first request gets sequence number 1. An answer for 7 returns true but changes
        // nothing; the one for 1 ends the wait and passes its response value on to OnModeAck.
        EXPECT_TRUE(client->ModeRequest(&caps));
        EXPECT_TRUE(client->OnRequestModeAck(7, 0));
        EXPECT_TRUE(client->modeRequestPending);
        EXPECT_TRUE(client->OnRequestModeAck(1, 1));
        EXPECT_FALSE(client->modeRequestPending);
    });
    EXPECT_EQ(call.Calls(), (std::vector<std::string>{"RequestMode 1"}));
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"ModeAck 1"}));
}

TEST_F(H323ClientTest, AnUnansweredModeRequestIsReleasedWhenT109Expires) {
    MSCaps caps;
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 30));
    thread.Run([&] { client->ModeRequest(&caps); });
    // One millisecond past the limit, so expiry does not hang on how an exactly reached deadline
    // is treated. The timeout is handled on the client's thread, hence the wait that follows.
    OSClockSeam::Advance(H323Client::kT109Ms + 1);
    ASSERT_TRUE(WaitFor([&] { return client->Has("ModeReject 2"); }));
    // Checked straight after the handler's record is seen, so the release must be asked of the
    // call before OnModeReject is told.
    EXPECT_EQ(call.Calls(), (std::vector<std::string>{"RequestMode 1", "RequestModeRelease"}));
    // A late answer finds nothing pending.
    thread.Run([&] { client->OnRequestModeReject(1, 0); });
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"ModeReject 2"}));
}

TEST_F(H323ClientTest, TheBaseClientRefusesAReceivedModeRequest) {
    MSCaps caps;
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 30));
    Asn* modes = H323Client::BuildModes(&caps);
    thread.Run([&] {
        H323Client plain;
        plain.Bind(&call);
        // True says the request was dealt with, which includes refusing it: the call is asked to
        // reject sequence 4 with cause 2 and nothing stays pending.
        EXPECT_TRUE(plain.OnRequestMode(4, *modes));
        EXPECT_FALSE(plain.receivedModePending);
        plain.Unbind();
    });
    modes->Free();
    EXPECT_EQ(call.Calls(), (std::vector<std::string>{"RequestModeReject 4 2"}));
}

TEST(H323ClientCapsTest, ModesCarryAudioAndDataAndReadBackAsG711AndData) {
    MSCaps caps;
    MSCapsGroup* group = caps.AddGroup();
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 30), group);
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG729, 2), group);
    // No audio mode for G.723.1: left out.
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG7231, 1), group);
    const unsigned char data[] = {1, 2, 3};
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitData, "0.0.22.0", data, 3, 64000), group);
    // The one group becomes one mode, so the count is 1. Of its four capabilities three get an
    // element, as G.723.1 is skipped.
    Asn* modes = H323Client::BuildModes(&caps);
    ASSERT_EQ(modes->Count(), 1);
    EXPECT_EQ(modes->Get(0u).Count(), 3);
    MSCaps parsed;
    H323Client::ParseModes(*modes, &parsed);
    // Freed before parsed is looked at, so the parsed capabilities, the data identifier included,
    // must not point into the ASN.1 value.
    modes->Free();
    ASSERT_EQ(parsed.GroupCount(), 1);
    ASSERT_EQ(parsed.Count(), 2) << "G.729 is not read back";
    EXPECT_EQ(parsed.GetCap(0)->codec, MSCap::kG711Alaw64k);
    EXPECT_EQ(parsed.GetCap(1)->dataId, "0.0.22.0");
}

TEST(H323ClientCapsTest, AFastStartAnswerWithAudioAndDataHasTwoGroups) {
    MSCaps offered;
    // Forward channels are 10, 11, 12, reverse channels 20, 21, 22 and sessions 1, 2, 3, so a
    // mix-up of medium or direction shows as a wrong number below.
    for (int medium = 0; medium < 3; ++medium) {
        MSCapsGroup* group = offered.AddGroup();
        group->forward = new MSA();
        group->forward->channel = static_cast<uint16_t>(10 + medium);
        group->forward->session = static_cast<uint16_t>(medium + 1);
        group->reverse = new MSA();
        group->reverse->channel = static_cast<uint16_t>(20 + medium);
    }
    MSA audio, data;
    audio.rtp = SockAddr(0x7F000001, 6600);
    audio.rtcp = SockAddr(0x7F000001, 6601);
    audio.cap.StdAudio(MSCap::kG711Alaw64k, 30);
    data.rtp = SockAddr(0x7F000001, 7000);
    data.rtcp = SockAddr(0x7F000001, 7001);
    // The null argument leaves the middle medium unanswered, so data, third in the offer, becomes
    // the second group of the answer. The local MSAs are read, not taken; the returned set is the
    // caller's to delete.
    MSCaps* answer = H323Client::BuildFastStartResponse(&offered, &audio, nullptr, &data);
    ASSERT_EQ(answer->GroupCount(), 2);
    MSCapsGroup* first = answer->GetGroup(0);
    EXPECT_EQ(first->reverse->channel, 1);
    EXPECT_EQ(first->reverse->session, 1);
    EXPECT_EQ(first->reverse->rtcp, audio.rtcp);
    EXPECT_EQ(first->forward->channel, 10);
    EXPECT_EQ(first->forward->rtp, audio.rtp);
    MSCapsGroup* second = answer->GetGroup(1);
    // Reverse channels are numbered afresh in the order of the answer, 1 and then 2, while forward
    // keeps the caller's number 12 and the session stays 3.
    EXPECT_EQ(second->reverse->channel, 2);
    EXPECT_EQ(second->reverse->session, 3);
    EXPECT_EQ(second->reverse->rtcp, SockAddr()) << "data has no RTCP";
    EXPECT_EQ(second->forward->channel, 12);
    EXPECT_EQ(second->forward->rtp, data.rtp);
    delete answer;
}

TEST(H323ClientCapsTest, AFastStartAnswerOpensOnlyTheDirectionsTheCallerProposed) {
    struct Case {
        const char* name;
        bool forward, reverse;  // what the caller proposes for audio
    };
    const Case cases[] = {
        {"a caller that only sends", true, false},
        {"a caller that only receives", false, true},
        {"both ways", true, true},
        {"neither", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MSCaps offered;
        MSCapsGroup* group = offered.AddGroup();
        if (c.forward) {
            group->forward = new MSA();
            group->forward->channel = 1001;
        }
        if (c.reverse) {
            group->reverse = new MSA();
            group->reverse->channel = 1002;
        }
        MSA audio;
        audio.rtp = SockAddr(0x7F000001, 6600);
        audio.rtcp = SockAddr(0x7F000001, 6601);
        audio.cap.StdAudio(MSCap::kG711Ulaw64k, 30);
        std::unique_ptr<MSCaps> answer(H323Client::BuildFastStartResponse(&offered, &audio, nullptr, nullptr));
        // With no direction proposed the answer is an empty set, not a null pointer and not a
        // group without channels.
        if (!c.forward && !c.reverse) {
            EXPECT_EQ(answer->GroupCount(), 0);
            EXPECT_EQ(answer->Count(), 0);
            continue;
        }
        ASSERT_EQ(answer->GroupCount(), 1);
        MSCapsGroup* answered = answer->GetGroup(0);
        ASSERT_EQ(answered->forward != nullptr, c.forward);
        ASSERT_EQ(answered->reverse != nullptr, c.reverse);
        if (c.forward) {
            EXPECT_EQ(answered->forward->channel, 1001);
            EXPECT_EQ(answered->forward->rtp, audio.rtp);
        }
        if (c.reverse) {
            // The number is the answerer's own 1, not the 1002 of the offer, whereas forward above
            // repeats the offered 1001.
            EXPECT_EQ(answered->reverse->channel, 1);
            EXPECT_EQ(answered->reverse->rtcp, audio.rtcp);
        }
        EXPECT_EQ(answered->Count(), 1);
    }
}

TEST(H323ClientCapsTest, TheAudioCapabilityChosenPrefersALawAndFramesNearThirty) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> caps;  // codec, frames
        int chosen;                             // index, -1 none
    };
    // Codec outranks frames: A-law with 10 replaces mu-law with 30. Within a codec the choice
    // moves towards 30 from either side, so 10 gives way to 30 and 60 to 40, but 30 does not give
    // way to 20.
    const Case cases[] = {
        {"none of G.711", {{MSCap::kG729, 2}}, -1},
        {"the first G.711", {{MSCap::kG729, 2}, {MSCap::kG711Ulaw64k, 20}}, 1},
        {"A-law replaces mu-law", {{MSCap::kG711Ulaw64k, 30}, {MSCap::kG711Alaw64k, 10}}, 1},
        {"mu-law does not replace A-law", {{MSCap::kG711Alaw64k, 10}, {MSCap::kG711Ulaw64k, 30}}, 0},
        {"more frames up to 30", {{MSCap::kG711Alaw64k, 10}, {MSCap::kG711Alaw64k, 30}}, 1},
        {"fewer frames above 30", {{MSCap::kG711Alaw64k, 60}, {MSCap::kG711Alaw64k, 40}}, 1},
        {"not fewer below 30", {{MSCap::kG711Alaw64k, 30}, {MSCap::kG711Alaw64k, 20}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MSCaps caps;
        MSCapsGroup* group = caps.AddGroup();
        for (const auto& cap : c.caps)
            caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, cap.first, cap.second), group);
        MSCap* chosen = H323Client::SelectAudioCap(group);
        // Compared by address, so an equal capability at another index would not pass; -1 stands
        // for a null result.
        EXPECT_EQ(chosen, c.chosen < 0 ? nullptr : group->GetCap(c.chosen));
    }
}

TEST(H323ClientCapsTest, TheV150CapabilityEncodes) {
    unsigned char buffer[64];
    int n = H323Client::BuildV150MoIPCapability(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    V150MoIPCapability read;
    ASSERT_EQ(read.Decode(buffer, n), 0);
    EXPECT_EQ(read.modemRelayType, 1);
    EXPECT_EQ(read.gatewayType, 0);
    EXPECT_EQ(read.callDiscriminationMode, 0);
    EXPECT_EQ(read.modulationSupport, 7u);
    EXPECT_EQ(read.delayedJMEnabled, 0);
}

}  // namespace
