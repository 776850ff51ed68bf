// The SIP call's payload records and their translation between SDP media
// lines (audio, video and V.150.1 modem relay) and the H.245 capability
// model.

#include "h323/Asn.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/PERStream.h"
#include "h323/tables/H245_module.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/sipdata/SIPParameter.h"
#include "sip/sipdata/SIPV150Cap.h"
#include "sip/sipdata/SIPVideoCap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Puts the given media lines behind a fixed session part, so a test spells out just what it
// varies. A body that does not parse is recorded as a failure but still returned, and the calling
// test goes on with it.
std::unique_ptr<SIPMsgBody> SDP(const std::string& media) {
    std::string text = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n" + media;
    auto body = std::make_unique<SIPMsgBody>(SIPData(text), SIPMsgBody::BODY_SDP);
    EXPECT_TRUE(body->Parse());
    return body;
}

// "payload/capability/ptime" of each entry.
std::vector<std::string> Entries(OSIndirectList& list) {
    // The iterator signals its end with null, so an empty list gives an empty vector and comparing
    // with {} is a real check. The cast below is unchecked: the list must hold SIPCap entries, and
    // video lists have their own helper further down.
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
    // A group that does not exist and a group without capabilities both come out as an empty
    // vector. A test that must tell them apart looks at GetGroup or GroupCount itself.
    MSCapsGroup* group = caps.GetGroup(n);
    for (int i = 0; group != nullptr && i < group->Count(); i++)
        out.push_back(std::to_string(group->GetCap(i)->codec) + ":" + std::to_string(group->GetCap(i)->frames));
    return out;
}

}  // namespace

// Takes each capability through the SIPCap constructor and checks the payload number, the kept
// capability type and the packet time, then goes the other way from packet times to frame counts.
TEST(SIPCapTest, AudioCapabilitiesBecomeRecordsAndFrameCountsBack) {
    struct Row {
        int codec, frames;
        int payload, capability, ptime;
    };
    // G.711 counts frames of one millisecond, G.722 and G.729 frames of ten, so 20 frames of µ-law
    // and 2 frames of G.729 both give 20 ms. The last two rows show the fallback: the record keeps
    // the capability type it was given but takes payload 8 and 30 ms, whether the capability said
    // 20 frames or 4.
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
    // 5 ms divided by 10 is 0 whole frames, which is raised to 1. A count of 0 would describe a
    // packet without audio.
    EXPECT_EQ(SIPCap(9, MSCap::kG722_64k, 5).GetMaxFramesPerPkt(), 1);
    EXPECT_EQ(SIPCap(0, MSCap::kG711Ulaw64k, 0).GetMaxFramesPerPkt(), 1);
    EXPECT_EQ(SIPCap(0, MSCap::kG711Ulaw64k, 40).GetMaxFramesPerPkt(), 40);
    // ToMSCap hands over a new object that the caller has to free. The trip is not lossless: 5 ms
    // went in, but the single frame that comes out stands for 10 ms of G.722.
    std::unique_ptr<MSCap> back(SIPCap(9, MSCap::kG722_64k, 5).ToMSCap());
    EXPECT_EQ(back->kind, MSCap::kReceiveAndTransmitAudio);
    EXPECT_EQ(back->codec, MSCap::kG722_64k);
    EXPECT_EQ(back->frames, 1);
}

// SetTheCaps fills the list and the first payload number together, so both are checked after each
// call. The number is that of the first entry kept, or kNoPayload when the list ends up empty.
TEST(SIPCapTest, AudioLinesGiveTheUsablePayloadsInOrder) {
    struct Row {
        const char* name;
        const char* media;  // null: no body at all
        std::vector<std::string> entries;
        int first;
    };
    // One packet time applies to every payload of the line, which is why 18 and 0 both carry 40.
    // Payload 101 has no rtpmap and 3 is not among the payloads used, so both drop out without
    // disturbing the order of the rest. In the 16-bit row, 65556 - 65536 leaves 20.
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
        // A null body and a body without a usable audio line are different inputs. The first
        // yields the A-law entry 8/1/20, the second an empty list, so the null must reach
        // SetTheCaps as it is and not be replaced by an empty body.
        std::unique_ptr<SIPMsgBody> body = row.media != nullptr ? SDP(row.media) : nullptr;
        SIPCall::SetTheCaps(&call.remoteCaps, &call.remotePayloadType, body.get(), "audio");
        EXPECT_EQ(Entries(call.remoteCaps), row.entries);
        EXPECT_EQ(call.remotePayloadType, row.first);
    }
}

// MatchCapability looks for a payload number found in both lists. The local list decides the
// preference, while the entry returned is the far end's.
TEST(SIPCapTest, TheLocalOrderChoosesTheSharedPayload) {
    SIPCall call;
    std::unique_ptr<SIPMsgBody> body = SDP("m=audio 4000 RTP/AVP 18 0 8\r\n");
    SIPCall::SetTheCaps(&call.remoteCaps, &call.remotePayloadType, body.get(), "audio");
    EXPECT_EQ(call.MatchCapability(), nullptr);  // nothing local yet
    // The local order is 9, 8, 0 and the far end offered 18, 0, 8. Payload 9 was not offered, 8
    // was, so 8 wins although the far end placed 0 ahead of it.
    call.localCaps.Append(new SIPCap(9, 5, 20));
    call.localCaps.Append(new SIPCap(8, 1, 20));
    call.localCaps.Append(new SIPCap(0, 3, 20));
    SIPCap* match = call.MatchCapability();
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->payloadType, 8);
    // The result points into remoteCaps and is no copy, so the caller must not delete it.
    EXPECT_EQ(match, call.remoteCaps[2]);  // the far end's entry, with its packet time
    // With either list empty there is nothing to share. The null result was seen above before the
    // local list was filled and shows again here after it is emptied.
    SIPCall::FlushTheCaps(&call.localCaps);
    EXPECT_EQ(call.localCaps.count, 0);
    EXPECT_EQ(call.MatchCapability(), nullptr);
}

