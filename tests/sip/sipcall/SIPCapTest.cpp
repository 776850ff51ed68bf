// The SIP call's audio payload records and their translation between SDP
// audio lines and the H.245 capability model.

#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/sipdata/SIPParameter.h"
#include "sip/sipdata/SIPV150Cap.h"
#include "sip/sipdata/SIPVideoCap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<SIPMsgBody> SDP(const std::string& media) {
    std::string text = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n" + media;
    auto body = std::make_unique<SIPMsgBody>(SIPData(text), SIPMsgBody::BODY_SDP);
    EXPECT_TRUE(body->Parse());
    return body;
}

// "payload/capability/ptime" of each entry.
std::vector<std::string> Entries(OSIndirectList& list) {
    std::vector<std::string> out;
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* cap = static_cast<SIPCap*>(o);
        out.push_back(std::to_string(cap->payloadType) + "/" + std::to_string(cap->capabilityType) + "/" +
                      std::to_string(cap->ptime));
    }
    return out;
}

// "codec:frames" of each capability of group n.
std::vector<std::string> Group(const MSCaps& caps, int n) {
    std::vector<std::string> out;
    MSCapsGroup* group = caps.GetGroup(n);
    for (int i = 0; group != nullptr && i < group->Count(); i++)
        out.push_back(std::to_string(group->GetCap(i)->codec) + ":" + std::to_string(group->GetCap(i)->frames));
    return out;
}

}  // namespace

TEST(SIPCapTest, AudioCapabilitiesBecomeRecordsAndFrameCountsBack) {
    struct Row {
        int codec, frames;
        int payload, capability, ptime;
    };
    const Row rows[] = {
        {MSCap::kG711Ulaw64k, 20, 0, MSCap::kG711Ulaw64k, 20},
        {MSCap::kG711Alaw64k, 30, 8, MSCap::kG711Alaw64k, 30},
        {MSCap::kG722_64k, 2, 9, MSCap::kG722_64k, 20},
        {MSCap::kG729AnnexA, 2, 18, MSCap::kG729AnnexA, 20},
        {MSCap::kG711Alaw56k, 20, 8, MSCap::kG711Alaw56k, 30},
        {MSCap::kG728, 4, 8, MSCap::kG728, 30},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.codec);
        MSCap cap(MSCap::kReceiveAndTransmitAudio, row.codec, row.frames);
        SIPCap sip(&cap);
        EXPECT_EQ(sip.payloadType, row.payload);
        EXPECT_EQ(sip.GetCapabilityType(), row.capability);
        EXPECT_EQ(sip.ptime, row.ptime);
    }
    // Ten-millisecond frames are truncated; a packet time shorter than one
    // frame (or 0) still counts as one frame.
    EXPECT_EQ(SIPCap(18, MSCap::kG729AnnexA, 25).GetMaxFramesPerPkt(), 2);
    EXPECT_EQ(SIPCap(9, MSCap::kG722_64k, 5).GetMaxFramesPerPkt(), 1);
    EXPECT_EQ(SIPCap(0, MSCap::kG711Ulaw64k, 0).GetMaxFramesPerPkt(), 1);
    EXPECT_EQ(SIPCap(0, MSCap::kG711Ulaw64k, 40).GetMaxFramesPerPkt(), 40);
    std::unique_ptr<MSCap> back(SIPCap(9, MSCap::kG722_64k, 5).ToMSCap());
    EXPECT_EQ(back->kind, MSCap::kReceiveAndTransmitAudio);
    EXPECT_EQ(back->codec, MSCap::kG722_64k);
    EXPECT_EQ(back->frames, 1);
}

