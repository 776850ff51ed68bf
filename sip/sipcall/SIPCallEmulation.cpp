// The H.245 side of a SIP call: the call control drives every call through
// capability sets, master/slave determination and logical channels, and a
// SIP call, which has no H.245 channel, answers them itself as the far
// end's entity would, turning the media address the call control gives
// back into SIP (the 200 OK of an unanswered INVITE, or a re-INVITE).
//
// The far end's own re-INVITEs (hold, retrieve) are answered by the user
// agent at once, so the channel operations that follow them only bring the
// call's media fields up to date.

#include "h323/H323Client.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPProxyServer.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// The payload type and capability type of an audio codec we carry, with
// the packet time for its frames; false for any other.
bool PayloadOf(const MSCap& cap, int* payloadType, int* ptime) {
    if (cap.codec == MSCap::kG711Alaw64k || cap.codec == MSCap::kG711Ulaw64k) {
        *payloadType = cap.codec == MSCap::kG711Alaw64k ? 8 : 0;
        *ptime = cap.frames;
        return true;
    }
    if (cap.codec == MSCap::kG722_64k || cap.codec == MSCap::kG729AnnexA) {
        *payloadType = cap.codec == MSCap::kG722_64k ? 9 : 18;
        *ptime = cap.frames * 10;
        return true;
    }
    return false;
}

SIPData Dotted(const SockAddr& address) {
    char text[INET_ADDRSTRLEN] = {};
    return SIPData(const_cast<SockAddr&>(address).AddressStr(text));
}

}  // namespace

void SIPCall::SetCaps(MSCaps* caps) {
    if (caps == nullptr)
        return Pause(false);
    if (caps->Count() == 0)
        return;
    auto* first = static_cast<SIPCap*>(localCaps.FirstObject());
    const int p = first != nullptr ? first->ptime : 0;
    FlushTheCaps(&localCaps);
    for (int i = 0; i < caps->Count(); ++i) {
        const MSCap* cap = caps->GetCap(i);
        int payloadType = 0;
        int ptime = 0;
        if (cap == nullptr || !PayloadOf(*cap, &payloadType, &ptime))
            continue;
        localCaps.Append(new SIPCap(payloadType, cap->codec, p != 0 ? p : ptime));
    }
}

void SIPCall::SendMSD(unsigned terminalType, unsigned number) {
    if (client == nullptr)
        return;
    if (dialog != nullptr && !dialog->acked) {
        // Decided once the INVITE exchange is complete.
        remoteMsdTerminalType = terminalType;
        remoteMsdNumber = number;
        return;
    }
    const int32_t own = static_cast<int32_t>(msdTerminalType);
    const int32_t theirs = static_cast<int32_t>(terminalType);
    if (own != theirs) {
        msdState = 2;
        client->QueueMessage(ClientMessage::MSDACK, own > theirs ? 1 : 0);
        return;
    }
    const uint32_t d = (number - msdNumber) & 0xFFFFFF;
    if (d == 0x800000) {
        // Indeterminate: the emulated far end draws again and asks itself.
        msdNumber = static_cast<uint32_t>(std::rand()) & 0xFFFFFF;
        msdState = 1;
        client->QueueMessage(ClientMessage::MSD, msdTerminalType, msdNumber);
        return;
    }
    msdState = 2;
    client->QueueMessage(ClientMessage::MSDACK, d < 0x800000 ? 1 : 0);
}

