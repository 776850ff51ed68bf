// The SIP call's audio capability translation: SDP audio lines to the
// call's payload lists, and those lists to and from the H.245 model.

#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "sip/SIPCall.h"
#include "sip/SIPCap.h"
#include "sip/SIPMBMediaDesc.h"
#include "sip/SIPMBParameter.h"
#include "sip/SIPMsgBody.h"

#include <cstdint>
#include <memory>

namespace {

// The decimal number at the start of text, kept to its low 16 bits.
int Low16Decimal(const SIPData& text) {
    // Masking at each digit keeps the product small and gives the same low 16 bits as the full
    // number: "65556" gives 20. Text without a leading digit gives 0.
    uint32_t value = 0;
    for (int i = 0; i < text.length() && text[i] >= '0' && text[i] <= '9'; i++)
        value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFF;
    return static_cast<int>(value);
}

// The first "a=ptime" line decides, even when its value holds no number and so yields 0; the
// default applies only when no such line exists.
int FirstPtime(const SIPMBMediaDesc& desc) {
    OSListIterator it(const_cast<OSIndirectList*>(&desc.lines));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* line = static_cast<SIPMBParameter*>(o);
        if (line->Type() == 'a' && line->Field(SIPMBParameter::A_NAME) == "ptime")
            return Low16Decimal(line->Field(SIPMBParameter::A_VALUES));
    }
    return SIPCall::kDefaultPtime;
}

// The audio codec of a payload type, -1 when the call does not use it.
int CodecOf(uint16_t payload) {
    switch (payload) {
    case 0:
        return MSCap::kG711Ulaw64k;
    case 8:
        return MSCap::kG711Alaw64k;
    case 9:
        return MSCap::kG722_64k;
    case 18:
        return MSCap::kG729AnnexA;
    default:
        return -1;
    }
}

// Compares the codec alone, so an entry with another packet time still counts as present.
bool HoldsCodec(const MSCapsGroup* group, int codec) {
    for (int i = 0; i < group->Count(); i++)
        if (group->GetCap(i)->codec == codec)
            return true;
    return false;
}

}  // namespace

// Each entry is unlinked before it is deleted, so the list never points at a freed object.
// Pointers that MatchCapability returned from this list die here too.
void SIPCall::FlushTheCaps(OSIndirectList* list) {
    while (OSListObj* o = list->FirstObject()) {
        list->Remove(o);
        delete o;
    }
}

void SIPCall::SetTheCaps(OSIndirectList* list, int* firstPayloadType, SIPMsgBody* body, const char* media) {
    FlushTheCaps(list);
    int ptime = kDefaultPtime;
    if (body == nullptr) {
        list->Append(new SIPCap(8, MSCap::kG711Alaw64k, ptime));
    } else if (SIPMBMediaDesc* desc = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, media)) {
        ptime = FirstPtime(*desc);
        // With payloads 18, 101, 0 and "a=ptime:30" the list becomes 18 and 0, both at 30 ms, and
        // the first payload type is 18; 101 has no codec here and is dropped.
        for (uint16_t payload : desc->payloads) {
            int codec = payload == SIPMBMediaDesc::kNoPayload ? -1 : CodecOf(payload);
            if (codec != -1)
                list->Append(new SIPCap(payload, codec, ptime));
        }
    }
    auto* first = static_cast<SIPCap*>(list->FirstObject());
    *firstPayloadType = first != nullptr ? first->payloadType : kNoPayload;
}

// With local 8, 0 and remote 0, 8 the result is 8. It is the far end's record, so its packet time
// is the received one; remoteCaps keeps ownership, and the pointer lasts until that list is
// flushed.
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
    if (!all) {
        // Without a selected payload the group stays as it was.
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
    // The received payloads go in first, because the G.711 check below looks at what the group
    // already holds.
    AddRemoteAudioCaps(caps, group, selected, true);
    int frames = selected != nullptr ? selected->ptime : 30;
    // A received packet time of 0 is raised to 1.
    if (frames < 1)
        frames = 1;
    for (int codec : {MSCap::kG711Alaw64k, MSCap::kG711Ulaw64k})
        if (!HoldsCodec(group, codec))
            caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, codec, frames), group);
}

// Builds one group with the audio capabilities and an address record for either direction. An
// INVITE lists all received payloads, otherwise only the selected one is listed.
std::unique_ptr<MSCaps> SIPCall::BuildMediaCaps(bool invite, const SIPCap* selected) const {
    auto caps = std::make_unique<MSCaps>();
    MSCapsGroup* group = caps->AddGroup();
    AddRemoteAudioCaps(caps.get(), group, selected, invite);
    // This record serves only as a pattern: its contents are copied into both addresses, and it is
    // freed on return.
    std::unique_ptr<MSCap> cap(selected != nullptr ? selected->ToMSCap() : nullptr);
    auto address = [&](uint16_t channel, bool farEnd) {
        auto* msa = new MSA();
        msa->channel = channel;
        if (farEnd)
            msa->rtp.Set(remoteMediaAddr, remoteMediaPort);
        msa->rtcp.Set(remoteMediaAddr, static_cast<unsigned short>(remoteMediaPort + 1));
        if (cap != nullptr)
            msa->cap = *cap;
        return msa;
    };
    // Exactly one direction gets the far end's RTP address: reverse for an INVITE, forward
    // otherwise. Both get its RTCP address, one port higher, so media port 20000 gives 20001.
    group->forward = address(1, !invite);
    group->reverse = address(invite ? 65535 : 1, invite);
    return caps;
}

void SIPCall::SetLocalCaps(const MSCapsGroup* group) {
    // The old list goes even when group is null, which leaves the call without local payloads.
    FlushTheCaps(&localCaps);
    for (int i = 0; group != nullptr && i < group->Count(); i++) {
        const MSCap* cap = group->GetCap(i);
        // The range test relies on the audio kinds lying next to each other in the enumeration;
        // entries of other kinds or without a codec are passed over.
        if (cap->codec != -1 && cap->kind >= MSCap::kReceiveAudio && cap->kind <= MSCap::kReceiveAndTransmitAudio)
            localCaps.Append(new SIPCap(cap));
    }
}
