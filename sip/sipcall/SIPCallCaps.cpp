// The SIP call's capability translation: its audio payload lists to and
// from the H.245 model, and the capability sets the call control takes
// from the far end's SDP (with its video and modem-relay parts, read in
// SIPCallVideo.cpp and SIPCallModemRelay.cpp). The SDP audio line becomes a
// payload list in SIPCallServices::SetTheCaps.

#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"

#include <cstdint>
#include <memory>

namespace {

constexpr const char* kFirmwareIdentifier = "0.0.22.1";
constexpr int kV150BitRate = 64000;
// The channel the far end's stream of its own INVITE is given.
constexpr uint16_t kFarEndChannel = 65535;
constexpr uint16_t kVideoChannel = 2;
constexpr uint16_t kVideoSession = 2;
// The same channel number as video. The two do not meet in BuildMediaCaps, which adds modem relay
// only with a V.150.1 record and video only without one.
constexpr uint16_t kModemRelayChannel = 2;
constexpr uint16_t kModemRelaySession = 3;
// The range RTP leaves for dynamic payload types, both ends included.
constexpr uint16_t kFirstDynamicPayload = 96;
constexpr uint16_t kLastDynamicPayload = 127;

// The v150fw data capability, without data.
MSCap* FirmwareCap(uint16_t payloadType) {
    auto* cap = new MSCap(MSCap::kReceiveAndTransmitData, kFirmwareIdentifier, nullptr, 0, kV150BitRate);
    cap->payloadType = payloadType;
    return cap;
}

// An audio payload together with the v150fw payload in one stream.
MSCap* WithFirmware(const SIPCap& entry, uint16_t payloadType) {
    auto* multiple = new MSCap(MSCap::kMultiplePayload, 0);
    multiple->AddSubCap(entry.ToMSCap());
    multiple->AddSubCap(FirmwareCap(payloadType));
    // Called once both parts are in place, since it builds the combined payloads from them.
    multiple->BuildMultiplePayloads();
    return multiple;
}

// A stream address: the far end's RTP address when farEnd, else 0.0.0.0:0;
// its RTCP address when rtcpPort is not 0.
MSA* Address(uint16_t channel, bool farEnd, unsigned long address, unsigned short rtpPort, unsigned short rtcpPort,
             const MSCap* cap) {
    auto* msa = new MSA();
    msa->channel = channel;
    if (farEnd)
        msa->rtp.Set(address, rtpPort);
    if (rtcpPort != 0)
        msa->rtcp.Set(address, rtcpPort);
    if (cap != nullptr)
        msa->cap = *cap;
    return msa;
}

bool HoldsCodec(const MSCapsGroup* group, int codec) {
    for (int i = 0; i < group->Count(); i++)
        if (group->GetCap(i)->codec == codec)
            return true;
    return false;
}

}  // namespace

// Picks the codec by local preference: the outer loop runs over our list. With 18, 8 here and 8,
// 18 at the far end, the result is the far end's 18. The entry still belongs to remoteCaps and
// must not be used after that list is flushed; null means no common payload.
SIPCap* SIPCall::MatchCapability() const {
    OSListIterator local(const_cast<OSIndirectList*>(&localCaps));
    for (OSListObj* l; (l = local.Next()) != nullptr;) {
        OSListIterator remote(const_cast<OSIndirectList*>(&remoteCaps));
        for (OSListObj* r; (r = remote.Next()) != nullptr;)
            if (static_cast<SIPCap*>(r)->payloadType == static_cast<SIPCap*>(l)->payloadType)
                return static_cast<SIPCap*>(r);
    }
    return nullptr;
}

void SIPCall::AddRemoteAudioCaps(MSCaps* caps, MSCapsGroup* group, const SIPCap* selected, bool all) const {
    // Without the full list, just the selected payload is added, and with none selected the group
    // stays as it is.
    if (!all) {
        if (selected != nullptr)
            caps->Add(selected->ToMSCap(), group);
        return;
    }
    OSListIterator it(const_cast<OSIndirectList*>(&remoteCaps));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        caps->Add(static_cast<SIPCap*>(o)->ToMSCap(), group);
}

void SIPCall::AddAudioExchangeCaps(MSCaps* caps, const SIPCap* selected) const {
    MSCapsGroup* group = caps->AddGroup();
    AddRemoteAudioCaps(caps, group, selected, true);
    // Packet time for the added G.711 entries: that of the selected payload, 30 without one, and
    // at least 1.
    int frames = selected != nullptr ? selected->ptime : 30;
    if (frames < 1)
        frames = 1;
    // Both G.711 variants are offered even if the far end did not list them. A far end with 18 and
    // 8, selected at 20 ms, gives G.729, A-law and an added mu-law with 20.
    for (int codec : {MSCap::kG711Alaw64k, MSCap::kG711Ulaw64k})
        if (!HoldsCodec(group, codec))
            caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, codec, frames), group);
}

