#include "sip/SIPCall.h"

#include "h323/H323Client.h"
#include "h323/H323Message.h"
#include "h323/MSCaps.h"
#include "h323/Q931Message.h"
#include "kernel/OSClock.h"
#include "sip/SIP.h"
#include "sip/SIPCap.h"

#include <cstdlib>
#include <cstring>

SIPCall* SIPCall::Alloc() {
    auto* call = new SIPCall();
    call->outgoing = true;
    return call;
}

SIPCall::SIPCall() : SIPCall(nullptr) {}

SIPCall::SIPCall(SIPDialog* d) : sip(SIP::sipd), dialog(d) { OnNewCall(); }

SIPCall::~SIPCall() {
    localVideoDesc.reset();
    localV150Cap.reset();
    // The record may ask for the far end's capabilities while it hears of
    // the deletion: the set is gone by then, and so is the pointer to it.
    remoteCapsSet.reset();
    if (client != nullptr)
        client->OnCallDeleted();
    FlushTheCaps(&remoteCaps);
    FlushTheCaps(&localCaps);
}

void SIPCall::OnNewCall() {
    // The identities go on the wire: random, not from the time and the MAC.
    SIP::RandomBytes(conferenceGuid, kGUIDSize);
    GUIDToString(conferenceGuid, conferenceIdText);
    SIP::RandomBytes(callGuid, kGUIDSize);
    GUIDToString(callGuid, callIdText);
    msdTerminalType = 50;
    msdNumber = static_cast<uint32_t>(std::rand()) & 0xFFFFFF;
    localVideoDesc.reset();
    localV150Cap.reset();
    cseq = SIP::RandomNumber(SIPData(static_cast<unsigned long>(os_clock()))) & 0xFFFFFF;
    remotePayloadType = localPayloadType = kNoPayload;
    remoteCapsSet.reset();
    natMode = DbSystem::NATNone;
    outgoing = mediaStarted = referKept = referred = false;
    sendRecv = sendOnly = recvOnly = inactive = false;
    releaseReason = H323Reason(H323Reason::undefinedReason);
    sendingComplete = false;
    if (sip != nullptr) {
        localSigAddr = sip->localAddr;
        localSigPort = sip->localPort;
    }
}

void SIPCall::SetConferenceId(char* text) {
    if (text == nullptr)
        return;
    // At most the text form and its terminator, whatever the caller hands.
    std::strncpy(conferenceIdText, text, sizeof conferenceIdText - 1);
    conferenceIdText[sizeof conferenceIdText - 1] = '\0';
    GUIDFromString(conferenceGuid, conferenceIdText);
}

MSA* SIPCall::GetForwardMsa() {
    MSCapsGroup* group = remoteCapsSet != nullptr ? remoteCapsSet->GetGroup(0) : nullptr;
    return group != nullptr ? group->forward : nullptr;
}

MSA* SIPCall::GetReverseMsa() {
    MSCapsGroup* group = remoteCapsSet != nullptr ? remoteCapsSet->GetGroup(0) : nullptr;
    return group != nullptr ? group->reverse : nullptr;
}

void SIPCall::OnBye(H323Reason reason) {
    releaseReason = reason;
    if (client == nullptr)
        return;
    H323Message* release = H323Message::Alloc(Q931Message::ReleaseComp);
    release->BuildReleaseComp(false, 0, callGuid);
    release->AddReason(reason, nullptr);
    client->OnRelease(*release);
    release->Free();
}
