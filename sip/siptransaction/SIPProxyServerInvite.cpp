// The INVITEs that reach a call's user agent from the far end: a new call,
// admitted through the registrar or a trunk or phone registration, checked
// for media and capacity and offered to the call control; a retransmitted or
// overlap-dialled INVITE of a dialog, dropped; and a re-INVITE, which holds,
// retrieves or changes the media of the call.

#include "sip/siptransaction/SIPProxyServer.h"

#include "sip/sipdata/SIPCap.h"
#include "sip/sipdata/SIPMBMediaDesc.h"
#include "sip/sipdata/SIPMBParameter.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgBody.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPRequestLine.h"
#include "sip/siptransaction/SIPCallServices.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPRegistrar.h"
#include "sip/siptransaction/SIPRegistration.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPServerTransaction.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionServices.h"

#include <cstdlib>
#include <memory>

namespace {

// The RTP/AVP audio line of an offer: its address and ports, and the
// direction the far end gives it, mirrored onto media. A far end that only
// sends, or sends nothing, holds the call: the address is then 0.
struct Offer {
    unsigned long address = 0;
    unsigned short port = 0;
    unsigned short controlPort = 0;
    // Tells a body without such a line from a held call, since both leave address at 0.
    bool audio = false;
};

// With a null media only the address and ports are read: the attributes are not looked at, so a
// sendonly line does not set the address to 0. A null body gives an Offer with audio false.
Offer ReadOffer(SIPMsgBody* body, SIPCallMedia* media) {
    Offer offer;
    SIPMBMediaDesc* desc = body != nullptr ? body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio") : nullptr;
    if (desc == nullptr)
        return offer;
    offer.audio = true;
    offer.address = desc->remAddr;
    offer.port = desc->mediaPort;
    offer.controlPort = desc->controlPort;
    if (media == nullptr)
        return offer;
    // Cleared after the audio line is found, so an offer without one leaves the call's former
    // direction alone. An audio line without a direction attribute leaves all four flags false.
    media->sendRecv = media->sendOnly = media->recvOnly = media->inactive = false;
    OSListIterator it(&desc->lines);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* line = static_cast<SIPMBParameter*>(o);
        if (line->Type() != 'a')
            continue;
        const SIPData& attr = line->Field(SIPMBParameter::A_NAME);
        if (attr == "sendonly") {
            // Mirrored: a far end that only sends leaves us receiving. The address 0 is what
            // OnReinvite tests for a hold, so a description whose own address is 0 counts as a
            // hold in the same way.
            media->recvOnly = true;
            offer.address = 0;
        } else if (attr == "inactive") {
            media->inactive = true;
            offer.address = 0;
        } else if (attr == "recvonly") {
            // The far end still listens, so the address stays and this is no hold.
            media->sendOnly = true;
        } else if (attr == "sendrecv") {
            media->sendRecv = true;
        } else {
            // Other attributes, such as rtpmap, do not end the search; the first direction
            // attribute does, through the break below.
            continue;
        }
        break;
    }
    return offer;
}

// An "image" line on a transport we do not carry: a fax offer.
bool OffersFax(SIPMsgBody* body) {
    if (body == nullptr)
        return false;
    SIPMBMediaDesc* image = body->GetMBMediaDesc(SIPMBMediaDesc::TP_NONE, "image");
    return image != nullptr && image->transProto != SIPMBMediaDesc::TP_RTP_AVP &&
           image->transProto != SIPMBMediaDesc::TP_UDPSPRT;
}

// The session interval of a request with Session-Expires: its Min-SE, else
// 180 s. -1 (none) without Session-Expires.
void TakeSessionTimer(SIPMessage* m, SIPDialog* d) {
    // Without the header d keeps the refresher and interval it had, which matters for a dialog
    // that already has a session timer.
    SIPMsgHdr* expires = m->GetMsgHdr(HDR_Session_Expires);
    if (expires == nullptr)
        return;
    d->refresher = expires->GetParamValue("refresher");
    SIPMsgHdr* minSE = m->GetMsgHdr(HDR_Min_SE);
    long secs = minSE != nullptr ? minSE->GetBodyAsNumeric(10) : 180;
    // Accepts 1 to 86399 and falls back to 180 for the rest: a Min-SE of 90 gives 90, one of 0 or
    // 100000 gives 180. The range check comes before the cast to 32 bits.
    d->sessionSecs = secs > 0 && secs < 86400 ? static_cast<int32_t>(secs) : 180;
}

}  // namespace