// Builds the set that goes with a call event, with stream addresses in each group. For an INVITE
// all remote payloads are listed and the far end's address is on the reverse side. For an answer
// or progress just the selected payload is listed, and the address is on the forward side.
std::unique_ptr<MSCaps> SIPCall::BuildMediaCaps(MediaHandler handler, const SIPCap* selected) const {
    const bool invite = handler == InviteMedia;
    const SIPV150Cap* v150 = remoteV150Cap.get();
    auto caps = std::make_unique<MSCaps>();
    MSCapsGroup* group = caps->AddGroup();
    if (v150 != nullptr && v150->v150fwPT != 0) {
        if (invite) {
            OSListIterator it(const_cast<OSIndirectList*>(&remoteCaps));
            for (OSListObj* o; (o = it.Next()) != nullptr;)
                caps->Add(WithFirmware(*static_cast<SIPCap*>(o), v150->v150fwPT), group);
        } else if (selected != nullptr) {
            caps->Add(WithFirmware(*selected, v150->v150fwPT), group);
        }
    }
    // An INVITE lists the plain payloads as well, after the combined ones. Payloads 0 and 18 with
    // a v150fw payload of 100 give four entries: 0 with 100, 18 with 100, then 0 and 18 alone. An
    // answer with that payload has just the combined entry.
    if (v150 == nullptr || v150->v150fwPT == 0 || invite)
        AddRemoteAudioCaps(caps.get(), group, selected, invite);
    std::unique_ptr<MSCap> cap(selected != nullptr ? selected->ToMSCap() : nullptr);
    // The cast keeps the sum within 16 bits. Port 65535 gives 0, which Address takes as no RTCP
    // address.
    const unsigned short rtcpPort = static_cast<unsigned short>(remoteMediaPort + 1);
    group->forward = Address(1, !invite, remoteMediaAddr, remoteMediaPort, rtcpPort, cap.get());
    group->reverse = Address(invite ? kFarEndChannel : 1, invite, remoteMediaAddr, remoteMediaPort, rtcpPort, cap.get());

    if (v150 != nullptr && v150->v150mrPT != 0) {
        // No relay capability means no group, so the record does not see an empty one. The set
        // owns relay once it is added; the addresses below take its value.
        if (MSCap* relay = ModemRelayCap()) {
            MSCapsGroup* modem = caps->AddGroup();
            caps->Add(relay, modem);
            // The far end's side is the reverse one of its INVITE, the forward one of its answer.
            modem->forward = Address(kModemRelayChannel, !invite, remoteMediaAddr, v150->sprtPort, 0, relay);
            modem->reverse = Address(kModemRelayChannel, invite, remoteMediaAddr, v150->sprtPort, 0, relay);
            for (MSA* msa : {modem->forward, modem->reverse}) {
                msa->session = kModemRelaySession;
                // Ties the relay to the audio session, whose number is 1.
                msa->associatedSession = 1;
            }
        }
    }
    // Early media carries no video group, even if the far end described video.
    if (v150 == nullptr && remoteVideoDesc != nullptr && handler != ProgressMedia) {
        MSCapsGroup* video = caps->AddGroup();
        AddVideoCaps(caps.get(), video, remoteVideoDesc.get());
        const unsigned short port = remoteVideoDesc->port;
        const auto videoRtcp = static_cast<unsigned short>(port + 1);
        video->forward = Address(kVideoChannel, !invite, remoteMediaAddr, port, videoRtcp, nullptr);
        video->reverse = Address(invite ? kFarEndChannel : kVideoChannel, invite, remoteMediaAddr, port, videoRtcp,
                                 nullptr);
        video->forward->session = video->reverse->session = kVideoSession;
    }
    return caps;
}

// Builds the set for the emulated H.245 exchange. It states what the far end can do and not where
// its streams are, so no addresses are filled in. Unlike in BuildMediaCaps, video is included
// alongside a V.150.1 record.
std::unique_ptr<MSCaps> SIPCall::BuildExchangeCaps(const SIPCap* selected, bool answer) const {
    auto caps = std::make_unique<MSCaps>();
    AddAudioExchangeCaps(caps.get(), selected);
    if (remoteVideoDesc != nullptr)
        AddVideoCaps(caps.get(), caps->AddGroup(), remoteVideoDesc.get());
    const SIPV150Cap* v150 = remoteV150Cap.get();
    if (v150 == nullptr)
        return caps;
    if (v150->v150mrPT != 0) {
        if (MSCap* relay = ModemRelayCap())
            caps->Add(relay);
    }
    if (v150->v150fwPT != 0)
        caps->Add(FirmwareCap(v150->v150fwPT));
    // H.245 carries telephone events on a dynamic payload type only.
    if (answer && v150->telephoneEventPT >= kFirstDynamicPayload && v150->telephoneEventPT <= kLastDynamicPayload)
        caps->Add(new MSCap(MSCap::kTelephoneEvent, v150->telephoneEventPT, v150->telephoneEvents.str().c_str()));
    return caps;
}

// Replaces the local list with the audio entries of the group, in their order, which is the
// preference MatchCapability follows. A null group leaves the list empty.
void SIPCall::SetLocalCaps(const MSCapsGroup* group) {
    FlushTheCaps(&localCaps);
    for (int i = 0; group != nullptr && i < group->Count(); i++) {
        const MSCap* cap = group->GetCap(i);
        // The range test relies on the audio kinds standing next to each other in the enumeration,
        // from receive to receive-and-transmit. Entries with codec -1 are passed over.
        if (cap->codec != -1 && cap->kind >= MSCap::kReceiveAudio && cap->kind <= MSCap::kReceiveAndTransmitAudio)
            localCaps.Append(new SIPCap(cap));
    }
}