void SIPCall::SendMSDAck(unsigned decision) {
    if (client == nullptr)
        return;
    if (msdState == 2) {
        msdState = 0;
    } else if (msdState == 1) {
        msdState = 0;
        if (decision == 1)
            client->QueueMessage(ClientMessage::MSDACK, 0);
        else if (decision == 0)
            client->QueueMessage(ClientMessage::MSDACK, 1);
    }
    if (mediaKnown && !capsReported) {
        client->QueueMessage(ClientMessage::STARTCHANS);
        if (dummyMediaState == 2) {
            SIPStackServices::Trace(1, "SIPCall::SendMSDAck - dummyMediaState 2, send up real caps\r\n");
            dummyMediaState = 3;
            auto* first = static_cast<SIPCap*>(remoteCaps.FirstObject());
            if (first == nullptr)
                return;  // the ACK brought no audio: nothing to report
            auto caps = std::make_unique<MSCaps>();
            MSCapsGroup* group = caps->AddGroup();
            const bool known = first->payloadType == 0 || first->payloadType == 8 || first->payloadType == 9 ||
                               first->payloadType == 18;
            const int type = first->capabilityType;
            const int frames = type == MSCap::kG722_64k || type == MSCap::kG729AnnexA ? first->ptime / 10 : first->ptime;
            caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, known ? type : MSCap::kG711Alaw64k, frames), group);
            client->QueueMessage(ClientMessage::CAPS, caps.release());
            capsReported = true;
        }
        return;
    }
    if (capsReported)
        client->QueueMessage(ClientMessage::RESUMEDONE);
    client->QueueMessage(ClientMessage::STARTCHANS);
    const SIPCap* matched = MatchCapability();
    int codec = MSCap::kG711Alaw64k;
    if (matched != nullptr && matched->payloadType == 0)
        codec = MSCap::kG711Ulaw64k;
    else if (matched != nullptr && matched->payloadType == 9)
        codec = MSCap::kG722_64k;
    else if (matched != nullptr && matched->payloadType == 18)
        codec = MSCap::kG729AnnexA;
    SIPStackServices::Trace(1, "SIPCall::SendMSDAck - mediaaddr %08lx, mediaport %u\r\n", remoteMediaAddr,
                            static_cast<unsigned>(remoteMediaPort));
    inChannelMsa.cap = MSCap();
    inChannelMsa.cap.kind = MSCap::kReceiveAndTransmitAudio;
    inChannelMsa.cap.StdAudio(codec, 0);
    inChannelMsa.channel = 1;
    inChannelMsa.rtp.Set(0ul, 0);
    inChannelMsa.rtcp.Set(remoteMediaAddr, static_cast<unsigned short>(remoteMediaPort + 1));
    client->QueueMessage(ClientMessage::OLC, new MSA(inChannelMsa), 0);
}

void SIPCall::OpenLogicalChannel(MSA* msa) {
    if (client == nullptr || msa == nullptr)
        return;
    if (!capsReported && mediaKnown)
        return;
    outChannelMsa.cap = msa->cap;
    client->QueueMessage(ClientMessage::OLCACK, new MSA(outChannelMsa), 0);
}

void SIPCall::OpenLogicalChannelAck(MSA* msa) {
    if (msa == nullptr)
        return;
    int payloadType = 0;
    int ptime = 0;
    const bool carried = PayloadOf(msa->cap, &payloadType, &ptime);
    if (!mediaStarted) {
        // The acknowledgement answers the unanswered INVITE.
        auto* first = static_cast<SIPCap*>(localCaps.FirstObject());
        const int p = first != nullptr ? first->ptime : 0;
        FlushTheCaps(&localCaps);
        if (carried) {
            auto* cap = new SIPCap(&msa->cap);
            if (p != 0)
                cap->ptime = p;
            localCaps.Append(cap);
        }
        mediaStarted = true;
        mediaKnown = true;
        Send200OK(msa);
        return;
    }
    if (remoteHeld) {
        // The far end's retrieve, already answered: our new media.
        if (carried)
            localPayloadType = payloadType;
        remotePayloadType = localPayloadType;
        mediaAddr = Dotted(msa->rtp);
        mediaPort = SIPData(static_cast<int>(msa->rtp.Port()));
        mediaKnown = true;
        remoteHeld = false;
        if (dialog != nullptr)
            dialog->reinviteCopy.reset();
        return;
    }
    if (dummyMediaState == 3) {
        SIPStackServices::Trace(1, "SIPCall::OpenLogicalChannelAck - dummyMediaState 3, don't send re-INVITE\r\n");
        dummyMediaState = 0;
        return;
    }
    // A new media address of an established call, as after a resume.
    SIPProxyServer* agent = dialog != nullptr ? dialog->proxyServer : nullptr;
    mediaWasLocal = agent != nullptr && mediaAddr == agent->localAddrText;
    mediaAddr = Dotted(msa->rtp);
    mediaPort = SIPData(static_cast<int>(msa->rtp.Port()));
    mediaKnown = true;
    if (mediaWasLocal) {
        parkedMediaAddr = mediaAddr;
        mediaAddr = SIPData("0.0.0.0");
    }
    SendReinvite(nullptr);
}

void SIPCall::OpenLogicalChannelReject(MSA*, int) {
    if (client != nullptr)
        client->QueueMessage(ClientMessage::OLC, new MSA(outChannelMsa), 0);
}

void SIPCall::CloseLogicalChannel(MSA*) {
    // The far end's hold was answered at once; its copy goes.
    if (clcPending && !remoteHeld && dialog != nullptr)
        dialog->reinviteCopy.reset();
    clcPending = false;
}
