// A transfer the far end asks for with a REFER, as the SIP call carries it
// out: the REFER answered 202 and its progress reported in NOTIFYs of the
// implicit "refer" subscription (message/sipfrag: 100 while it runs, 200 or
// the failure at its end); the REFER's call (one made for a blind transfer,
// or the call of ours that an attended transfer names) asked for the
// transfer identification, whose result has the transferring call raise
// callTransferInitiate towards its record; that invoke's result or error
// ends the transfer. The end dissolves it: a call made for the REFER is
// deleted, a named one let go of, and the dialog's REFER deleted.

#include "h323/CTInitiateArg.h"
#include "h323/H323Client.h"
#include "h323/tables/H4502_module.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMBMediaDesc.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPNotifier.h"
#include "sip/siptransaction/SIPProxyServer.h"

#include <cstring>

namespace {

SIPData Clean(const SIPData& text) {
    SIPData out;
    for (char c : text.View())
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    return out;
}

// The REFER's call of the far end's transfer on d, or null.
SIPCall* ReferCall(SIPDialog* d) {
    return d != nullptr && d->interimRequest != nullptr ? static_cast<SIPCall*>(d->interimRequest->aEnd) : nullptr;
}

}  // namespace

void SIPCall::SetReferral(const SIPData& requestUser, const SIPData& referrer, const SIPData& referTo) {
    referTarget = true;
    referRequestUser = requestUser;
    referrerUser = referrer;
    referToUser = referTo;
}

void SIPCall::TakeRefer(SIPMessage* refer, const SIPData& called, const SIPData& calling) {
    unsigned long via = 0;
    if (SockAddr::ParseDotted(refer->sentByHost.c_str(), &via))
        remoteSigAddr = via;
    if (sip != nullptr) {
        remoteSigPort = localSigPort = sip->localPort;
        localSigAddr = sip->localAddr;
    }
    std::strncpy(calledNumberA, called.c_str(), 96);
    calledNumberA[96] = '\0';
    std::strncpy(callingNumberA, calling.c_str(), sizeof callingNumberA - 1);
    callingNumberA[sizeof callingNumberA - 1] = '\0';
}

void SIPCall::OnRefer() {
    SIPDialog* d = dialog;
    SIPCall* referCall = ReferCall(d);
    if (d == nullptr || d->proxyServer == nullptr || referCall == nullptr)
        return;
    d->proxyServer->SendReferResponse(RC_202, d->interimRequest->request.get());
    SendNotify(RC_100);
    referCall->referred = true;
    if (!referCall->referKept) {
        // A call of ours that the transfer names: its record identifies it.
        referCall->identifyInvoked = true;
        referCall->Invoke(7, nullptr, 2);
        return;
    }
    // The call made for the transfer reaches its record as a call of the
    // far end, with the media of this dialog's INVITE.
    unsigned long address = 0;
    unsigned short port = 0;
    unsigned short controlPort = 0;
    if (SIPMessage* invite = d->initialRequest.get())
        if (SIPMsgBody* body = invite->GetBody())
            if (SIPMBMediaDesc* audio = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio")) {
                address = audio->remAddr;
                port = audio->mediaPort;
                controlPort = audio->controlPort;
            }
    FlushTheCaps(&referCall->remoteCaps);
    bool alaw = false, ulaw = false;
    int ptime = 30;
    OSListIterator it(&remoteCaps);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* cap = static_cast<SIPCap*>(o);
        referCall->remoteCaps.Append(new SIPCap(cap->payloadType, cap->capabilityType, cap->ptime));
        alaw = alaw || cap->payloadType == 8;
        ulaw = ulaw || cap->payloadType == 0;
        ptime = cap->ptime;
    }
    if (!alaw)
        referCall->remoteCaps.Append(new SIPCap(8, 1, ptime));
    if (!ulaw)
        referCall->remoteCaps.Append(new SIPCap(0, 3, ptime));
    referCall->OnInvite(static_cast<SIPCap*>(referCall->remoteCaps.FirstObject()), address, port, address,
                        controlPort);
}

// ---- The refer NOTIFY ------------------------------------------------------------------------------

