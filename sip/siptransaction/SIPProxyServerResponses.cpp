// The per-call user agent's handling of the responses to its requests:
// provisional answers, 2xx and failures, sorted by class. They keep the
// dialog's identity, report progress and answers to the call, acknowledge a
// 2xx, release the call on a failure with its release reason, turn a
// redirection into a rerouting invoke towards the record and switch off a
// trunk that reports a service failure.

#include "h323/CallReroutingArg.h"
#include "h323/H323Reason.h"
#include "h323/tables/H4503_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSTrigger.h"
#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMBMediaDesc.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/siptransaction/SIPCallServices.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionServices.h"

#include <memory>

namespace {

// H.450.3 callRerouting, its diversion reason "unconditional".
constexpr int kCallRerouting = 19;
constexpr int kReasonUnconditional = 1;
// The Q.850 cause "network out of order" in a Reason header of a 503.
const char kServiceFailureCause[] = "38";

// The RTP/AVP audio line of body: its address and ports (0 without one).
struct AudioLine {
    unsigned long address = 0;
    unsigned short port = 0;
    unsigned short controlPort = 0;
    bool present = false;
};

AudioLine AudioOf(SIPMsgBody* body) {
    AudioLine a;
    if (body == nullptr)
        return a;
    SIPMBMediaDesc* desc = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio");
    if (desc == nullptr)
        return a;
    a.present = true;
    a.address = desc->remAddr;
    a.port = desc->mediaPort;
    a.controlPort = desc->controlPort;
    return a;
}

// An answer's udpsprt audio line goes to the call's modem-relay
// translation, its video line to the video one.
void ReadVideoAndModemRelay(SIPCallServices& call, SIPMsgBody* body) {
    if (body == nullptr)
        return;
    if (body->GetMBMediaDesc(SIPMBMediaDesc::TP_UDPSPRT, "audio") != nullptr)
        call.ProcessInUDPSPRT(body, "audio");
    call.ProcessInRTPAVPVideo(body);
}

bool AllDecimal(const SIPData& text) {
    for (char c : text.View())
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The host of a Record-Route header's URI.
SIPData RouteHost(const SIPMsgHdr* h) { return h->uri ? h->uri->host : SIPData(); }

}  // namespace

void SIPProxyServer::ReceiveResponse(SIPMessage* m) {
    std::unique_ptr<SIPMessage> owned(m);
    if (m == nullptr)
        return;
    SIPResponseCode code = m->GetResponseCode();
    SIPTransaction* st = GetTransaction(GetCurrST(), "CURRST");
    if (SIPDialog* d = FirstDialog())
        d->responseReceived = true;
    if (code >= RC_100 && code <= RC_183)
        return OnRespGESIP100LTSIP200(owned.release(), st, code);
    if (code == RC_200 || code == RC_202)
        return OnRespGESIP200LTSIP300(owned.release(), st, code);
    if (code >= RC_300 && code < RC_NoCode)
        return OnRespGESIP300LTSIPNoCode(owned.release(), st, code);
}

void SIPProxyServer::OnRespGESIP100LTSIP200(SIPMessage* m, SIPTransaction* st, SIPResponseCode code) {
    std::unique_ptr<SIPMessage> owned(m);
    if (SIPTransaction* ct = GetTransaction(GetCurrCT(), "CURRCT"))
        ct->SetTimer(SIPTransaction::C, SIPTransaction::kTimerC);
    SIPDialog* d = FirstDialog();
    if (st != nullptr || d == nullptr)
        return;
    if (!m->toTag.empty() && d->toTag.empty())
        d->toTag = m->toTag;
    SIPCallServices* call = d->aEnd.get();
    if (call == nullptr)
        return;
    // A provisional answer to a re-INVITE is no progress of the call.
    if (d->acked)
        return;
    if (d->cancelOnProvisional) {
        // The call was released before this first answer: now the CANCEL
        // may go, and the released call hears nothing of the ringing.
        d->cancelOnProvisional = false;
        SIPStackServices::Trace(1, "SIPProxyServer::ReceiveResponse dialog %p: the waiting CANCEL goes\n",
                                static_cast<void*>(d));
        if (SIPMessage* cancel = FormCancel(d, call))
            sip->OnOutgoingCancel(call, cancel);
        return;
    }
    switch (code) {
    case RC_183: {
        if (!m->contactURIText.empty()) {
            d->remoteTarget = m->contactURIText;
            if (SIPTransaction* ct = GetTransaction(GetCurrCT(), "CURRCT"))
                ct->ackTarget = m->contactURIText;
        }
        SIPMsgBody* body = m->GetBody();
        if (body == nullptr)
            return;
        AudioLine audio = AudioOf(body);
        ReadVideoAndModemRelay(*call, body);
        SIPCallServices::SetTheCaps(&call->remoteCaps, &call->remotePayloadType, body, "audio");
        auto* first = static_cast<SIPCap*>(call->remoteCaps.FirstObject());
        call->OnSessionProgress(first, audio.address, audio.port, audio.address, audio.controlPort);
        return;
    }
    case RC_180:
        call->OnRinging();
        return;
    case RC_100:
        call->OnTrying();
        return;
    default:
        return;
    }
}

void SIPProxyServer::OnRespGESIP200LTSIP300(SIPMessage* m, SIPTransaction* st, SIPResponseCode code) {
    std::unique_ptr<SIPMessage> owned(m);
    SIPDialog* d = FirstDialog();
    if (st != nullptr || d == nullptr)
        return;
    d->finalResponse = true;
    if (!m->toTag.empty() && d->toTag.empty())
        d->toTag = m->toTag;
    SIPCallServices* call = d->aEnd.get();
    if (call == nullptr || m->methodText != "INVITE") {
        if (!d->disconnecting || (m->methodText != "BYE" && m->methodText != "CANCEL"))
            return;
        SIPStackServices::Trace(1, "SIPProxyServer::ReceiveResponse (BYE/CANCEL) ACK FOR DIALOG %p\n",
                                static_cast<void*>(d));
        if (m->methodText == "CANCEL") {
            if (d->overlapCancel)
                d->disconnecting = false;
            return;
        }
        owned.reset();
        DialogTerminated(d);
        return;
    }
    if (code == RC_202)
        return;
    if (!m->toTag.empty() && (d->fromTag.empty() || m->toTag != d->fromTag))
        d->toTag = m->toTag;
    if (!m->contactURIText.empty())
        d->remoteTarget = m->contactURIText;
    if (d->routeSet.count == 0) {
        OSIndirectList records(0);
        m->GetMsgHdrs(&records, HDR_Record_Route);
        OSListIterator it(&records);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* h = static_cast<SIPMsgHdr*>(o);
            SIPData host = RouteHost(h);
            if (host == sip->localAddrText || host == localAddrText)
                continue;
            if (SIPMsgHdr* copy = h->Duplicate())
                d->routeSet.Insert(copy);
        }
        records.Flush();
    }
    SIPMsgBody* body = m->GetBody();
    AudioLine audio = AudioOf(body);
    SIPCallServices::SetTheCaps(&call->remoteCaps, &call->remotePayloadType, body, "audio");
    if (!d->acked && d->releasedUnanswered) {
        // The answer crossed our CANCEL (or came before the provisional
        // answer it waited for): the call was released, so the INVITE is
        // acknowledged and the dialog it made ended with BYE.
        SIPStackServices::Trace(1, "SIPProxyServer::ReceiveResponse 2xx after our CANCEL: ACK, then BYE\n");
        d->cancelOnProvisional = false;
        auto* first = static_cast<SIPCap*>(call->remoteCaps.FirstObject());
        SendAck(m, call->offerSent ? nullptr : first);
        d->acked = true;
        EndCall(d, call->releaseReason);
        return;
    }
    if (!audio.present || call->remoteCaps.count == 0) {
        // Our offer went unanswered: the INVITE is acknowledged, so that
        // the far end stops resending its 2xx, and the call it set up is
        // ended at once.
        SIPStackServices::Trace(0, "SIPProxyServer::ReceiveResponse 2xx without usable SDP: ACK, then BYE\n");
        SendAck(m, nullptr);
        d->acked = true;
        EndCall(d, H323Reason(H323Reason::destinationRejection));
        return;
    }
    ReadVideoAndModemRelay(*call, body);
    auto* first = static_cast<SIPCap*>(call->remoteCaps.FirstObject());
    SendAck(m, call->offerSent ? nullptr : first);
    if (SIPMsgHdr* se = m->GetMsgHdr(HDR_Session_Expires)) {
        d->sessionSecs = static_cast<int32_t>(se->GetBodyAsNumeric(10));
        d->refresher = se->GetParamValue("refresher");
        if (d->refresher == "uac")
            d->sessionSecs /= 2;
        d->StartSessionTimer();
    }
    call->OnInviteOk(first, audio.address, audio.port, audio.address, audio.controlPort);
    d->acked = true;
    if (audio.present) {
        if (SIPMBMediaDesc* desc = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio"))
            d->remoteMediaAddress = desc->remAddrText;
    }
    if (call->mediaWasLocal) {
        call->mediaAddr = call->parkedMediaAddr;
        call->mediaWasLocal = false;
        call->parkedMediaAddr.Erase();
        if (SIPMessage* invite = call->FormInvite(nullptr))
            sip->SendInvite(call, invite);
    }
}

void SIPProxyServer::OnRespGESIP300LTSIPNoCode(SIPMessage* m, SIPTransaction* st, SIPResponseCode code) {
    std::unique_ptr<SIPMessage> owned(m);
    SIPDialog* d = FirstDialog();
    SIPCallServices* call = d != nullptr ? d->aEnd.get() : nullptr;
    if (st == nullptr && d != nullptr && d->IsService()) {
        // Our park REFER or pickup SUBSCRIBE refused (a challenge too: it
        // is not answered).
        d->finalResponse = true;
        return EndService(d, "refused");
    }
    if (st != nullptr || call == nullptr)
        return;
    if (m->methodText == "REFER") {
        // A transfer the far end refuses leaves both calls as they are.
        SIPStackServices::Trace(1, "SIPProxyServer::ReceiveResponse REFER of call %p refused: %d\n",
                                static_cast<void*>(call), static_cast<int>(code));
        if (call->transferPartner != nullptr && call->transferPartner->transferPartner == call) {
            call->transferPartner->referPending = false;
            call->transferPartner->transferPartner = nullptr;
        }
        call->referPending = false;
        call->transferPartner = nullptr;
        return;
    }
    d->finalResponse = true;
    auto release = [&](int reason) {
        call->OnBye(H323Reason(static_cast<H323Reason::ReleaseReason>(reason)));
        owned.reset();
        DialogTerminated(d);
    };
    const bool invite = m->methodText == "INVITE";
    switch (code) {
    case RC_301:
    case RC_302: {
        SIPMsgHdr* contact = m->GetMsgHdr(HDR_Contact);
        if (contact == nullptr || !contact->uri)
            return release(H323Reason::undefinedReason);
        SIPData user = contact->uri->user;
        SIPStackServices::Trace(1, "SIPProxyServer::OnRespGESIP300LTSIPNoCode 301/302 contact %s\n", user.c_str());
        CallReroutingArg argument(kReasonUnconditional, 1);
        argument.AddCalledAddress(AllDecimal(user) ? H4503::AliasAddress::dialedDigits : H4503::AliasAddress::h323_ID,
                                  user.c_str());
        call->Invoke(kCallRerouting, static_cast<OSBuf*>(argument), 0);
        return;
    }
    case RC_401:
    case RC_407:
        if (m->methodText == "BYE") {
            // Our BYE is answered once for its own challenge; refused, the
            // dialog ends.
            if (!call->OnByeChallenge(m, code)) {
                owned.reset();
                DialogTerminated(d);
            }
            return;
        }
        if (!invite) {
            // A challenged NOTIFY is not answered here.
            return;
        }
        if (call->OnProxyAuthenticationRequired(m, code))
            return;
        return release(H323Reason::unreachableDestination);
    case RC_486:
    case RC_603:
        return release(H323Reason::inConf);
    case RC_487: {
        // Only the end of the INVITE now under way ends the call: a late
        // 487 of one cancelled for more digits names another branch.
        const SIPMessage* current = d->initialRequest.get();
        if (current != nullptr && (m->branch != current->branch || m->cseqNumber != current->cseqNumber)) {
            SIPStackServices::Trace(1, "SIPProxyServer::ReceiveResponse 487 of an earlier INVITE: ignored\n");
            return;
        }
        if (d->overlapCancel)
            return;
        if (call->referPending && call->transferPartner != nullptr && call->transferPartner->transferPartner == call) {
            call->transferPartner->transferPartner = nullptr;
            call->transferPartner = nullptr;
        }
        return release(call->releaseReason.GetReason());
    }
    case RC_491:
        if (call->referPending && invite) {
            SIPCap* matched = call->MatchCapability();
            SIPMessage* initial = d->initialRequest.get();
            AudioLine audio = AudioOf(initial != nullptr ? initial->GetBody() : nullptr);
            call->OnInviteOk(matched, audio.address, audio.port, audio.address, audio.controlPort);
            return;
        }
        if (invite && d->acked) {
            // Our re-INVITE crossed one of the far end's: it goes again
            // after a while, and the call stays as it is.
            call->OnReinviteGlare();
            return;
        }
        return release(H323Reason::destinationRejection);
    case RC_481:
        if (invite || m->methodText == "BYE")
            return release(H323Reason::unreachableDestination);
        return;
    case RC_503:
        CheckTrunk(m, call);
        return release(H323Reason::adaptiveBusy);
    default:
        break;
    }
    if (code >= RC_400 && code <= RC_493)
        return release(H323Reason::unreachableDestination);
    if (code >= RC_500)
        return release(H323Reason::adaptiveBusy);
    return release(H323Reason::undefinedReason);
}

void SIPProxyServer::CheckTrunk(SIPMessage* m, SIPCallServices* call) {
    SIPMsgHdr* reason = m->GetMsgHdr(HDR_Reason);
    if (reason == nullptr || !call->trunkSet)
        return;
    SIPData protocol = reason->GetBodyBefore(";", true, true);
    SIPData cause = reason->GetParamValue("cause");
    if (protocol != "Q.850" || cause != kServiceFailureCause)
        return;
    SIPRemoteRegistration* trunk = sip->TrunkRegistration(call->trunkGuid);
    if (trunk == nullptr)
        return;
    trunk->optok = false;
    SIPStackServices::Trace(1, "SIPProxyServer::OnRespGESIP300LTSIPNoCode SERVICE FAILURE. Deactivate Trunk\n");
    SIPData address = trunk->sendAddr;
    sip->OnDeactivated(call->trunkGuid, const_cast<char*>(address.c_str()));
    trunk->opttries = 0;
    if (trunk->kaTimer != nullptr)
        trunk->kaTimer->SetTimer(kTrunkRetestMs);
}
