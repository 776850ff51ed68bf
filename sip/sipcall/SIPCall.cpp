#include "sip/sipcall/SIPCall.h"

#include "h323/H323Client.h"
#include "h323/H323Message.h"
#include "h323/MSCaps.h"
#include "h323/Q931Message.h"
#include "kernel/OSClock.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"

#include <cstdlib>
#include <cstring>

SIPCall* SIPCall::Alloc() {
    auto* call = new SIPCall();
    call->outgoing = true;
    return call;
}

SIPCall::SIPCall() : SIPCall(nullptr) {}

SIPCall::SIPCall(SIPDialog* d) : sip(SIP::sipd) {
    dialog = d;
    OnNewCall();
}

SIPCall::~SIPCall() {
    if (sip != nullptr) {
        sip->CallReleased(this);
        sip->CallDeleted(this);
    }
    // No dialog points at a deleted call: a park or pickup that reports to
    // it, or a transfer that named it as the other end.
    OSListIterator dialogs(&SIPDialog::cdialogs());
    for (OSListObj* o; (o = dialogs.Next()) != nullptr;) {
        auto* d = static_cast<SIPDialog*>(o);
        if (d->pickupCall == this)
            d->pickupCall = nullptr;
        if (d->parkCall == this)
            d->parkCall = nullptr;
        if (d->bEnd == this)
            d->bEnd = nullptr;
        if (d->interimRequest != nullptr && d->interimRequest->aEnd == this)
            d->interimRequest->aEnd = nullptr;
    }
    if (transferPartner != nullptr && transferPartner->transferPartner == this)
        transferPartner->transferPartner = nullptr;
    remoteVideoDesc.reset();
    localVideoDesc.reset();
    localV150Cap.reset();
    remoteV150Cap.reset();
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
    remoteVideoDesc.reset();
    localVideoDesc.reset();
    remoteV150Cap.reset();
    localV150Cap.reset();
    cseq = SIP::RandomNumber(SIPData(static_cast<unsigned long>(os_clock()))) & 0xFFFFFF;
    remotePayloadType = localPayloadType = kNoPayload;
    remoteCapsSet.reset();
    natMode = DbSystem::NATNone;
    trunkSet = phoneSet = false;
    outgoing = mediaStarted = referKept = referred = false;
    sendRecv = sendOnly = recvOnly = inactive = false;
    releaseReason = H323Reason(H323Reason::undefinedReason);
    sendingComplete = false;
    if (sip != nullptr) {
        localSigAddr = sip->localAddr;
        localSigPort = sip->localPort;
        // Behind a phone registration the far end takes the master role.
        auto* first = static_cast<SIPRemoteRegistration*>(sip->remoteRegistrations.FirstObject());
        if (first != nullptr && first->entity == SIP_PHONE)
            msdDone = true;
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

namespace {

// The trunk registration of the 16-byte identity at id. The comparison
// stops at the first differing byte and at a zero byte before the last
// (id then holds a text shorter than an identity), so nothing past the
// given text is read.
SIPRemoteRegistration* TrunkOfIdentity(SIP* sip, const unsigned char* id) {
    OSListIterator it(&sip->remoteRegistrations);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* r = static_cast<SIPRemoteRegistration*>(o);
        if (r->entity != SIP_TRUNK)
            continue;
        size_t i = 0;
        while (i < sizeof r->trunkGuid && id[i] == r->trunkGuid[i] && (id[i] != 0 || i + 1 == sizeof r->trunkGuid))
            ++i;
        if (i == sizeof r->trunkGuid)
            return r;
    }
    return nullptr;
}

}  // namespace

void SIPCall::SetTrunkGUID(unsigned char* id) {
    if (id == nullptr)
        return;
    if (sip != nullptr && TrunkOfIdentity(sip, id) != nullptr) {
        std::memcpy(trunkGuid, id, sizeof trunkGuid);
        trunkSet = true;
        return;
    }
    phoneName = UString(reinterpret_cast<const char*>(id));
    phoneSet = true;
}

MSA* SIPCall::GetForwardMsa() {
    MSCapsGroup* group = remoteCapsSet != nullptr ? remoteCapsSet->GetGroup(0) : nullptr;
    return group != nullptr ? group->forward : nullptr;
}

MSA* SIPCall::GetReverseMsa() {
    MSCapsGroup* group = remoteCapsSet != nullptr ? remoteCapsSet->GetGroup(0) : nullptr;
    return group != nullptr ? group->reverse : nullptr;
}