void SIPProxyServer::OnInviteMethod(std::unique_ptr<SIPMessage> m, const SIPData& contactUser,
                                    const SIPData& requestUser) {
    SIPStackServices::Trace(3, "SIPProxyServer::OnInviteMethod sipmsg %p\n", static_cast<void*>(m.get()));
    SIPDialog* d = FirstDialog();
    // Tested before the dialog: the call's own INVITE belongs to an outgoing dialog of this agent
    // and would otherwise be taken for a re-INVITE of the far end.
    if (!m->fromNetwork)
        return OnLocalInvite(std::move(m));
    if (d != nullptr)
        return OnDialogInvite(std::move(m), d, requestUser);
    SIPRemoteRegistration* g = nullptr;
    // On false m has been answered and is null, so it must not be touched again. On true a null g
    // means a caller of our registrar, which selects the overall limit below instead of a trunk's
    // capacity.
    if (!AdmitCaller(m, &g))
        return;
    // Refused while there is neither dialog nor call, so nothing has to be undone.
    if (OffersFax(m->GetBody())) {
        SIPStackServices::Trace(1, "SIPProxyServer::OnInviteMethod fax offer refused\n");
        return Refuse(std::move(m), RC_488);
    }
    if (g != nullptr) {
        // Calls in both directions share the capacity: with capacity 2, one incoming and one
        // outgoing call make 1 + 1 >= 2 and this INVITE is refused. The new call is not yet in
        // inCalls.
        const int in = static_cast<int>(g->inCalls.size());
        const int out = static_cast<int>(g->outCalls.size());
        if (in + out >= g->capacity) {
            SIPStackServices::Trace(1, "SIPProxyServer::ReceiveRequest Capacity Exceeded %s capacity %d incalls %d outcalls %d",
                                    g->moduleAddr.c_str(), g->capacity, in, out);
            // Set before the move, after which m is null.
            m->errorText = SIPData("Capacity Exceeded");
            return Refuse(std::move(m), RC_403);
        }
    } else if (sip->IncomingCallCount() >= kMaxIncomingCalls) {
        // This call is not made yet, so with 20 calls counted the INVITE at hand would be the
        // 21st.
        SIPStackServices::Trace(1, "SIPProxyServer::ReceiveRequest Capacity Exceeded: %d incoming calls\n",
                                kMaxIncomingCalls);
        m->errorText = SIPData("Capacity Exceeded");
        return Refuse(std::move(m), RC_403);
    }
    NewIncomingCall(std::move(m), g, contactUser, requestUser);
}

// ---- Admission -----------------------------------------------------------------------------------

bool SIPProxyServer::AdmitCaller(std::unique_ptr<SIPMessage>& m, SIPRemoteRegistration** g) {
    SIPRegistrar* registrar = sip->Registrar();
    // Escapes are converted before the look-up, so an escaped user finds its registration. Without
    // a From header the address is empty, the registrar is not asked, and the caller can be
    // admitted only through a trunk or phone registration.
    SIPData aor = m->from != nullptr ? m->from->GetAddressOfRecord().ConvertEscaped() : SIPData();
    SIPRegistration* r = registrar != nullptr && !aor.empty() ? registrar->FindRegistration(aor) : nullptr;
    if (r != nullptr && r->Admitted()) {
        // A registered phone calls from where it registered; from
        // elsewhere it proves its password.
        const bool fromThere = r->receivedAddr == m->receiveAddress && r->receivedPort == m->receivePort &&
                               r->receivedTransport == m->receiveTransport;
        // Address, port and transport must all match; a phone that calls from the same address but
        // another port goes on to the password check.
        if (fromThere)
            return true;
        SIPMsgHdr* credentials = m->GetMsgHdr(HDR_Proxy_Authorization);
        // Without a password there is nothing a challenge could verify, so the caller is refused
        // at once.
        if (r->password.empty()) {
            SIPStackServices::Trace(1, "SIPProxyServer::ReceiveRequest INVITE FORBIDDEN NOT FROM THE REGISTERED ADDRESS\n");
            Refuse(std::move(m), RC_403);
            return false;
        }
        if (credentials != nullptr && registrar->AuthenticateReg(r, credentials, "INVITE", m.get()))
            return true;
        // Failed credentials end in 403 unless the nonce was stale. A stale nonce, like a request
        // without credentials, leads to a new challenge, so the phone can try again.
        if (credentials != nullptr && !r->staleNonce) {
            SIPStackServices::Trace(1, "SIPProxyServer::ReceiveRequest INVITE FORBIDDEN AUTHENTICATION FAILS\n");
            Refuse(std::move(m), RC_403);
            return false;
        }
        Challenge(std::move(m), r);
        return false;
    }
    // Relies on the request having a usable request line, which is checked before requests are
    // dispatched.
    const GenericURI* uri = m->GetReqLine()->GetURI();
    *g = sip->CallerRegistration(m.get(), uri->user);
    if (*g != nullptr)
        return true;
    SIPStackServices::Trace(1, "SIPProxyServer::ReceiveRequest INVITE FORBIDDEN NO REMOTE REGISTRATION\n");
    Refuse(std::move(m), RC_403);
    return false;
}