// Follows the audio payloads from the received SDP into capability sets for an offer, an answer
// and a capability exchange, and then a group of capabilities into the local list.
TEST(SIPCapTest, ReceivedPayloadsBecomeCapabilitiesAndLocalOnesComeBack) {
    SIPCall call;
    // Leaves two entries in remoteCaps, G.729 at index 0 and µ-law at index 1, both with 40 ms.
    // The indexes used below depend on this order.
    std::unique_ptr<SIPMsgBody> body = SDP("m=audio 4000 RTP/AVP 18 0 101\r\na=ptime:40\r\n");
    SIPCall::SetTheCaps(&call.remoteCaps, &call.remotePayloadType, body.get(), "audio");

    MSCaps offer;  // an INVITE's offer: every received payload
    MSCapsGroup* group = offer.AddGroup();
    // The last argument decides how much is added: true takes the whole received list, false just
    // the selected entry. 40 ms become 4 frames of G.729 but 40 frames of µ-law.
    call.AddRemoteAudioCaps(&offer, group, static_cast<SIPCap*>(call.remoteCaps[0]), true);
    EXPECT_EQ(Group(offer, 0), (std::vector<std::string>{"11:4", "3:40"}));
    EXPECT_EQ(offer.GetCap(0)->kind, MSCap::kReceiveAndTransmitAudio);

    MSCaps answer;  // an answer: the selected one only
    call.AddRemoteAudioCaps(&answer, answer.AddGroup(), static_cast<SIPCap*>(call.remoteCaps[1]), false);
    EXPECT_EQ(Group(answer, 0), (std::vector<std::string>{"3:40"}));

    MSCaps exchange;  // A-law added, µ-law already there
    // The set has no group beforehand, yet the entries appear in group 0: this method makes its
    // group itself, while AddRemoteAudioCaps is handed one. The A-law entry it adds takes its 40
    // frames from the packet time of the selected payload.
    call.AddAudioExchangeCaps(&exchange, static_cast<SIPCap*>(call.remoteCaps[1]));
    EXPECT_EQ(Group(exchange, 0), (std::vector<std::string>{"11:4", "3:40", "1:40"}));
    MSCaps none;
    SIPCall empty;
    // Without a selected payload and without received ones, both G.711 laws are still announced,
    // with 30 frames each.
    empty.AddAudioExchangeCaps(&none, nullptr);
    EXPECT_EQ(Group(none, 0), (std::vector<std::string>{"1:30", "3:30"}));
    MSCaps clamped;  // a packet time of 0 counts as one frame
    // The selected record lends its packet time and nothing else here: it is µ-law, but A-law
    // still comes first, and both laws get the count raised from 0 to 1.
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
    // SetLocalCaps replaces the contents of localCaps with the group's audio in its order, turning
    // frames back into milliseconds: 2 frames of G.722 become 20 ms.
    call.SetLocalCaps(ours);
    EXPECT_EQ(Entries(call.localCaps), (std::vector<std::string>{"9/5/20", "0/3/20"}));
    // The new local list is 9, 0 against the received 18, 0, so the preferred G.722 finds no
    // partner and µ-law is chosen.
    SIPCap* match = call.MatchCapability();
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->payloadType, 0);
}

// BuildMediaCaps takes its input from fields set by earlier steps: the received payloads, the far
// end's media address and its port. All three have to be in place before the call.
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
    // Answering the far end's INVITE lists both received payloads and puts its RTP address on the
    // reverse side. A response to our own INVITE lists the selected payload alone and puts the
    // address on the forward side. The opposite side stays an unset address in both cases.
    const Row rows[] = {
        {"the far end's INVITE", true, {"11:4", "3:40"}, 1, 65535, false},
        {"a 183 or 2xx to ours", false, {"3:40"}, 1, 1, true},
    };
    const SockAddr farEnd(0x0A000105, 4000);
    const SockAddr none;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<MSCaps> caps = call.BuildMediaCaps(row.invite ? SIPCall::InviteMedia : SIPCall::AnswerMedia, selected);
        EXPECT_EQ(Group(*caps, 0), row.caps);
        EXPECT_EQ(caps->GetGroup(1), nullptr);
        MSCapsGroup* group = caps->GetGroup(0);
        ASSERT_NE(group->forward, nullptr);
        ASSERT_NE(group->reverse, nullptr);
        EXPECT_EQ(group->forward->channel, row.forwardChannel);
        EXPECT_EQ(group->reverse->channel, row.reverseChannel);
        EXPECT_TRUE(group->forward->rtp == (row.farEndForward ? farEnd : none));
        EXPECT_TRUE(group->reverse->rtp == (row.farEndForward ? none : farEnd));
        // RTCP differs from RTP in that both sides carry it, on the port after the RTP port: 4000
        // gives 4001. Both sides also name the selected µ-law at 40 ms, even in the INVITE row,
        // where G.729 comes first in the group.
        for (const MSA* msa : {group->forward, group->reverse}) {
            EXPECT_TRUE(msa->rtcp == SockAddr(0x0A000105, 4001));
            EXPECT_EQ(msa->cap.codec, MSCap::kG711Ulaw64k);
            EXPECT_EQ(msa->cap.frames, 40);
        }
    }
    // The call hands the set out as its own and its addresses with it.
    call.remoteCapsSet = call.BuildMediaCaps(SIPCall::InviteMedia, selected);
    // The getters read group 0 of remoteCapsSet, so they see the addresses as soon as the set has
    // been moved into the call. The forward record exists too, but its port is 0 because an
    // INVITE's address belongs to the reverse side.
    EXPECT_EQ(call.GetReverseMsa()->rtp.Port(), 4000);
    EXPECT_EQ(call.GetForwardMsa()->rtp.Port(), 0);
}

// Names are compared with their case, and a repeated name is answered from its first entry. List
// order therefore matters when a parameter is appended twice.
TEST(SIPCapTest, VideoParametersAreFoundByTheirExactName) {
    SIPVideoCap cap(34, SIPVideoCap::H263, 90000);
    cap.parameters.Append(new SIPParameter("qcif", "2"));
    cap.parameters.Append(new SIPParameter("CIF", "1"));
    cap.parameters.Append(new SIPParameter("CIF", "4"));
    // A missing name gives null here but an empty text from GetParameterValue. A caller of the
    // latter cannot tell an absent parameter from one with an empty value and has to use
    // GetParameter for that.
    EXPECT_EQ(cap.GetParameter("QCIF"), nullptr);
    EXPECT_EQ(cap.GetParameterValue("QCIF"), "");
    EXPECT_EQ(cap.GetParameterValue("qcif"), "2");
    EXPECT_EQ(cap.GetParameterValue("CIF"), "1");  // the first of the name
    EXPECT_EQ(SIPVideoDesc().port, 0);
}

// The source is changed after it was copied, so a duplicate that shared its texts with the
// original would show the new value.
TEST(SIPCapTest, AModemRelayRecordStartsAtVersionOneOneAndDuplicatesWhole) {
    SIPV150Cap v150;
    EXPECT_EQ(v150.version, "1.1");
    EXPECT_EQ(v150.modulationText, "");
    v150.sprtPort = 61459;
    // Flags and text are separate fields and neither follows the other by itself: setting them
    // here fills both by hand. ReadModulations and BuildModulationText are the ways from one to
    // the other.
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
    // Goes through the whole array, so a flag set by mistake or a copy that stops early is
    // noticed, not just the two flags that were set.
    for (int n = 0; n < SIPV150Cap::kModulations; n++)
        EXPECT_EQ(copy->modulations[n], n == 1 || n == 17 ? 1u : 0u) << n;
}

