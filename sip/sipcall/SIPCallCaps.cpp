// The SIP call's audio capability translation: its payload lists to and
// from the H.245 model. The SDP audio line becomes a payload list in
// SIPCallServices::SetTheCaps.

#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"

#include <cstdint>
#include <memory>

namespace {

bool HoldsCodec(const MSCapsGroup* group, int codec) {
    for (int i = 0; i < group->Count(); i++)
        if (group->GetCap(i)->codec == codec)
            return true;
    return false;
}

}  // namespace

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
    int frames = selected != nullptr ? selected->ptime : 30;
    if (frames < 1)
        frames = 1;
    for (int codec : {MSCap::kG711Alaw64k, MSCap::kG711Ulaw64k})
        if (!HoldsCodec(group, codec))
            caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, codec, frames), group);
}

std::unique_ptr<MSCaps> SIPCall::BuildMediaCaps(bool invite, const SIPCap* selected) const {
    auto caps = std::make_unique<MSCaps>();
    MSCapsGroup* group = caps->AddGroup();
    AddRemoteAudioCaps(caps.get(), group, selected, invite);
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
    group->forward = address(1, !invite);
    group->reverse = address(invite ? 65535 : 1, invite);
    return caps;
}

void SIPCall::SetLocalCaps(const MSCapsGroup* group) {
    FlushTheCaps(&localCaps);
    for (int i = 0; group != nullptr && i < group->Count(); i++) {
        const MSCap* cap = group->GetCap(i);
        if (cap->codec != -1 && cap->kind >= MSCap::kReceiveAudio && cap->kind <= MSCap::kReceiveAndTransmitAudio)
            localCaps.Append(new SIPCap(cap));
    }
}
