// Fast start of a call on its own: the proposal and answer it builds from a
// capability set, and what it reads from a received proposal or answer into
// its remote capabilities and logical-channel entities. Entries are built
// with the call's own builders and decoded as the far end would.

#include "h323/FastStart.h"
#include "h323/H245Session.h"
#include "h323/H323Call.h"
#include "h323/H323Init.h"
#include "h323/H323Message.h"
#include "h323/InLCSE.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/OutLCSE.h"
#include "h323/tables/H245_module.h"
#include "kernel/OSBuf.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using OLC = H245::OpenLogicalChannel;
using Forward = H245::OpenLogicalChannel_forwardLogicalChannelParameters;
using ForwardMultiplex = H245::OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters;
using Reverse = H245::OpenLogicalChannel_reverseLogicalChannelParameters;
using ReverseMultiplex = H245::OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters;
using H2250Channel = H245::H2250LogicalChannelParameters;
using Entries = std::vector<H323Call::FastStartEntry>;

// A call without signalling connection, only for its fast-start steps.
class BareCall : public H323Call {
public:
    BareCall() : H323Call(nullptr, 1, nullptr, nullptr) {}
};

// The kind covers both directions, so one capability can serve for a forward as well as a reverse
// entry.
MSCap Audio(int codec, int frames = 20) {
    MSCap cap;
    cap.StdAudio(codec, frames);
    cap.kind = MSCap::kReceiveAndTransmitAudio;
    return cap;
}

SockAddr At(const char* address, unsigned short port) {
    SockAddr a;
    a.Set(address, port);
    return a;
}

std::string Text(const SockAddr& address) {
    char text[20];
    SockAddr copy(address);
    return std::string(copy.AddressStr(text)) + ":" + std::to_string(copy.Port());
}

// The entries as the fastStart list of a message.
std::unique_ptr<H323Message, void (*)(H323Message*)> Carrying(const Entries& entries) {
    // The deleter calls Free, because a message from Alloc is given back that way and not with
    // delete.
    std::unique_ptr<H323Message, void (*)(H323Message*)> m(H323Message::Alloc(Q931Message::Alerting),
                                                           [](H323Message* p) { p->Free(); });
    Asn& uuie = m->BuildAlerting(true, 1, nullptr);
    // The field is added before the loop, so that the list is there even when there are no
    // entries; the test of the empty answer depends on it.
    uuie.Add(H225::Alerting_UUIE::fastStart);
    for (const auto& e : entries)
        m->AddFastStart(e.data(), static_cast<int>(e.size()));
    return m;
}

// One entry decoded as the far end reads it.
std::unique_ptr<FastStart> Decode(const H323Call::FastStartEntry& entry) {
    // Gives null when NetToSys reports no bytes read, so callers assert on the result before they
    // use it. The element stays usable after the buffer it was read from is freed.
    auto decoded = std::make_unique<FastStart>();
    OSBuf* buf = OSBuf::Alloc(entry.data(), static_cast<int>(entry.size()));
    int n = decoded->NetToSys(buf);
    buf->Free();
    return n > 0 ? std::move(decoded) : nullptr;
}

class FastStartTest : public testing::Test {
protected:
    // Runs once, before the first test of the suite creates a call.
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }
    void SetUp() override {
        // The call is created, used and destroyed on this one thread. An ASSERT inside the work
        // leaves only the lambda, so TearDown still destroys the call.
        thread.Run([&] { call = new BareCall(); });
    }
    void TearDown() override {
        thread.Run([&] { call->Destroy(); });
    }

    // On the call's thread.
    void Run(const std::function<void()>& work) { thread.Run(work); }

    TriggerThread thread;
    BareCall* call = nullptr;
};