void SIPCall::SendNotify(SIPResponseCode code) {
    SIPDialog* d = dialog;
    SIPInterimReqMsg* r = d != nullptr ? d->interimRequest.get() : nullptr;
    if (r == nullptr || r->request == nullptr || d->proxyServer == nullptr || sip == nullptr || code < 0 ||
        code >= SIPResponseCodeCount)
        return;
    SIPMessage* refer = r->request.get();
    const SIPData& sentBy = d->proxyServer->sentBy;
    const bool tcp = refer->receiveTransport != SIP_UDP;
    const bool trying = code <= RC_183;
    const SIPData body = SIPData("SIP/2.0 ") + SIPStatusCode[code] + " " + SIPReasonPhrase[code] + "\r\n";
    SIPData text = SIPData("NOTIFY ") + Clean(r->contactURI) + " SIP/2.0\r\n";
    text += SIPData("Via: SIP/2.0/") + (tcp ? "TCP " : "UDP ") + sentBy + ";branch=" + SIPStackServices::Branch() +
            "\r\n";
    // In the dialog, along its route set: a proxy that record-routed the
    // call refuses a request that does not follow it.
    OSListIterator routes(&d->routeSet);
    for (OSListObj* o; (o = routes.Next()) != nullptr;)
        if (auto* route = static_cast<SIPMsgHdr*>(o); route->uri)
            text += SIPData("Route: <") + Clean(route->uri->text) + ">\r\n";
    text += SIPData("From: <") + Clean(r->toURI) + ">;tag=" + Clean(r->toTag.empty() ? d->toTag : r->toTag) + "\r\n";
    text += SIPData("To: <") + Clean(r->fromURI) + ">;tag=" + Clean(r->fromTag) + "\r\n";
    text += SIPData("Call-ID: ") + Clean(r->callId) + "\r\n";
    text += SIPData("CSeq: ") + SIPData(static_cast<unsigned long>(++cseq)) + " NOTIFY\r\n";
    text += SIPData("Max-Forwards: 70\r\nEvent: refer\r\n");
    text += SIPData(trying ? "Subscription-State: active;expires=3600\r\n"
                           : "Subscription-State: terminated;reason=noresource\r\n");
    text += SIPData("Contact: <sip:") + Clean(r->toUser) + "@" + sentBy + (tcp ? ";transport=tcp>\r\n" : ";transport=udp>\r\n");
    text += SIPData("User-Agent: ") + SIPStackServices::GetUserAgent() + "\r\n";
    text += SIPData("Content-Type: message/sipfrag;version=2.0\r\n");
    text += SIPData("Content-Length: ") + SIPData(body.length()) + "\r\n\r\n" + body;
    SIPMessage* notify = SIPMessage::Parse(text);
    if (notify == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::SendNotify of call %p does not parse\n", static_cast<void*>(this));
    } else {
        if (!refer->sendAddress.empty())
            notify->SetSendInfo(refer->sendAddress, refer->sendPort, refer->sendTransport);
        else
            notify->SetSendInfo(refer->receiveAddress, refer->receivePort, refer->receiveTransport);
        sip->OnOutgoingNotify(this, notify);
    }
    if (code == RC_486 && d->terminated) {
        if (d->byeed) {
            // The far end is gone already: the call ends with the transfer.
            if (SIPCallServices* aEnd = d->aEnd.get())
                aEnd->OnBye(H323Reason(H323Reason::undefinedReason));
            d->proxyServer->DialogTerminated(d);
            return;
        }
        d->terminated = false;
    }
}

// ---- The end of the transfer -----------------------------------------------------------------------

void SIPCall::DissolveTransfer(SIPCall* releasing) {
    SIPDialog* d = dialog;
    SIPCall* referCall = ReferCall(d);
    if (d == nullptr || d->interimRequest == nullptr)
        return;
    if (referCall != nullptr && referCall->referKept) {
        referCall->referKept = false;
        referCall->referred = false;
        d->interimRequest->aEnd = nullptr;
        d->SetBEnd(nullptr);
        if (referCall == releasing) {
            // Its record is releasing it: the stack deletes it once the
            // record has let go.
            referCall->dialog = nullptr;
            if (sip != nullptr)
                sip->DeleteUndialledCall(referCall);
        } else {
            delete referCall;
        }
    } else if (referCall != nullptr) {
        referCall->referred = false;
        if (referCall->dialog != nullptr)
            referCall->dialog->SetBEnd(nullptr);
        d->interimRequest->aEnd = nullptr;
        d->interimRequest->aEndNotOwned = false;
    }
    d->interimRequest.reset();
}

void SIPCall::EndTransfer(SIPResponseCode code) {
    SIPDialog* d = dialog;
    SIPCall* referCall = ReferCall(d);
    SIPStackServices::Trace(1, "SIPCall::OnSS_CallTransferInitiate%s for %s bend %p\r\n",
                            code == RC_200 ? "Res" : "Err", calledNumberA, d != nullptr ? static_cast<void*>(d->bEnd)
                                                                                       : nullptr);
    if (d == nullptr || d->interimRequest == nullptr)
        return;
    if (referCall != nullptr) {
        SIPStackServices::Trace(1, "SIPCall::OnSS_CallTransferInitiate%s also for %s\r\n",
                                code == RC_200 ? "Res" : "Err", referCall->calledNumberA);
        if (code == RC_200)
            if (auto* aEnd = static_cast<SIPCall*>(d->aEnd.get()))
                std::strncpy(aEnd->calledNumberA, referCall->calledNumberA, sizeof aEnd->calledNumberA - 1);
    }
    const bool goneAlready = code == RC_486 && d->terminated && d->byeed;
    SendNotify(code);
    if (goneAlready)
        return;  // the NOTIFY has ended the call and its dialog
    DissolveTransfer();
    if (code == RC_200 && d->byeed && d->proxyServer != nullptr) {
        // The far end sent its BYE while the transfer ran: now the call ends.
        if (SIPCallServices* aEnd = d->aEnd.get())
            aEnd->OnBye(H323Reason(H323Reason::undefinedReason));
        d->proxyServer->DialogTerminated(d);
    }
}

void SIPCall::OnSS_CallTransferIdentifyRes(CTIdentifyRes& res) {
    // The transferring call asks its record to carry the transfer out.
    SIPCall* transferring = dialog != nullptr ? static_cast<SIPCall*>(dialog->bEnd) : nullptr;
    if (transferring == nullptr) {
        SIPStackServices::Trace(0, "SIPCall::OnSS_CallTransferIdentifyRes call %p: no transferring call\n",
                                static_cast<void*>(this));
        return;
    }
    const char* identity = res.Get(H4502::CTIdentifyRes::callIdentity).Text();
    CTInitiateArg initiate(identity != nullptr ? identity : "", nullptr, nullptr);
    transferring->Invoke(9, initiate, 2);
}

void SIPCall::OnSS_CpRequestDone(bool parked) {
    if (SIPNotifier* notifier = sip != nullptr ? sip->Notifier() : nullptr)
        notifier->NotifyRefer(parked ? RC_200 : RC_486, parkOrbit);
}