TEST(SIPCapTest, AudioLinesGiveTheUsablePayloadsInOrder) {
    struct Row {
        const char* name;
        const char* media;  // null: no body at all
        std::vector<std::string> entries;
        int first;
    };
    const Row rows[] = {
        {"G.729 and µ-law of three, 40 ms", "m=audio 4000 RTP/AVP 18 0 101\r\na=ptime:40\r\n", {"18/11/40", "0/3/40"}, 18},
        {"no ptime: 20 ms", "m=audio 4000 RTP/AVP 8 9\r\n", {"8/1/20", "9/5/20"}, 8},
        {"first ptime counts", "m=audio 4000 RTP/AVP 0\r\na=ptime:30\r\na=ptime:60\r\n", {"0/3/30"}, 0},
        {"ptime kept to 16 bits", "m=audio 4000 RTP/AVP 0\r\na=ptime:65556\r\n", {"0/3/20"}, 0},
        {"no body: an A-law offer", nullptr, {"8/1/20"}, 8},
        {"only an unused payload", "m=audio 4000 RTP/AVP 3\r\n", {}, SIPCall::kNoPayload},
        {"no audio line", "m=video 5000 RTP/AVP 31\r\n", {}, SIPCall::kNoPayload},
        {"audio of another transport", "m=audio 5000 udpsprt 100\r\n", {}, SIPCall::kNoPayload},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SIPCall call;
        call.remoteCaps.Append(new SIPCap(0, 3, 20));  // a previous offer is replaced
        std::unique_ptr<SIPMsgBody> body = row.media != nullptr ? SDP(row.media) : nullptr;
        SIPCall::SetTheCaps(&call.remoteCaps, &call.remotePayloadType, body.get(), "audio");
        EXPECT_EQ(Entries(call.remoteCaps), row.entries);
        EXPECT_EQ(call.remotePayloadType, row.first);
    }
}

TEST(SIPCapTest, TheLocalOrderChoosesTheSharedPayload) {
    SIPCall call;
    std::unique_ptr<SIPMsgBody> body = SDP("m=audio 4000 RTP/AVP 18 0 8\r\n");
    SIPCall::SetTheCaps(&call.remoteCaps, &call.remotePayloadType, body.get(), "audio");
    EXPECT_EQ(call.MatchCapability(), nullptr);  // nothing local yet
    call.localCaps.Append(new SIPCap(9, 5, 20));
    call.localCaps.Append(new SIPCap(8, 1, 20));
    call.localCaps.Append(new SIPCap(0, 3, 20));
    SIPCap* match = call.MatchCapability();
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->payloadType, 8);
    EXPECT_EQ(match, call.remoteCaps[2]);  // the far end's entry, with its packet time
    SIPCall::FlushTheCaps(&call.localCaps);
    EXPECT_EQ(call.localCaps.count, 0);
    EXPECT_EQ(call.MatchCapability(), nullptr);
}

TEST(SIPCapTest, ReceivedPayloadsBecomeCapabilitiesAndLocalOnesComeBack) {
    SIPCall call;
    std::unique_ptr<SIPMsgBody> body = SDP("m=audio 4000 RTP/AVP 18 0 101\r\na=ptime:40\r\n");
    SIPCall::SetTheCaps(&call.remoteCaps, &call.remotePayloadType, body.get(), "audio");

    MSCaps offer;  // an INVITE's offer: every received payload
    MSCapsGroup* group = offer.AddGroup();
    call.AddRemoteAudioCaps(&offer, group, static_cast<SIPCap*>(call.remoteCaps[0]), true);
    EXPECT_EQ(Group(offer, 0), (std::vector<std::string>{"11:4", "3:40"}));
    EXPECT_EQ(offer.GetCap(0)->kind, MSCap::kReceiveAndTransmitAudio);

    MSCaps answer;  // an answer: the selected one only
    call.AddRemoteAudioCaps(&answer, answer.AddGroup(), static_cast<SIPCap*>(call.remoteCaps[1]), false);
    EXPECT_EQ(Group(answer, 0), (std::vector<std::string>{"3:40"}));

    MSCaps exchange;  // A-law added, µ-law already there
    call.AddAudioExchangeCaps(&exchange, static_cast<SIPCap*>(call.remoteCaps[1]));
    EXPECT_EQ(Group(exchange, 0), (std::vector<std::string>{"11:4", "3:40", "1:40"}));
    MSCaps none;
    SIPCall empty;
    empty.AddAudioExchangeCaps(&none, nullptr);
    EXPECT_EQ(Group(none, 0), (std::vector<std::string>{"1:30", "3:30"}));
    MSCaps clamped;  // a packet time of 0 counts as one frame
    const SIPCap zero(0, MSCap::kG711Ulaw64k, 0);
    empty.AddAudioExchangeCaps(&clamped, &zero);
    EXPECT_EQ(Group(clamped, 0), (std::vector<std::string>{"1:1", "3:1"}));

    // And back: the capabilities of a group become the local list, video
    // and data skipped.
    MSCaps local;
    MSCapsGroup* ours = local.AddGroup();
    local.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG722_64k, 2), ours);
    local.Add(new MSCap(MSCap::kReceiveAndTransmitVideo, MSCap::kH261, 4480), ours);
    local.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 20), ours);
    call.SetLocalCaps(ours);
    EXPECT_EQ(Entries(call.localCaps), (std::vector<std::string>{"9/5/20", "0/3/20"}));
    SIPCap* match = call.MatchCapability();
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->payloadType, 0);
}