TEST_F(FastStartTest, AProposalGivesTheAudioGroupItsCapabilitiesAndBothChannels) {
    Run([&] {
        MSCap alaw = Audio(MSCap::kG711Alaw64k), ulaw = Audio(MSCap::kG711Ulaw64k);
        SockAddr rtcp1 = At("10.0.0.1", 5001), rtcp2 = At("10.0.0.9", 7001);
        SockAddr rtp = At("10.0.0.1", 5002), rtcp = At("10.0.0.1", 5003);
        // The two forward entries share channel 1 and differ in codec, so they are alternatives
        // for one channel; the reverse entry is channel 2. The builders take the control address
        // before the media address.
        Entries proposal = {H323Call::BuildFLC(1, 1, 0, &alaw, &rtcp1, nullptr),
                            H323Call::BuildFLC(1, 1, 0, &ulaw, &rtcp2, nullptr),
                            H323Call::BuildRLC(2, 1, 0, &ulaw, &rtcp, &rtp)};
        for (const auto& e : proposal)
            ASSERT_FALSE(e.empty());
        auto setup = Carrying(proposal);
        call->ProcessFastStart(setup->GetFastStart());
        MSCaps* caps = call->GetCaps();
        ASSERT_NE(caps, nullptr);
        // There are three groups whatever the proposal holds. Audio goes into group 0, and the
        // other two stay empty here.
        ASSERT_EQ(caps->GroupCount(), 3);
        MSCapsGroup* audio = caps->GetGroup(0);
        // Three entries give two capabilities: A-law and µ-law come from the forward entries in
        // the order proposed, and the reverse entry, µ-law again, adds none.
        ASSERT_EQ(audio->Count(), 2);
        EXPECT_EQ(audio->GetCap(0)->codec, MSCap::kG711Alaw64k);
        EXPECT_EQ(audio->GetCap(1)->codec, MSCap::kG711Ulaw64k);
        ASSERT_NE(audio->forward, nullptr);
        EXPECT_EQ(audio->forward->channel, 1);
        EXPECT_EQ(Text(audio->forward->rtcp), "10.0.0.1:5001") << "the first entry's address";
        ASSERT_NE(audio->reverse, nullptr);
        EXPECT_EQ(audio->reverse->channel, 2);
        EXPECT_EQ(Text(audio->reverse->rtp), "10.0.0.1:5002");
        EXPECT_EQ(caps->GetGroup(1)->Count() + caps->GetGroup(2)->Count(), 0);
        EXPECT_TRUE(call->fastStartReceived);

        // A second proposal for the call changes nothing.
        MSCap g722 = Audio(MSCap::kG722_64k);
        // Codec and channel both differ from the first proposal, so processing it would show. The
        // same MSCaps pointer and the count of 2 prove that the first result was neither replaced
        // nor extended.
        auto again = Carrying({H323Call::BuildFLC(3, 1, 0, &g722, &rtcp1, nullptr)});
        call->ProcessFastStart(again->GetFastStart());
        EXPECT_EQ(call->GetCaps(), caps);
        EXPECT_EQ(caps->Count(), 2);
    });
}

TEST_F(FastStartTest, AProposalWithoutAudioOrThatDoesNotDecodeLeavesFastStartUnreceived) {
    Run([&] {
        const unsigned char garbage[] = {0xff, 0xff, 0xff};
        auto setup = Carrying({H323Call::FastStartEntry(garbage, garbage + sizeof garbage)});
        call->ProcessFastStart(setup->GetFastStart());
        // The set is created although no entry could be read, so a caller learns from the count,
        // not from a null pointer, that nothing was proposed.
        ASSERT_NE(call->GetCaps(), nullptr);
        EXPECT_EQ(call->GetCaps()->Count(), 0);
        EXPECT_FALSE(call->fastStartReceived);
    });
}