void SIPProxyServer::Challenge(std::unique_ptr<SIPMessage> m, SIPRegistration* r) {
    // Formed before m is deleted, because it is built from that request.
    std::unique_ptr<SIPMessage> challenge(sip->Registrar()->FormChallenge(m.get(), RC_407, r->staleNonce));
    m.reset();
    SIPStackServices::Trace(1, "SIPProxyServer::ReceiveRequest ReceiveFromTU msg %p\n",
                            static_cast<void*>(challenge.get()));
    // The transaction gets the challenge by release. Without a current transaction nothing is sent
    // and the unique_ptr deletes it.
    if (SIPTransaction* st = GetTransaction(GetCurrST(), "CURRST"); st != nullptr && challenge != nullptr)
        st->ReceiveFromTU(challenge.release());
    // The phone replies to a 407 with a new INVITE, so an agent made just for this one has no
    // further use.
    EndIfUnused();
}

// ---- INVITEs of a dialog -----------------------------------------------------------------------------

void SIPProxyServer::OnDialogInvite(std::unique_ptr<SIPMessage> m, SIPDialog* d, const SIPData& requestUser) {
    // Overlap digits come in a new INVITE without our tag; a re-INVITE of
    // the confirmed dialog may address our Contact, whose user differs
    // from the first Request-URI's.
    if (m->toTag.empty() && !requestUser.empty() && requestUser.length() != d->localUser.length()) {
        // Lengths are compared, not digits: with localUser "12", an INVITE without To tag for
        // "123" ends here. It is deleted on return and gets no answer from this method.
        SIPStackServices::Trace(1, "SIPProxyServer::OnInviteMethod SIP OVERLAP DIAL NO CANCEL reqlineuser %s destuser %s\n",
                                requestUser.c_str(), d->localUser.c_str());
        return;
    }
    // remoteCSeq holds the number of the last INVITE taken, set by NewIncomingCall and then by
    // OnReinvite, so an equal number is a repeat.
    if (d->remoteCSeq == m->cseqNumberText) {
        SIPStackServices::Trace(1, "SIPProxyServer::OnInviteMethod DUPLICATE / RETRY INVITE remseqno %s cseq %s\n",
                                d->remoteCSeq.c_str(), m->cseqNumberText.c_str());
        return;
    }
    OnReinvite(std::move(m), d);
}