// ---- video ----------------------------------------------------------------------------

namespace {

// "payload/type/clock" of each entry, then its fmtp parameters as name=value.
std::vector<std::string> VideoEntries(const SIPVideoDesc* desc) {
    std::vector<std::string> out;
    // No description and a description without payloads look alike in the result. The tests
    // therefore assert that the pointer is not null before they compare an empty list.
    if (desc == nullptr)
        return out;
    // The iterator wants a list it may change, while the description comes in as const. The cast
    // is tolerable because the loop below just reads.
    OSListIterator it(const_cast<OSIndirectList*>(&desc->caps));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* cap = static_cast<SIPVideoCap*>(o);
        std::string entry = std::to_string(cap->payloadType) + "/" + std::to_string(cap->mediaType) + "/" +
                            std::to_string(cap->clockRate);
        OSListIterator params(&cap->parameters);
        for (OSListObj* p; (p = params.Next()) != nullptr;)
            entry += " " + static_cast<SIPParameter*>(p)->name.str() + "=" + static_cast<SIPParameter*>(p)->value.str();
        out.push_back(entry);
    }
    return out;
}

// Builds a description from codec and fmtp pairs without going through SDP, so that a test can
// also hand in values no parser has looked at.
std::unique_ptr<SIPVideoDesc> VideoDesc(std::vector<std::pair<SIPVideoCap::SIPVideoMediaType, std::string>> entries) {
    auto desc = std::make_unique<SIPVideoDesc>();
    // The number is shared knowledge: the test of received video lines compares with 6602 to see
    // that an earlier description was left alone.
    desc->port = 6602;
    int payload = 96;
    for (auto& [type, fmtp] : entries) {
        // H.263 and H.261 have fixed payload numbers; the other codecs take the next one from 96,
        // and the counter moves for those alone. H264, H261, H263, H263_1998, H263_2000 thus
        // become 96, 31, 34, 97, 98.
        auto* cap = new SIPVideoCap(type == SIPVideoCap::H263 ? 34 : type == SIPVideoCap::H261 ? 31 : payload++, type,
                                    90000);
        std::stringstream in(fmtp);
        // The text is split at each semicolon and then at the first equals sign. A piece without
        // an equals sign adds nothing, so an empty text gives a payload without parameters.
        for (std::string pair; std::getline(in, pair, ';');) {
            const size_t eq = pair.find('=');
            if (eq != std::string::npos)
                cap->parameters.Append(new SIPParameter(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str()));
        }
        desc->caps.Append(cap);
    }
    return desc;
}

// The value encodes as the H.245 type it stands for.
bool Encodes(const Asn& value) {
    unsigned char bytes[512];
    PERStream per(bytes, sizeof bytes);
    return per.Encode(value) > 0;
}

}  // namespace

