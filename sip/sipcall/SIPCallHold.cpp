// Hold and retrieve of a SIP call by re-INVITE: the pause and the H.450.4
// remote hold offer the connection address 0.0.0.0 (sendonly, or inactive
// while the far end holds us), the retrieve the media address kept by the
// hold. One re-INVITE of ours is outstanding at a time; a further one waits
// behind it and is formed when it is answered, so that the CSeq numbers go
// out in order. A 491 (the far end's re-INVITE crossed ours) sends ours
// again after a random delay.

#include "h323/H323Client.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPDialog.h"

#include <cstdlib>

namespace {

// The call the far end's transfer on dialog runs on, when one runs.
SIPCallServices* TransferUnderWay(SIPDialog* dialog) {
    if (dialog == nullptr || dialog->interimRequest == nullptr)
        return nullptr;
    SIPCallServices* call = dialog->interimRequest->aEnd;
    return call != nullptr && static_cast<SIPCall*>(call)->referred ? call : nullptr;
}

}  // namespace

void SIPCall::_GlareCallback(OSObj* self, void*, unsigned long) {
    auto* call = reinterpret_cast<SIPCall*>(self);
    call->glareTimer_.Cancel();
    SIPStackServices::Trace(1, "SIPCall::OnReinviteGlare call %p sends its re-INVITE again\n",
                            static_cast<void*>(call));
    call->reinviteOutstanding_ = false;
    if (!call->SendReinviteNow(call->glareHasOrigin_ ? &call->glareOrigin_ : nullptr))
        call->ReinviteDone();
}

bool SIPCall::SendReinviteNow(const SIPData* origin) {
    SIPData address = origin != nullptr ? *origin : SIPData();
    SIPMessage* invite = FormInvite(origin != nullptr ? &address : nullptr);
    if (invite == nullptr)
        return false;
    lastHasOrigin_ = origin != nullptr;
    lastOrigin_ = address;
    reinviteOutstanding_ = true;
    sip->OnOutgoingInvite(this, invite);
    return true;
}

bool SIPCall::SendReinvite(const SIPData* origin) {
    if (dialog == nullptr || sip == nullptr)
        return false;
    if (reinviteOutstanding_) {
        SIPStackServices::Trace(1, "SIPCall::SendReinvite call %p: queued behind the outstanding re-INVITE\n",
                                static_cast<void*>(this));
        reinviteQueued_ = true;
        queuedHasOrigin_ = origin != nullptr;
        queuedOrigin_ = origin != nullptr ? *origin : SIPData();
        return true;
    }
    return SendReinviteNow(origin);
}

void SIPCall::ReinviteDone() {
    reinviteOutstanding_ = false;
    glareTimer_.Cancel();
    if (!reinviteQueued_)
        return;
    reinviteQueued_ = false;
    SIPData origin = queuedOrigin_;
    SendReinviteNow(queuedHasOrigin_ ? &origin : nullptr);
}

void SIPCall::OnReinviteGlare() {
    if (!reinviteOutstanding_)
        return;
    // The owner of the Call-ID (the caller) waits longer, so that the two
    // ends do not cross again.
    const uint32_t delay = outgoing ? kGlareOwnerMinMs + static_cast<uint32_t>(std::rand()) %
                                                             ((kGlareOwnerMaxMs - kGlareOwnerMinMs) / 10 + 1) * 10
                                    : static_cast<uint32_t>(std::rand()) % (kGlareOtherMaxMs / 10 + 1) * 10;
    SIPStackServices::Trace(1, "SIPCall::OnReinviteGlare call %p: again in %u ms\n", static_cast<void*>(this),
                            static_cast<unsigned>(delay));
    glareHasOrigin_ = lastHasOrigin_;
    glareOrigin_ = lastOrigin_;
    glareTimer_.SetCallback(_GlareCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    // SetTimer(0) leaves the timer disarmed.
    glareTimer_.SetTimer(delay != 0 ? delay : 1);
}

void SIPCall::Pause(bool) {
    if (client == nullptr || dialog == nullptr)
        return;
    if (SIPCallServices* other = TransferUnderWay(dialog)) {
        SIPStackServices::Trace(1, "SIPCall::Pause also for %s\r\n", static_cast<SIPCall*>(other)->calledNumberA);
        client->QueueMessage(ClientMessage::CLC, new MSA(forwardMsa), 0);
        client->QueueMessage(ClientMessage::PAUSEDONE);
        return;
    }
    SIPData copy = mediaAddr;
    mediaAddr = SIPData("0.0.0.0");
    SIPStackServices::Trace(1, "SIPCall::Pause PAUSING AND SENDING RE-INVITE call %p \n", static_cast<void*>(this));
    if (SendReinvite(&copy))
        pausePending = true;
}

void SIPCall::Hold() {
    if (client == nullptr || dialog == nullptr)
        return;
    SIPCallServices* aEnd = dialog->aEnd.get();
    SIPStackServices::Trace(1, "SIPCall::Pause for %s bend %p\r\n",
                            aEnd != nullptr ? static_cast<SIPCall*>(aEnd)->calledNumberA : "",
                            static_cast<void*>(dialog->bEnd));
    if (SIPCallServices* other = TransferUnderWay(dialog)) {
        SIPStackServices::Trace(1, "SIPCall::Pause also for %s\r\n", static_cast<SIPCall*>(other)->calledNumberA);
        client->QueueMessage(ClientMessage::CLC, new MSA(forwardMsa), 0);
        client->QueueMessage(ClientMessage::REMHOLDDONE);
        return;
    }
    SIPData copy = mediaAddr;
    holdAddr = mediaAddr;
    mediaAddr = SIPData("0.0.0.0");
    SIPStackServices::Trace(1, "SIPCall::Pause PAUSING AND SENDING RE-INVITE call %p \n", static_cast<void*>(this));
    if (SendReinvite(&copy))
        holdPending = true;
}

void SIPCall::Retrieve() {
    if (client == nullptr || dialog == nullptr)
        return;
    msdState = 1;
    client->QueueMessage(ClientMessage::MSD, msdTerminalType, msdNumber);
    mediaAddr = holdAddr;
    holdAddr = SIPData("0.0.0.0");
    SIPStackServices::Trace(1, "SIPCall::Resume RESUMING AND SENDING RE-INVITE call %p \n", static_cast<void*>(this));
    if (SendReinvite(nullptr))
        retrievePending = true;
}

void SIPCall::Resume(MSCaps* caps) {
    if (client == nullptr || dialog == nullptr)
        return;
    // The offer from the record's new capabilities; the re-INVITE waits
    // for the emulated channel the determination leads to.
    SetCaps(caps);
    capsReported = true;
    msdState = 1;
    client->QueueMessage(ClientMessage::MSD, msdTerminalType, msdNumber);
}