void SIPProxyServer::OnReinvite(std::unique_ptr<SIPMessage> m, SIPDialog* d) {
    SIPStackServices::Trace(1, "SIPProxyServer::OnInviteMethod SIP REINVITE\n");
    SIPCallServices* call = d->aEnd.get();
    // The dialog needs its own copy, since m itself is given away to Send200OK.
    d->reinviteCopy.reset(m->Duplicate());
    // Recorded before the answer, so that a retransmission of this re-INVITE is dropped by
    // OnDialogInvite.
    d->remoteCSeq = m->cseqNumberText;
    if (m->GetMsgHdr(HDR_Session_Expires) != nullptr) {
        TakeSessionTimer(m.get(), d);
        // The far end refreshes the session: our timer waits for our own
        // next INVITE's answer.
        d->StopSessionTimer();
    }
    // A re-INVITE may move the far end's Contact; without one the former target stays valid.
    if (!m->contactURIText.empty())
        d->remoteTarget = m->contactURIText;
    // No offer to act on: hold state, caps and payload type stay as they are.
    if (call == nullptr || m->GetBodyText().empty())
        return Send200OK(m.release());
    SIPMsgBody* body = m->GetBody();
    // Passing the call also sets its direction flags, which must be done before Send200OK forms
    // the answer.
    Offer offer = ReadOffer(body, call);
    // audio is true only when this same look-up succeeded in ReadOffer, so neither body nor the
    // description can be null here.
    if (offer.audio)
        d->remoteMediaAddress = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio")->remAddrText;
    SIPStackServices::Trace(1, "SIPProxyServer::ReceiveRequest SIP REINVITE - %lx:%u\n", offer.address,
                            static_cast<unsigned>(offer.port));
    // The hold, retrieve or change is reported to the call, and the 200 OK
    // answers with our media in the direction that mirrors the offer's.
    if (offer.address == 0) {
        // A repeated hold is answered but not reported to the call twice.
        if (!d->holding) {
            d->holding = true;
            call->OnHoldStateChange(true, 0, offer.port);
        }
        // Returns before SetTheCaps, so the payload type from before the hold is still there to
        // compare with when the call is retrieved.
        return Send200OK(m.release());
    }
    // Saved first, because SetTheCaps gets a pointer to remotePayloadType and may overwrite it.
    const int old = call->remotePayloadType;
    SIPCallServices::SetTheCaps(&call->remoteCaps, &call->remotePayloadType, body, "audio");
    bool changed;
    // With several caps the media count as unchanged while the old payload type is still among
    // them: old 0 with 8 and 0 offered is no change, old 0 with 8 and 18 is one.
    if (call->remoteCaps.count >= 2) {
        changed = true;
        OSListIterator it(&call->remoteCaps);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            if (static_cast<SIPCap*>(o)->payloadType == old)
                changed = false;
    } else {
        // With fewer than two caps the payload type itself decides.
        changed = call->remotePayloadType != old;
    }
    if (d->holding) {
        // A retrieve already hands the new address and port to the call, so a codec change in the
        // same offer needs no second report.
        d->holding = false;
        call->OnHoldStateChange(false, offer.address, offer.port);
    } else if (changed) {
        // A change without hold is reported as a hold followed at once by a retrieve. The flag is
        // set ahead of each report, so it agrees with what the call is being told, and ends false.
        d->holding = true;
        call->OnHoldStateChange(true, offer.address, offer.port);
        d->holding = false;
        call->OnHoldStateChange(false, offer.address, offer.port);
    }
    Send200OK(m.release());
}

// ---- A new call --------------------------------------------------------------------------------------