// ProcessInRTPAVPVideo replaces the received description when it finds a video line of the profile
// it handles, and leaves the earlier one in place when it does not.
TEST(SIPCapTest, VideoLinesBecomeTheReceivedDescription) {
    struct Row {
        const char* name;
        std::string media;
        std::vector<std::string> entries;
        int port;  // -1: the previous description stays
    };
    // Makes 21 payloads, 100 to 120, each with a valid rtpmap, one more than the limit. The
    // expected list below stops at 119, so the surplus payload is dropped and the line is still
    // accepted.
    std::string many = "m=video 7000 RTP/AVP";
    for (int pt = 100; pt < 121; ++pt)
        many += " " + std::to_string(pt);
    many += "\r\n";
    for (int pt = 100; pt < 121; ++pt)
        many += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\n";
    std::vector<std::string> twenty;
    for (int pt = 100; pt < 120; ++pt)
        twenty.push_back(std::to_string(pt) + "/1/90000");
    // The middle number of an entry is the codec: H264 is 1, H261 2, H263 3, H263-1998 4 and
    // H263-2000 5. In the first row 98 falls out because codec names are compared with their case,
    // and 99 because it has no rtpmap. A declined line differs from a missing one: it leaves an
    // empty description with port 0 and does not keep the old one.
    const std::vector<Row> rows = {
        {"every codec, with fmtp lines",
         "m=audio 4000 RTP/AVP 0\r\nm=video 5000 RTP/AVP 96 34 31 97 98 99 100\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\na=rtpmap:34 H263/90000\r\n"
         "a=fmtp:34 SQCIF=1;QCIF=2;CIF=3\r\na=rtpmap:31 H261/90000\r\na=rtpmap:97 H263-1998/90000\r\n"
         "a=fmtp:97 QCIF=1;F=1;I=1\r\na=rtpmap:98 h264/90000\r\na=rtpmap:100 H263-2000/90000\r\n",
         {"96/1/90000 profile-level-id=42e01f packetization-mode=1", "34/3/90000 SQCIF=1 QCIF=2 CIF=3", "31/2/90000",
          "97/4/90000 QCIF=1 F=1 I=1", "100/5/90000"},
         5000},
        {"a clock rate as given", "m=video 5002 RTP/AVP 34\r\na=rtpmap:34 H263/45000\r\n", {"34/3/45000"}, 5002},
        {"twenty payloads at most", many, twenty, 7000},
        {"declined: port 0 with nothing usable", "m=video 0 RTP/AVP 26\r\n", {}, 0},
        {"no video line", "m=audio 4000 RTP/AVP 0\r\n", {"31/2/90000"}, -1},
        {"video of another profile", "m=video 5000 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\n", {"31/2/90000"}, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SIPCall call;
        call.remoteVideoDesc = VideoDesc({{SIPVideoCap::H261, ""}});  // what an earlier offer left
        std::unique_ptr<SIPMsgBody> body = SDP(row.media);
        call.ProcessInRTPAVPVideo(body.get());
        ASSERT_NE(call.remoteVideoDesc, nullptr);
        EXPECT_EQ(VideoEntries(call.remoteVideoDesc.get()), row.entries);
        EXPECT_EQ(call.remoteVideoDesc->port, row.port < 0 ? 6602 : row.port);
    }
    SIPCall call;
    // Without a body nothing is created: a call that had no description still has none.
    call.ProcessInRTPAVPVideo(nullptr);
    EXPECT_EQ(call.remoteVideoDesc, nullptr);
}

// AddVideoCaps turns each usable payload into a capability with a complete H.245 value. The result
// is checked in two ways, by encoding it and by reading the components back.
TEST(SIPCapTest, ReceivedVideoPayloadsBecomeH245VideoCapabilities) {
    using H263 = H245::H263VideoCapability;
    using H261 = H245::H261VideoCapability;
    using Options = H245::H263Options;
    SIPCall call;
    // Size parameters outside the H.245 range are left out without losing the payload: CIF=5
    // exceeds the 4 that H.261 allows and abc is no number, while CIF=32 is just the highest value
    // H.263 allows. The lower-case f in the fourth entry is there because F and f are different
    // names.
    std::unique_ptr<SIPVideoDesc> desc = VideoDesc({
        {SIPVideoCap::H264, "profile-level-id=42e01f"},
        {SIPVideoCap::H261, "QCIF=1;CIF=5"},                      // CIF beyond what H.245 carries
        {SIPVideoCap::H263, "SQCIF=2;QCIF=abc;CIF=32"},
        {SIPVideoCap::H263_1998, "QCIF=1;F=1;I=1;N1=1;K4=1;T=1;J=0;f=1"},
        {SIPVideoCap::H263_2000, "QCIF=1"},
    });
    MSCaps caps;
    MSCapsGroup* group = caps.AddGroup();
    call.AddVideoCaps(&caps, group, desc.get());
    ASSERT_EQ(group->Count(), 4);  // version 3 has no H.245 capability
    for (int i = 0; i < group->Count(); ++i) {
        const MSCap* cap = group->GetCap(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(cap->kind, MSCap::kReceiveAndTransmitVideo);
        ASSERT_NE(cap->value, nullptr);
        EXPECT_TRUE(Encodes(*cap->value));
    }

    // The payload text and the capability identifier checked below are two different object
    // identifiers, the first one arc longer than the second. They are not interchangeable.
    const MSCap& h264 = *group->GetCap(0);
    EXPECT_EQ(h264.videoTag, H245::VideoCapability::genericVideoCapability);
    EXPECT_EQ(h264.payloadType, 96);
    EXPECT_EQ(h264.payloadText, "0.0.8.241.0.0.0.1");
    const Asn& generic = h264.value->Get(H245::VideoCapability::genericVideoCapability);
    EXPECT_STREQ(generic.Get(H245::GenericCapability::capabilityIdentifier).Get(H245::CapabilityIdentifier::standard).Text(),
                 "0.0.8.241.0.0.1");
    EXPECT_EQ(generic.Get(H245::GenericCapability::maxBitRate).Number(), 4480);
    const Asn& collapsing = generic.Get(H245::GenericCapability::collapsing);
    ASSERT_EQ(collapsing.Count(), 2);
    // The order inside the collapsing list is part of the check. Each parameter also has to be
    // read through its own alternative, 41 as a boolean array and 42 as an unsigned minimum.
    const int ids[2] = {41, 42};
    const int kinds[2] = {H245::ParameterValue::booleanArray, H245::ParameterValue::unsignedMin};
    const int values[2] = {64, 29};
    for (unsigned n = 0; n < 2; ++n) {
        const Asn& p = collapsing.Get(n);
        EXPECT_EQ(p.Get(H245::GenericParameter::parameterIdentifier).Get(H245::ParameterIdentifier::standard).Number(),
                  ids[n]);
        EXPECT_EQ(p.Get(H245::GenericParameter::parameterValue).Get(kinds[n]).Number(), values[n]);
    }

    const MSCap& h261 = *group->GetCap(1);
    const Asn& v261 = h261.value->Get(MSCap::kH261);
    EXPECT_EQ(h261.payloadType, 31);
    // H.261 is described by the number 0 and an empty text, the H.264 entry above by a text.
    // Whoever reads a capability has to know which of the two forms it uses.
    EXPECT_EQ(h261.payloadValue, 0);
    EXPECT_TRUE(h261.payloadText.empty());
    EXPECT_EQ(v261.Get(H261::qcifMPI).Number(), 1);
    // The optional component is absent, not zero: IsNull is the way to ask, since 0 would not be a
    // valid picture interval.
    EXPECT_TRUE(v261.Get(H261::cifMPI).IsNull());
    EXPECT_EQ(v261.Get(H261::maxBitRate).Number(), 4480);
    EXPECT_FALSE(v261.Get(H261::videoBadMBsCap).IsNull());

    const MSCap& h263 = *group->GetCap(2);
    const Asn& v263 = h263.value->Get(MSCap::kH263);
    EXPECT_EQ(h263.payloadType, 34);
    EXPECT_EQ(h263.payloadValue, 0);
    EXPECT_EQ(v263.Get(H263::sqcifMPI).Number(), 2);
    EXPECT_TRUE(v263.Get(H263::qcifMPI).IsNull());
    EXPECT_EQ(v263.Get(H263::cifMPI).Number(), 32);
    // A mandatory flag is present and false, whereas the optional parts checked next are missing
    // altogether. Plain H.263 must not carry the options structure that the later version brings.
    EXPECT_FALSE(v263.Get(H263::advancedPrediction).Flag());
    EXPECT_TRUE(v263.Get(H263::h263Options).IsNull());
    EXPECT_TRUE(v263.Get(H263::hrd_B).IsNull());

    const MSCap& v2 = *group->GetCap(3);
    const Asn& h263v2 = v2.value->Get(MSCap::kH263);
    // Both H.263 entries use the same choice in the H.245 value, so the payload value keeps them
    // apart: 0 above, 2429 here.
    EXPECT_EQ(v2.payloadValue, 2429);
    EXPECT_TRUE(h263v2.Get(H263::advancedPrediction).Flag());
    EXPECT_EQ(h263v2.Get(H263::hrd_B).Number(), 0);
    const Asn& options = h263v2.Get(H263::h263Options);
    ASSERT_FALSE(options.IsNull());
    // Relies on the option enumerators from the first to the last being consecutive. Options that
    // are off must still be present as false, hence the IsNull check beside the flag; J=0 counts
    // as off just as a parameter that was not given.
    for (int option = Options::advancedIntraCodingMode; option <= Options::reducedResolutionUpdate; ++option) {
        const bool on = option == Options::advancedIntraCodingMode || option == Options::dynamicPictureResizingByFour ||
                        option == Options::slicesNoOrder_Rect || option == Options::modifiedQuantizationMode;
        EXPECT_EQ(options.Get(option).Flag(), on) << option;
        EXPECT_FALSE(options.Get(option).IsNull()) << option;
    }
    EXPECT_FALSE(options.Get(Options::separateVideoBackChannel).Flag());
    const Asn& version3 = options.Get(Options::h263Version3Options);
    ASSERT_FALSE(version3.IsNull());
    EXPECT_EQ(version3.Count(), 8);
}

TEST(SIPCapTest, TheCallControlsVideoBecomesTheSentDescription) {
    // From an offer through the call control's capabilities back to SDP.
    SIPCall call;
    std::unique_ptr<SIPMsgBody> body =
        SDP("m=video 5000 RTP/AVP 96 34 31 97\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
            "a=rtpmap:34 H263/90000\r\na=fmtp:34 SQCIF=1;QCIF=2;CIF=3\r\na=rtpmap:31 H261/90000\r\n"
            "a=fmtp:31 QCIF=1;CIF=2\r\na=rtpmap:97 H263-1998/90000\r\na=fmtp:97 SQCIF=1;QCIF=2;F=1;I=1;J=1;T=1;N1=1\r\n");
    call.ProcessInRTPAVPVideo(body.get());
    MSCaps caps;
    MSCapsGroup* group = caps.AddGroup();
    call.AddVideoCaps(&caps, group, call.remoteVideoDesc.get());
    // And capabilities SDP cannot name: another generic capability, H.261
    // on a dynamic payload, and audio.
    auto* other = new MSCap(MSCap::kReceiveAndTransmitVideo, MSCap::kH261, 4480);
    // Differs from the identifier of the H.264 payload in its last arc alone, 2 in place of 1, so
    // a comparison that stops early would let this capability through as H.264.
    other->SetPayloadType(100, "0.0.8.241.0.0.0.2");
    caps.Add(other, group);
    auto* dynamic = new MSCap(MSCap::kReceiveAndTransmitVideo, MSCap::kH261, 4480);
    dynamic->SetPayloadType(101, 0);
    caps.Add(dynamic, group);
    caps.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20), group);

    call.localVideoDesc = VideoDesc({{SIPVideoCap::H264, ""}});  // replaced
    call.GenerateOutRTPAVPVideo(group, 6602);
    ASSERT_NE(call.localVideoDesc, nullptr);
    EXPECT_EQ(call.localVideoDesc->port, 6602);
    // Two parameters of the offer do not survive the way through the capabilities:
    // packetization-mode of payload 96 and N1 of payload 97. The sizes and the remaining options
    // return in a fixed order with the payload numbers unchanged.
    EXPECT_EQ(VideoEntries(call.localVideoDesc.get()),
              (std::vector<std::string>{"96/1/90000", "34/3/90000 SQCIF=1 QCIF=2 CIF=3", "31/2/90000 QCIF=1 CIF=2",
                                        "97/4/90000 SQCIF=1 QCIF=2 F=1 I=1 J=1 T=1"}));
    // A null group is accepted and gives an empty description, not a null pointer. The previous
    // four payloads are gone, so nothing stale can be sent.
    call.GenerateOutRTPAVPVideo(nullptr, 0);
    EXPECT_EQ(VideoEntries(call.localVideoDesc.get()), std::vector<std::string>{});
}