// Reads one entry through two functions of the same name. H323Call's version takes over payload
// type 101 and RFC number 2833, while InLCSE's version leaves both at 0.
TEST_F(FastStartTest, TheTelephoneEventPayloadTypeIsLearnedFromAnEntryButNotByAnOpenLogicalChannel) {
    Run([&] {
        MSCap events = Audio(MSCap::kG711Ulaw64k);
        events.SetPayloadType(101, 2833);
        SockAddr rtcp = At("10.0.0.1", 5001);
        auto entry = Decode(H323Call::BuildFLC(1, 1, 0, &events, &rtcp, nullptr));
        ASSERT_NE(entry, nullptr);
        // Goes down to the two parts both readers need: the data type, which gives the codec, and
        // the H.225.0 parameters, which give addresses and payload type.
        Asn& forward = entry->Get(OLC::forwardLogicalChannelParameters);
        Asn& h2250 = forward.Get(Forward::multiplexParameters).Get(ForwardMultiplex::h2250LogicalChannelParameters);
        MSCap cap;
        MSA msa;
        ASSERT_TRUE(H323Call::ProcessCapability(forward.Get(Forward::dataType), h2250, &cap, &msa));
        EXPECT_EQ(cap.payloadType, 101);
        EXPECT_EQ(cap.payloadValue, 2833);
        EXPECT_EQ(Text(msa.rtcp), "10.0.0.1:5001");
        // The logical-channel entity reads the same entry without it.
        InLCSE lcse(call->h245Session, 1);
        MSCap plain;
        MSA plainMsa;
        // The arguments are the very values the call's version was given, so a different result
        // can only come from the reader.
        ASSERT_TRUE(lcse.ProcessCapability(forward.Get(Forward::dataType), h2250, &plain, &plainMsa));
        EXPECT_EQ(plain.payloadType, 0);
        EXPECT_EQ(plain.payloadValue, 0);
    });
}

TEST_F(FastStartTest, EachAnswerReplacesTheChannelsOfTheOneBefore) {
    Run([&] {
        MSCap ulaw = Audio(MSCap::kG711Ulaw64k);
        SockAddr rtp = At("10.0.0.2", 6000), rtcp = At("10.0.0.2", 6001);
        // Alerting answers our forward channel 1 and opens the far end's 2.
        auto alerting = Carrying({H323Call::BuildFLC(1, 1, 0, &ulaw, &rtcp, &rtp),
                                  H323Call::BuildRLC(2, 1, 0, &ulaw, &rtcp, nullptr)});
        // A forward entry in an answer is about a channel we send on, so it becomes an outgoing
        // entity that holds the far end's RTP address. A reverse entry is a channel we receive on
        // and becomes an incoming entity. Both are established at once, without an exchange of
        // H.245 messages.
        call->ProcessFastStartResponse(alerting->GetFastStart());
        H245Session* s = call->h245Session;
        ASSERT_NE(s->FindOutgoingLCSE(1), nullptr);
        EXPECT_EQ(s->FindOutgoingLCSE(1)->state, OutLCSE::Established);
        EXPECT_EQ(Text(s->FindOutgoingLCSE(1)->remote.rtp), "10.0.0.2:6000");
        ASSERT_NE(s->FindIncomingLCSE(2), nullptr);
        EXPECT_EQ(s->FindIncomingLCSE(2)->state, InLCSE::Established);
        MSCapsGroup* audio = call->GetCaps()->GetGroup(0);
        // Both entries carry µ-law, yet the group holds it once, from the entry for channel 1.
        EXPECT_EQ(audio->Count(), 1) << "only the forward answer's capability counts";
        ASSERT_NE(audio->forward, nullptr);
        EXPECT_EQ(Text(audio->forward->rtp), "10.0.0.2:6000");
        EXPECT_TRUE(call->fastStartReceived);

        // Connect's answer takes their place.
        auto connect = Carrying({H323Call::BuildFLC(3, 1, 0, &ulaw, &rtcp, &rtp)});
        call->ProcessFastStartResponse(connect->GetFastStart());
        EXPECT_EQ(s->FindOutgoingLCSE(1), nullptr);
        EXPECT_EQ(s->FindIncomingLCSE(2), nullptr);
        ASSERT_NE(s->FindOutgoingLCSE(3), nullptr);
        // Channel 3 is the only entity left. Channel 2 went too, although the second answer has no
        // reverse entry to put in its place: the old channels are dropped as a whole, not number
        // by number.
        EXPECT_EQ(s->outgoing.count + s->incoming.count, 1u);
    });
}

TEST_F(FastStartTest, AnEmptyAnswerStillCountsAsReceived) {
    Run([&] {
        auto empty = Carrying({});
        // The list must be present and empty. A missing list would be another case, and this check
        // keeps the test from slipping into it.
        ASSERT_FALSE(empty->GetFastStart().IsNull());
        call->ProcessFastStartResponse(empty->GetFastStart());
        // In contrast to a proposal of which nothing can be read, an answer sets the flag even
        // without entries.
        EXPECT_TRUE(call->fastStartReceived);
        ASSERT_NE(call->GetCaps(), nullptr);
        EXPECT_EQ(call->GetCaps()->Count(), 0);
    });
}

