// Feeds arbitrary SDP to the SIP call's media translation as a far end's
// offer: its audio, video and modem-relay lines read into the call's
// records, the capability sets the call control takes from them in every
// form, their video and modem-relay capabilities encoded as H.245 sends
// them, and what the call answers with (video and modem relay from those
// capabilities) composed into SDP that parses again.

#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/PERStream.h"
#include "kernel/KernelCfg.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/siptransaction/SIPDialog.h"
#include "tests/fuzz/sip/SIPFuzzRequire.h"

#include <cstdint>
#include <memory>

namespace {

// Whether the capability holds audio: the audio payloads' frame counts come
// from the far end's packet time as it stands, which is not checked here.
bool HoldsAudio(const MSCap& cap) {
    if (cap.codec != -1)
        return true;
    for (int n = 0; n < cap.SubCapCount(); ++n)
        if (HoldsAudio(*cap.SubCap(n)))
            return true;
    return false;
}

// The video and modem-relay capabilities encode as H.245 sends them.
void RequireEncodable(const MSCaps& caps) {
    for (int g = 0; g < caps.GroupCount(); ++g) {
        const MSCapsGroup* group = caps.GetGroup(g);
        for (int i = 0; i < group->Count(); ++i) {
            const MSCap* cap = group->GetCap(i);
            if (cap->value == nullptr || HoldsAudio(*cap))
                continue;
            unsigned char bytes[4096];
            PERStream per(bytes, sizeof bytes);
            Require(per.Encode(*cap->value) > 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    SIPMsgBody body(SIPData(reinterpret_cast<const char*>(data), static_cast<int>(size)), SIPMsgBody::BODY_SDP);
    if (!body.Parse())
        return 0;
    SIPDialog dialog;
    dialog.sdpSessionId = "1000";
    dialog.sdpVersion = "1001";
    auto* call = new SIPCall();
    dialog.SetAEnd(call);
    call->mediaAddr = "10.0.0.1";
    call->mediaPort = "6600";
    SIPCall::SetTheCaps(&call->remoteCaps, &call->remotePayloadType, &body, "audio");
    call->ProcessInRTPAVPVideo(&body);
    call->ProcessInUDPSPRT(&body, "audio");
    const auto* selected = static_cast<SIPCap*>(call->remoteCaps.FirstObject());

    std::unique_ptr<MSCaps> offer;
    for (SIPCall::MediaHandler handler : {SIPCall::ProgressMedia, SIPCall::AnswerMedia, SIPCall::InviteMedia}) {
        offer = call->BuildMediaCaps(handler, selected);
        RequireEncodable(*offer);
    }
    RequireEncodable(*call->BuildExchangeCaps(selected, true));

    // The answer from what the call control was given.
    if (offer->GroupCount() > 1)
        call->GenerateOutUDPSPRT(offer->GetGroup(0), offer->GetGroup(1), 6604);
    if (call->remoteVideoDesc != nullptr) {
        MSCaps video;
        MSCapsGroup* group = video.AddGroup();
        call->AddVideoCaps(&video, group, call->remoteVideoDesc.get());
        call->GenerateOutRTPAVPVideo(group, 6602);
    }
    call->SetLocalCaps(offer->GetGroup(0));
    SIPMessageTemplate t{SIP_REQUEST, SIP_UDP};
    if (t.FormSDPMsgBody(&dialog, nullptr, &call->localCaps, 0, false)) {
        SIPMsgBody answer(t.body, SIPMsgBody::BODY_SDP);
        Require(answer.Parse());
    }
    return 0;
}