TEST(SIPCapTest, TheMediaFormCarriesTheFarEndsAddressesOnTheSideOfItsHandler) {
    SIPCall call;
    std::unique_ptr<SIPMsgBody> body = SDP("m=audio 4000 RTP/AVP 18 0 101\r\na=ptime:40\r\n");
    SIPCall::SetTheCaps(&call.remoteCaps, &call.remotePayloadType, body.get(), "audio");
    call.remoteMediaAddr = 0x0A000105;  // 10.0.1.5
    call.remoteMediaPort = 4000;
    const auto* selected = static_cast<SIPCap*>(call.remoteCaps[1]);  // µ-law, 40 ms
    struct Row {
        const char* name;
        bool invite;
        std::vector<std::string> caps;
        int forwardChannel, reverseChannel;
        bool farEndForward;  // the far end's RTP address is the forward one
    };
    const Row rows[] = {
        {"the far end's INVITE", true, {"11:4", "3:40"}, 1, 65535, false},
        {"a 183 or 2xx to ours", false, {"3:40"}, 1, 1, true},
    };
    const SockAddr farEnd(0x0A000105, 4000);
    const SockAddr none;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<MSCaps> caps = call.BuildMediaCaps(row.invite, selected);
        EXPECT_EQ(Group(*caps, 0), row.caps);
        EXPECT_EQ(caps->GetGroup(1), nullptr);
        MSCapsGroup* group = caps->GetGroup(0);
        ASSERT_NE(group->forward, nullptr);
        ASSERT_NE(group->reverse, nullptr);
        EXPECT_EQ(group->forward->channel, row.forwardChannel);
        EXPECT_EQ(group->reverse->channel, row.reverseChannel);
        EXPECT_TRUE(group->forward->rtp == (row.farEndForward ? farEnd : none));
        EXPECT_TRUE(group->reverse->rtp == (row.farEndForward ? none : farEnd));
        for (const MSA* msa : {group->forward, group->reverse}) {
            EXPECT_TRUE(msa->rtcp == SockAddr(0x0A000105, 4001));
            EXPECT_EQ(msa->cap.codec, MSCap::kG711Ulaw64k);
            EXPECT_EQ(msa->cap.frames, 40);
        }
    }
    // The call hands the set out as its own and its addresses with it.
    call.remoteCapsSet = call.BuildMediaCaps(true, selected);
    EXPECT_EQ(call.GetReverseMsa()->rtp.Port(), 4000);
    EXPECT_EQ(call.GetForwardMsa()->rtp.Port(), 0);
}

TEST(SIPCapTest, VideoParametersAreFoundByTheirExactName) {
    SIPVideoCap cap(34, SIPVideoCap::H263, 90000);
    cap.parameters.Append(new SIPParameter("qcif", "2"));
    cap.parameters.Append(new SIPParameter("CIF", "1"));
    cap.parameters.Append(new SIPParameter("CIF", "4"));
    EXPECT_EQ(cap.GetParameter("QCIF"), nullptr);
    EXPECT_EQ(cap.GetParameterValue("QCIF"), "");
    EXPECT_EQ(cap.GetParameterValue("qcif"), "2");
    EXPECT_EQ(cap.GetParameterValue("CIF"), "1");  // the first of the name
    EXPECT_EQ(SIPVideoDesc().port, 0);
}

TEST(SIPCapTest, AModemRelayRecordStartsAtVersionOneOneAndDuplicatesWhole) {
    SIPV150Cap v150;
    EXPECT_EQ(v150.version, "1.1");
    EXPECT_EQ(v150.modulationText, "");
    v150.sprtPort = 61459;
    v150.modulations[1] = v150.modulations[17] = 1;
    v150.modulationText = "1,17";
    v150.telephoneEvents = "0-15";
    v150.version = "1.0";
    std::unique_ptr<SIPV150Cap> copy = v150.Duplicate();
    v150.modulationText = "changed";
    EXPECT_EQ(copy->sprtPort, 61459);
    EXPECT_EQ(copy->modulationText, "1,17");
    EXPECT_EQ(copy->telephoneEvents, "0-15");
    EXPECT_EQ(copy->version, "1.0");
    for (int n = 0; n < SIPV150Cap::kModulations; n++)
        EXPECT_EQ(copy->modulations[n], n == 1 || n == 17 ? 1u : 0u) << n;
}