TEST_F(FastStartTest, AnAnswerIsBuiltWithItsChannelsEstablishedAndNatAddresses) {
    Run([&] {
        MSCaps answer;
        MSCapsGroup* group = answer.AddGroup();
        answer.Add(new MSCap(Audio(MSCap::kG711Ulaw64k)), group);
        // The two channels are seen from the far end, whose proposal this answers: it sends on
        // forward channel 1 and receives on reverse channel 2.
        group->forward = new MSA();
        group->forward->channel = 1;
        group->forward->rtp = At("192.168.1.5", 0);  // no port yet: left out
        group->forward->rtcp = At("192.168.1.5", 4001);
        group->reverse = new MSA();
        group->reverse->channel = 2;
        group->reverse->rtp = At("192.168.1.5", 4000);
        group->reverse->rtcp = At("192.168.1.5", 4001);
        call->SetNat(DbSystem::NATPublicAddress, 0xC6336401, 1720);  // 198.51.100.1

        // The second argument tells an answer (true) from a proposal (false). One group with both
        // channels gives two entries, forward first and reverse second.
        Entries entries = call->BuildFastStart(&answer, true);
        ASSERT_EQ(entries.size(), 2u);
        auto forward = Decode(entries[0]);
        ASSERT_NE(forward, nullptr);
        EXPECT_EQ(forward->Get(OLC::forwardLogicalChannelNumber).Number(), 1);
        Asn& fh2250 = forward->Get(OLC::forwardLogicalChannelParameters)
                          .Get(Forward::multiplexParameters)
                          .Get(ForwardMultiplex::h2250LogicalChannelParameters);
        // A port of 0 leaves out the media address alone; the control address of the same entry is
        // still sent.
        EXPECT_FALSE(fh2250.Contains(H2250Channel::mediaChannel));
        EXPECT_EQ(Text(InLCSE::GetTransportAddress(fh2250.Get(H2250Channel::mediaControlChannel))),
                  "198.51.100.1:4001");
        auto reverse = Decode(entries[1]);
        ASSERT_NE(reverse, nullptr);
        ASSERT_TRUE(reverse->Contains(OLC::reverseLogicalChannelParameters));
        Asn& rh2250 = reverse->Get(OLC::reverseLogicalChannelParameters)
                          .Get(Reverse::multiplexParameters)
                          .Get(ReverseMultiplex::h2250LogicalChannelParameters);
        EXPECT_EQ(Text(InLCSE::GetTransportAddress(rh2250.Get(H2250Channel::mediaChannel))), "198.51.100.1:4000");

        // The answer's channels stand as established entities.
        H245Session* s = call->h245Session;
        // Directions turn round here: forward channel 1, on which the far end sends, is incoming
        // for us, and reverse channel 2 is outgoing. The incoming entity notes the number of its
        // counterpart, 2, in remote.channel.
        ASSERT_NE(s->FindIncomingLCSE(1), nullptr);
        EXPECT_EQ(s->FindIncomingLCSE(1)->state, InLCSE::Established);
        EXPECT_EQ(s->FindIncomingLCSE(1)->remote.channel, 2);
        ASSERT_NE(s->FindOutgoingLCSE(2), nullptr);
        EXPECT_EQ(s->FindOutgoingLCSE(2)->state, OutLCSE::Established);
        // Nothing to offer: no entries. A proposal makes no entity and
        // drops those there were.
        EXPECT_TRUE(call->BuildFastStart(nullptr, false).empty());
        MSCaps none;
        EXPECT_TRUE(call->BuildFastStart(&none, false).empty());
        // The same set gives the same two entries as before; only the entities differ, which the
        // answer had established and the proposal leaves none of.
        EXPECT_EQ(call->BuildFastStart(&answer, false).size(), 2u);
        EXPECT_EQ(s->incoming.count + s->outgoing.count, 0u);
    });
}

}  // namespace