// ---- V.150.1 modem relay ------------------------------------------------------------------

namespace {

// Lists the set flags by number, flag 0 included. That makes it a stricter witness than
// BuildModulationText, which leaves flag 0 out.
std::string Flags(const SIPV150Cap& v150) {
    std::string out;
    for (int n = 0; n < SIPV150Cap::kModulations; ++n)
        if (v150.modulations[n] != 0)
            out += (out.empty() ? "" : " ") + std::to_string(n);
    return out;
}

// A voice line with telephone-event, v150fw and NoAudio payloads, then a second audio line over
// udpsprt. Payload 110 is mapped to something else so that the parser has to pick 120 by name and
// not by position. Later tests replace pieces of this text, found by their exact wording;
// std::string::replace throws if such a piece is no longer there.
const char* const kModemRelayOffer =
    "m=audio 4000 RTP/AVP 0 8 100 101 102\r\na=rtpmap:100 telephone-event/8000\r\na=fmtp:100 0-15\r\n"
    "a=rtpmap:101 v150fw/8000\r\na=rtpmap:102 NoAudio/8000\r\na=ptime:20\r\n"
    "m=audio 61000 udpsprt 110 120\r\na=sprtmap:110 something/8000\r\na=sprtmap:120 v150mr/8000\r\n"
    "a=fmtp:120 mr=1;mg=1;CDSCselect=2;mrmods=1-4,10,12;jmdelay=yes;versn=1.2\r\n";

}  // namespace

TEST(SIPCapTest, ModulationListsSetTheFlagsThereAre) {
    struct Row {
        const char* list;
        const char* flags;
    };
    // Each element between commas stands alone: a malformed one is skipped and the rest still
    // counts, so "x,2-,-3,4x,5" leaves 5. An upper end past the last flag is cut to 17, also when
    // it is too big for an int, as 99999999999 is; a lower end past it, as in "20-30", sets
    // nothing.
    const Row rows[] = {
        {"1-4, 10,12", "1 2 3 4 10 12"},
        {"  4-1  ", ""},                // a range written downwards
        {"3,40", "3"},                  // a number beyond the last flag
        {"15-20", "15 16 17"},          // a range cut at the last flag
        {"0", "0"},
        {"17-99999999999", "17"},       // an endless range, cut
        {"20-30,5", "5"},
        {"1 - 3 , 7", "1 2 3 7"},
        {"x,2-,-3,4x,5", "5"},          // elements that are no number or range
        {"", ""},
        {",,,", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.list);
        SIPV150Cap v150;
        // No row expects flag 9, so it would show up in the result if an earlier list were merely
        // added to, even where the new list is empty.
        v150.modulations[9] = 1;  // cleared first
        v150.ReadModulations(row.list);
        EXPECT_EQ(Flags(v150), row.flags);
    }
}

TEST(SIPCapTest, ModulationTextIsWrittenInRuns) {
    struct Row {
        std::vector<int> flags;
        const char* text;
    };
    // Two neighbours are enough for a run, hence "1-2" and "16-17", while a flag without a
    // neighbour is written alone. Flags 1, 2 and 4 give "1-2,4".
    const Row rows[] = {
        {{1, 2, 4}, "1-2,4"},
        {{1, 2, 3, 4, 6, 8, 10, 11, 12, 13, 14, 16, 17}, "1-4,6,8,10-14,16-17"},
        {{17}, "17"},
        {{0, 5}, "5"},  // flag 0 is never written
        {{}, ""},
    };
    for (const Row& row : rows) {
        SIPV150Cap v150;
        for (int n : row.flags)
            v150.modulations[n] = 1;
        // Derives the text from the flags at the moment of the call, so it has to be called again
        // after flags change.
        v150.BuildModulationText();
        EXPECT_EQ(v150.modulationText, row.text);
    }
}