void SIPProxyServer::NewIncomingCall(std::unique_ptr<SIPMessage> owned, SIPRemoteRegistration* g,
                                     const SIPData& contactUser, const SIPData& requestUser) {
    // The unique_ptr owns the dialog until it joins dialogs below; the early return for a refused
    // call deletes it.
    auto dialog = std::make_unique<SIPDialog>(this, owned->callId, owned->toTag, owned->fromTag);
    SIPDialog* d = dialog.get();
    d->localUser = requestUser;
    d->remoteUser = contactUser;
    SIPCallServices* call = sip->NewIncomingCall(d);
    if (call == nullptr)
        return Refuse(std::move(owned), RC_403);
    d->SetAEnd(call);
    if (g != nullptr) {
        // From here the call counts against the capacity tested in OnInviteMethod, even while its
        // media are still being checked.
        g->inCalls.push_back(call);
        SIPStackServices::Trace(1, "SIPProxyServer::ReceiveRequest Current Capacity %s capacity %d incalls %d outcalls %d",
                                g->moduleAddr.c_str(), g->capacity, static_cast<int>(g->inCalls.size()),
                                static_cast<int>(g->outCalls.size()));
    }
    // The dialog keeps the INVITE from here on.
    SIPMessage* m = owned.release();
    d->SetDialogInitialReqMsg(m);
    TakeSessionTimer(m, d);
    SetPSInitialReqMsg(m);
    d->initialCSeq = m->cseqNumberText;
    // Moves on with each re-INVITE, while initialCSeq keeps the number of this first INVITE.
    d->remoteCSeq = m->cseqNumberText;
    d->fromURI = m->fromURIText;
    d->toURI = m->toURIText;
    d->remoteTarget = m->contactURIText;
    OSIndirectList recordRoutes(0);
    m->GetMsgHdrs(&recordRoutes, HDR_Record_Route);
    OSListIterator it(&recordRoutes);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        SIPData host = h->uri ? (h->uri->host.empty() ? h->uri->address : h->uri->host) : SIPData();
        // Our own entries are left out, or requests in the dialog would be routed back to
        // ourselves. The others keep the order of the message, as the called side's route set
        // requires.
        if (host == sip->localAddrText || host == localAddrText)
            continue;
        // Duplicated so that the route set does not share header objects with the message.
        if (SIPMsgHdr* copy = h->Duplicate())
            d->routeSet.Append(copy);
    }
    recordRoutes.Flush();
    SIPMsgBody* body = m->GetBody();
    // Judged by the text, not by the parsed body: a body that does not parse still counts as an
    // offer, not as an INVITE without one.
    const bool hasBody = !m->GetBodyText().empty();
    if (hasBody) {
        if (body != nullptr) {
            // Modem relay and video come with the audio offer.
            if (body->GetMBMediaDesc(SIPMBMediaDesc::TP_UDPSPRT, "audio") != nullptr)
                call->ProcessInUDPSPRT(body, "audio");
            if (SIPMBMediaDesc* audio = body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "audio"))
                d->remoteMediaAddress = audio->remAddrText;
            if (body->GetMBMediaDesc(SIPMBMediaDesc::TP_RTP_AVP, "video") != nullptr)
                call->ProcessInRTPAVPVideo(body);
        }
        // Must come before the first cap is read below, since this call fills remoteCaps.
        SIPCallServices::SetTheCaps(&call->remoteCaps, &call->remotePayloadType, body, "audio");
    }
    // The agent takes the dialog over before the refusals below, which end it through
    // DialogTerminated.
    dialogs.Append(dialog.release());
    call->TakeInvite(m, g, requestUser);
    Offer offer = hasBody ? ReadOffer(body, call) : Offer();
    auto* cap = static_cast<SIPCap*>(call->remoteCaps.FirstObject());
    // The media are checked before the call control hears of the call.
    if (hasBody && cap == nullptr) {
        SIPStackServices::Trace(1, "SIPProxyServer::ReceiveRequest INVITE without usable audio refused\n");
        // Set before FormErrorResponse, which gets no code of its own and works from the message.
        m->errorCode = RC_488;
        sip->FormErrorResponse(m);
        d->finalResponse = true;
        // Deletes d and its call, and may end the agent, so nothing of them may be used
        // afterwards.
        DialogTerminated(d);
        return;
    }
    if (sip->OfferIncomingCall(call) == 0) {
        SIPStackServices::Trace(1, "SIPProxyServer::ReceiveRequest INVITE FORBIDDEN PICKUP/CALL NOT ALLOWED\n");
        m->errorCode = RC_403;
        sip->FormErrorResponse(m);
        // Unlike the 488 above, this refusal comes after the call was offered, so the call is told
        // of its end before it is deleted.
        call->OnBye(H323Reason(H323Reason::undefinedReason));
        DialogTerminated(d);
        return;
    }
    // Sent once the call is accepted and before the call acts on the INVITE. If the current
    // transaction is missing or no server transaction, no 100 goes out here.
    if (auto* st = dynamic_cast<SIPServerTransaction*>(GetTransaction(GetCurrST(), "CURRST")))
        st->Send100Trying(m);
    // Without an offer the call gets a null cap and zero addresses. With one, RTP and its control
    // port share the same address, which is 0 when the caller starts the call on hold.
    if (!hasBody)
        call->OnInvite(nullptr, 0, 0, 0, 0);
    else
        call->OnInvite(cap, offer.address, offer.port, offer.address, offer.controlPort);
}