// ProcessInUDPSPRT gathers one record from two media lines: the v150fw, telephone-event and
// NoAudio payloads from the RTP line, the port and relay parameters from the udpsprt line.
TEST(SIPCapTest, ModemRelayOffersBecomeTheReceivedRecord) {
    SIPCall call;
    std::unique_ptr<SIPMsgBody> body = SDP(kModemRelayOffer);
    call.ProcessInUDPSPRT(body.get(), "audio");
    ASSERT_NE(call.remoteV150Cap, nullptr);
    const SIPV150Cap& v150 = *call.remoteV150Cap;
    EXPECT_FALSE(v150.asCapability);
    EXPECT_EQ(v150.telephoneEventPT, 100);
    EXPECT_EQ(v150.telephoneEvents, "0-15");
    EXPECT_EQ(v150.v150fwPT, 101);
    EXPECT_EQ(v150.noAudioPT, 102);
    EXPECT_EQ(v150.sprtPort, 61000);
    EXPECT_EQ(v150.v150mrPT, 120);
    EXPECT_EQ(v150.mr, 1u);
    EXPECT_EQ(v150.mg, 1u);
    EXPECT_EQ(v150.cdscSelect, 2u);
    // The list is kept as the far end wrote it and is also expanded into flags; the next check
    // sees the expansion.
    EXPECT_EQ(v150.modulationText, "1-4,10,12");
    EXPECT_EQ(Flags(v150), "1 2 3 4 10 12");
    EXPECT_TRUE(v150.jmDelay);
    EXPECT_EQ(v150.version, "1.2");

    struct Row {
        const char* name;
        std::string media;
        bool record;
    };
    const std::string audio = "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 v150fw/8000\r\n";
    // A record needs three things: a v150fw payload on an RTP audio line, a udpsprt line, and a
    // v150mr payload on it. The negative rows each lack at least one of them, and then no record
    // is made at all, not a partly filled one. The last row has the three and nothing more.
    const std::vector<Row> rows = {
        {"no v150fw payload", "m=audio 4000 RTP/AVP 0\r\nm=audio 61000 udpsprt 120\r\na=sprtmap:120 v150mr/8000\r\n", false},
        {"no udpsprt line", audio, false},
        {"no v150mr payload", audio + "m=audio 61000 udpsprt 120\r\na=sprtmap:120 v150xx/8000\r\n", false},
        {"no audio line", "m=audio 61000 udpsprt 120\r\na=sprtmap:120 v150mr/8000\r\n", false},
        {"the least there may be", audio + "m=audio 61000 udpsprt 120\r\na=sprtmap:120 v150mr/8000\r\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SIPCall other;
        std::unique_ptr<SIPMsgBody> b = SDP(row.media);
        other.ProcessInUDPSPRT(b.get(), "audio");
        EXPECT_EQ(other.remoteV150Cap != nullptr, row.record);
        if (other.remoteV150Cap == nullptr)
            continue;
        // Nothing given: a fresh record's values.
        EXPECT_EQ(other.remoteV150Cap->version, "1.1");
        // 0 means that no such payload was offered.
        EXPECT_EQ(other.remoteV150Cap->telephoneEventPT, 0);
        EXPECT_EQ(other.remoteV150Cap->modulationText, "");
        EXPECT_FALSE(other.remoteV150Cap->jmDelay);
    }
    // A later payload of a kind wins; jmdelay other than yes or no changes nothing.
    SIPCall later;
    // Both 101 and 102 are mapped to v150fw, and the record ends with 102. The unknown jmdelay
    // word keeps the default and does not spoil the rest of the line.
    std::unique_ptr<SIPMsgBody> b =
        SDP("m=audio 4000 RTP/AVP 101 102\r\na=rtpmap:101 v150fw/8000\r\na=rtpmap:102 v150fw/8000\r\n"
            "m=audio 61000 udpsprt 120\r\na=sprtmap:120 v150mr/8000\r\na=fmtp:120 jmdelay=maybe\r\n");
    later.ProcessInUDPSPRT(b.get(), "audio");
    ASSERT_NE(later.remoteV150Cap, nullptr);
    EXPECT_EQ(later.remoteV150Cap->v150fwPT, 102);
    EXPECT_FALSE(later.remoteV150Cap->jmDelay);
}

// These profiles depend on nothing the far end sent: a fresh call with just its media port set
// produces them, and the argument picks one of two.
TEST(SIPCapTest, OwnModemRelayProfilesAreFixed) {
    struct Row {
        bool asCapability;
        uint16_t sprtPort, v150mrPT;
        uint32_t mr, mg, cdscSelect;
        uint16_t telephoneEventPT, v150fwPT, noAudioPT;
        const char* events;
        const char* modulations;
    };
    // The port shows where the profiles differ most: the first uses 61459 whatever the media port
    // is, the second takes the call's own media port, converted from its text "6600". A payload
    // number of 0 in the second row means it offers no NoAudio payload.
    const Row rows[] = {
        {false, 61459, 106, 1, 0, 1, 101, 104, 105, "0-16,32,33,34,35", "1-4,6,8,10-14,16-17"},
        {true, 6600, 100, 1, 1, 3, 97, 98, 0, "0-15,32,33,34,35,66,70", "1-4,10-12,14,17"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.asCapability);
        SIPCall call;
        call.mediaPort = "6600";
        call.GenerateOutUDPSPRT(row.asCapability);
        ASSERT_NE(call.localV150Cap, nullptr);
        const SIPV150Cap& v = *call.localV150Cap;
        EXPECT_EQ(v.asCapability, row.asCapability);
        EXPECT_EQ(v.sprtPort, row.sprtPort);
        EXPECT_EQ(v.v150mrPT, row.v150mrPT);
        EXPECT_EQ(v.mr, row.mr);
        EXPECT_EQ(v.mg, row.mg);
        EXPECT_EQ(v.cdscSelect, row.cdscSelect);
        EXPECT_FALSE(v.jmDelay);
        EXPECT_EQ(v.version, "1.1");
        EXPECT_EQ(v.telephoneEventPT, row.telephoneEventPT);
        EXPECT_EQ(v.v150fwPT, row.v150fwPT);
        EXPECT_EQ(v.noAudioPT, row.noAudioPT);
        EXPECT_EQ(v.telephoneEvents, row.events);
        EXPECT_EQ(v.modulationText, row.modulations);
    }
}

// Walks one offer through the whole path: parsed into the call, handed up as capability groups,
// then turned by the second form of GenerateOutUDPSPRT into the record for our own SDP.
TEST(SIPCapTest, TheFarEndsModemRelayReachesTheCallControlAndComesBackAsOurs) {
    SIPCall call;
    std::unique_ptr<SIPMsgBody> body = SDP(kModemRelayOffer);
    // Both parsing steps have to come before BuildMediaCaps, which reads remoteCaps for the audio
    // group and remoteV150Cap for the modem relay. The list keeps 0 and 8 and drops 100 to 102, so
    // index 1 is A-law.
    SIPCall::SetTheCaps(&call.remoteCaps, &call.remotePayloadType, body.get(), "audio");
    call.ProcessInUDPSPRT(body.get(), "audio");
    call.remoteMediaAddr = 0x0A000105;
    call.remoteMediaPort = 4000;
    const auto* selected = static_cast<SIPCap*>(call.remoteCaps[1]);  // A-law

    std::unique_ptr<MSCaps> offer = call.BuildMediaCaps(SIPCall::InviteMedia, selected);
    ASSERT_EQ(offer->GroupCount(), 2);  // audio and modem relay; no video with modem relay
    MSCapsGroup* audio = offer->GetGroup(0);
    // Each payload first with v150fw in one stream, then each alone.
    ASSERT_EQ(audio->Count(), 4);
    // Two audio payloads make four capabilities: µ-law with v150fw, A-law with v150fw, then µ-law
    // and A-law alone.
    for (int i = 0; i < 2; ++i) {
        const MSCap* multiple = audio->GetCap(i);
        EXPECT_EQ(multiple->kind, MSCap::kMultiplePayload);
        ASSERT_EQ(multiple->SubCapCount(), 2);
        EXPECT_EQ(multiple->SubCap(0)->codec, i == 0 ? MSCap::kG711Ulaw64k : MSCap::kG711Alaw64k);
        EXPECT_EQ(multiple->SubCap(1)->dataId, "0.0.22.1");
        EXPECT_EQ(multiple->SubCap(1)->payloadType, 101);
        ASSERT_NE(multiple->value, nullptr);
        EXPECT_TRUE(Encodes(*multiple->value));
    }
    EXPECT_EQ(Group(*offer, 0)[2], "3:20");
    EXPECT_EQ(Group(*offer, 0)[3], "1:20");
    MSCapsGroup* modem = offer->GetGroup(1);
    ASSERT_EQ(modem->Count(), 1);
    const MSCap* relay = modem->GetCap(0);
    EXPECT_EQ(relay->kind, MSCap::kReceiveAndTransmitData);
    // The last two arcs are the version the far end gave, so versn=1.2 ends the identifier with
    // 1.2.
    EXPECT_EQ(relay->dataId, "0.0.22.0.1.2");
    EXPECT_EQ(relay->payloadType, 120);
    // The modem relay is a session of its own, number 3, tied to the audio session 1. Both
    // directions carry this tie.
    for (const MSA* msa : {modem->forward, modem->reverse}) {
        ASSERT_NE(msa, nullptr);
        EXPECT_EQ(msa->channel, 2);
        EXPECT_EQ(msa->session, 3);
        EXPECT_EQ(msa->associatedSession, 1);
    }
    // The port is the one of the udpsprt line, 61000, not the voice port 4000; the address is
    // shared. As with audio, the far end's address of an INVITE is on the reverse side.
    EXPECT_TRUE(modem->reverse->rtp == SockAddr(0x0A000105, 61000));  // the far end's, of its INVITE
    EXPECT_EQ(modem->forward->rtp.Address(), 0u);

    // The same call state gives a smaller audio group for an answer: the selected payload appears
    // with v150fw and not a second time alone. The relay address moves to the forward side.
    std::unique_ptr<MSCaps> answer = call.BuildMediaCaps(SIPCall::AnswerMedia, selected);
    ASSERT_EQ(answer->GroupCount(), 2);
    ASSERT_EQ(answer->GetGroup(0)->Count(), 1);  // the selected payload with v150fw only
    EXPECT_EQ(answer->GetGroup(0)->GetCap(0)->SubCap(0)->codec, MSCap::kG711Alaw64k);
    EXPECT_TRUE(answer->GetGroup(1)->forward->rtp == SockAddr(0x0A000105, 61000));

    // What the call control answers with becomes our modem relay: the far
    // end's values, but always ntcx, with our udpsprt port.
    call.GenerateOutUDPSPRT(offer->GetGroup(0), offer->GetGroup(1), 6604);
    ASSERT_NE(call.localV150Cap, nullptr);
    const SIPV150Cap& ours = *call.localV150Cap;
    EXPECT_FALSE(ours.asCapability);
    EXPECT_EQ(ours.telephoneEventPT, 101);
    EXPECT_EQ(ours.v150fwPT, 101);
    EXPECT_EQ(ours.noAudioPT, 0);
    // The port is the argument, our own, and must not be the far end's 61000.
    EXPECT_EQ(ours.sprtPort, 6604);
    EXPECT_EQ(ours.v150mrPT, 120);
    EXPECT_EQ(ours.mr, 1u);
    EXPECT_EQ(ours.mg, 0u);
    EXPECT_EQ(ours.cdscSelect, 2u);
    EXPECT_TRUE(ours.jmDelay);
    EXPECT_EQ(ours.version, "1.2");
    EXPECT_EQ(Flags(ours), "1 2 3 4 10 12");
    EXPECT_EQ(ours.modulationText, "1-4,10,12");
    // This text is fixed and not taken from the far end, which had offered 0-15.
    EXPECT_EQ(ours.telephoneEvents, "0-16,32-35");

    // Without what it needs nothing changes.
    struct Row {
        const char* name;
        MSCapsGroup* audio;
        MSCapsGroup* data;
    };
    MSCaps plain;
    MSCapsGroup* plainAudio = plain.AddGroup();
    plain.Add(new MSCap(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 20), plainAudio);
    // The identifier is that of a modem relay, but the octets with its parameters are null. This
    // shows that a matching identifier alone is not sufficient.
    MSCapsGroup* noOctets = plain.AddGroup();
    plain.Add(new MSCap(MSCap::kReceiveAndTransmitData, "0.0.22.0.1.1", nullptr, 0, 64000), noOctets);
    const Row rows[] = {
        {"no multiple-payload capability", plainAudio, offer->GetGroup(1)},
        {"no data group", offer->GetGroup(0), nullptr},
        {"a modem relay capability without octets", offer->GetGroup(0), noOctets},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh call for each row: a record left by an earlier success would hide that nothing
        // was made.
        SIPCall other;
        other.GenerateOutUDPSPRT(row.audio, row.data, 6604);
        EXPECT_EQ(other.localV150Cap, nullptr);
    }
}

// Parsing accepts these values and keeps the record; they are refused later, when ModemRelayCap
// tries to build the capability and returns null.
TEST(SIPCapTest, FarEndModemRelayValuesThatCannotBeSentGiveNoModemRelayGroup) {
    struct Row {
        const char* given;
        const char* instead;
    };
    const Row rows[] = {
        {"mr=1", "mr=7"},              // no such modem relay type
        {"versn=1.2", "versn=x.y"},    // no object identifier with it
        {"CDSCselect=2", "CDSCselect=-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.instead);
        SIPCall call;
        std::string offer = kModemRelayOffer;
        // Swaps one parameter in a copy of the offer, so the others stay valid and the row's value
        // is the cause of the outcome.
        offer.replace(offer.find(row.given), std::strlen(row.given), row.instead);
        std::unique_ptr<SIPMsgBody> body = SDP(offer);
        SIPCall::SetTheCaps(&call.remoteCaps, &call.remotePayloadType, body.get(), "audio");
        call.ProcessInUDPSPRT(body.get(), "audio");
        ASSERT_NE(call.remoteV150Cap, nullptr);
        EXPECT_EQ(call.ModemRelayCap(), nullptr);
        std::unique_ptr<MSCaps> caps =
            call.BuildMediaCaps(SIPCall::InviteMedia, static_cast<SIPCap*>(call.remoteCaps[0]));
        // The call goes on without the relay: the audio group is still handed up, and the modem
        // relay group is left out instead of being sent with bad content.
        EXPECT_EQ(caps->GroupCount(), 1);
    }
    // A payload number RTP cannot carry is no v150fw payload.
    SIPCall call;
    std::string offer = kModemRelayOffer;
    // The number is changed on the media line and, in the next step, in its rtpmap, so the two
    // still agree. What remains wrong is the size: an RTP payload type has 7 bits and ends at 127.
    // The length 7 covers "101 102" and leaves the line end alone.
    offer.replace(offer.find("101 102\r\n"), 7, "200 102");
    offer.replace(offer.find("rtpmap:101 v150fw"), 10, "rtpmap:200");
    std::unique_ptr<SIPMsgBody> body = SDP(offer);
    call.ProcessInUDPSPRT(body.get(), "audio");
    EXPECT_EQ(call.remoteV150Cap, nullptr);
}

// The handler passed to BuildMediaCaps decides whether a video group follows the audio group. The
// call holds the same received description in all three rows.
TEST(SIPCapTest, VideoGoesUpWithTheOfferAndTheAnswerButNotWithProgress) {
    SIPCall call;
    std::unique_ptr<SIPMsgBody> body =
        SDP("m=audio 4000 RTP/AVP 0\r\nm=video 5000 RTP/AVP 34 31\r\na=rtpmap:34 H263/90000\r\na=rtpmap:31 H261/90000\r\n");
    SIPCall::SetTheCaps(&call.remoteCaps, &call.remotePayloadType, body.get(), "audio");
    call.ProcessInRTPAVPVideo(body.get());
    call.remoteMediaAddr = 0x0A000105;
    call.remoteMediaPort = 4000;
    const auto* selected = static_cast<SIPCap*>(call.remoteCaps[0]);
    struct Row {
        SIPCall::MediaHandler handler;
        int groups;
        int forwardChannel, reverseChannel;
        bool farEndForward;
    };
    // Progress gives the audio group alone, so the zeros in its row are never compared. The other
    // two follow the pattern of audio with channel 2: the far end's address is on the reverse side
    // for its INVITE and on the forward side for an answer.
    const Row rows[] = {
        {SIPCall::InviteMedia, 2, 2, 65535, false},
        {SIPCall::ProgressMedia, 1, 0, 0, false},
        {SIPCall::AnswerMedia, 2, 2, 2, true},
    };
    const SockAddr farEnd(0x0A000105, 5000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.handler);
        std::unique_ptr<MSCaps> caps = call.BuildMediaCaps(row.handler, selected);
        ASSERT_EQ(caps->GroupCount(), row.groups);
        if (row.groups == 1)
            continue;
        MSCapsGroup* video = caps->GetGroup(1);
        ASSERT_EQ(video->Count(), 2);
        EXPECT_EQ(video->GetCap(0)->videoTag, MSCap::kH263);
        EXPECT_EQ(video->GetCap(1)->videoTag, MSCap::kH261);
        EXPECT_EQ(video->forward->channel, row.forwardChannel);
        EXPECT_EQ(video->reverse->channel, row.reverseChannel);
        EXPECT_TRUE((row.farEndForward ? video->forward : video->reverse)->rtp == farEnd);
        EXPECT_EQ((row.farEndForward ? video->reverse : video->forward)->rtp.Address(), 0u);
        // RTCP is again the next port after RTP, 5001 after 5000, on both sides. Video has session
        // number 2.
        for (const MSA* msa : {video->forward, video->reverse}) {
            EXPECT_TRUE(msa->rtcp == SockAddr(0x0A000105, 5001));
            EXPECT_EQ(msa->session, 2);
        }
    }
}

// BuildExchangeCaps may announce video and modem relay side by side, where BuildMediaCaps drops
// the video once there is a modem relay.
TEST(SIPCapTest, TheExchangeFormAddsVideoAndTheModemRelayGroups) {
    SIPCall call;
    std::string offer = std::string(kModemRelayOffer) + "m=video 5000 RTP/AVP 31\r\na=rtpmap:31 H261/90000\r\n";
    std::unique_ptr<SIPMsgBody> body = SDP(offer);
    SIPCall::SetTheCaps(&call.remoteCaps, &call.remotePayloadType, body.get(), "audio");
    call.ProcessInUDPSPRT(body.get(), "audio");
    call.ProcessInRTPAVPVideo(body.get());
    const auto* selected = static_cast<SIPCap*>(call.remoteCaps[0]);
    for (bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        std::unique_ptr<MSCaps> caps = call.BuildExchangeCaps(selected, answer);
        // The groups come in a fixed order: audio, video, modem relay, v150fw, and for an answer
        // the telephone events at the end. That makes 4 or 5, and the indexes below rely on it.
        ASSERT_EQ(caps->GroupCount(), answer ? 5 : 4);
        EXPECT_EQ(Group(*caps, 0), (std::vector<std::string>{"3:20", "1:20"}));
        EXPECT_EQ(caps->GetGroup(1)->GetCap(0)->videoTag, MSCap::kH261);
        EXPECT_EQ(caps->GetGroup(2)->GetCap(0)->dataId, "0.0.22.0.1.2");
        EXPECT_EQ(caps->GetGroup(3)->GetCap(0)->dataId, "0.0.22.1");
        EXPECT_EQ(caps->GetGroup(3)->GetCap(0)->payloadType, 101);
        for (int g = 0; g < caps->GroupCount(); ++g) {
            // This form says what can be handled and opens no channel, so its groups have no
            // address records. Code that reads them has to expect null.
            EXPECT_EQ(caps->GetGroup(g)->forward, nullptr);
            EXPECT_EQ(caps->GetGroup(g)->reverse, nullptr);
        }
        if (!answer)
            continue;
        const MSCap* events = caps->GetGroup(4)->GetCap(0);
        EXPECT_EQ(events->kind, MSCap::kTelephoneEvent);
        ASSERT_NE(events->value, nullptr);
        // Number and event list are the far end's own, 100 and 0-15, passed on unchanged.
        EXPECT_EQ(events->value->Get(H245::AudioTelephonyEventCapability::dynamicRTPPayloadType).Number(), 100);
        EXPECT_STREQ(events->value->Get(H245::AudioTelephonyEventCapability::audioTelephoneEvent).Text(), "0-15");
    }
    // Telephone events on a static payload type are none H.245 can name.
    call.remoteV150Cap->telephoneEventPT = 13;
    // The H.245 field takes 96 to 127. With 13 the events group is left out and the other four
    // stay, so the answer has as many groups as the form without events.
    EXPECT_EQ(call.BuildExchangeCaps(selected, true)->GroupCount(), 4);
}
