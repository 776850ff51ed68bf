/*
 * Sends SUBSCRIBE requests for subscriptions built from a registration, and sorts what comes back
 * by dialog. AddSubscription copies the registration's addresses into a new subscription, lists it
 * and passes it to SendSubscribeRequest, which forms the message and hands it to the stack.
 * ReceiveRequest and ReceiveResponse both find their subscription through GetSubscription, which
 * compares Call-ID and tags. Those identifiers fill in along the way: the Call-ID at creation, our
 * tag from the first SUBSCRIBE that forms, the notifier's tag from the messages that come back.
 */
#include "sip/siptransaction/SIPSubscriber.h"

#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageLine.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/siptransaction/SIPEvent.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPSubscription.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionServices.h"

SIPSubscriber::SIPSubscriber(SIPTransactionServices* stack) : SIPTransactionUser(stack) {}

SIPSubscriber::~SIPSubscriber() {
    // A transaction keeps a plain pointer to its user and calls through it in Report and
    // Terminate, so the transactions are ended while this object still exists.
    OSIndirectList cts(0);
    GetCTS(&cts);
    OSListIterator it(&cts);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* t = static_cast<SIPTransaction*>(o);
        CTSRemove(t);
        sip->TransactionTerminated(t);
    }
    cts.Flush();
    subscriptions.Flush();
}

// Returns null for a null package or registration. A non-null result says that the subscription is
// listed, not that its SUBSCRIBE formed. The list owns it.
SIPSubscription* SIPSubscriber::AddSubscription(const char* package, SIPRemoteRegistration* r) {
    if (package == nullptr || r == nullptr)
        return nullptr;
    auto* s = new SIPSubscription(this);
    s->sendAddr = r->sendAddr;
    s->sendPort = SIPData(static_cast<int>(r->registrarPort));
    s->sendTransport = r->transport;
    // For example, a fromUri of "sip:200@pbx" becomes "sip:200@pbx;user=phone".
    s->requestUri = r->fromUri + ";user=phone";
    s->subscriberUri = r->fromUri + ";user=phone";
    s->notifierUri = r->toUri + ";user=phone";
    s->contactUri = r->contactOverride + ";user=phone";
    s->viaUri = r->viaSentBy;
    s->SetName(r->user.c_str());
    // Set once, because GetSubscription matches on it: later SUBSCRIBEs must carry the same
    // Call-ID.
    s->callId = SIPTransactionServices::CallIdentifier();
    s->AddEvent(SIPData(package), SIPData(), kLifetime);
    subscriptions.Append(s);
    SendSubscribeRequest(s);
    return s;
}

// Serves the first SUBSCRIBE and later ones alike; which tags are already known makes the
// difference between them.
bool SIPSubscriber::SendSubscribeRequest(SIPSubscription* s) {
    SIPMessageTemplate t(SIP_REQUEST, s->recvTransport);
    t.AddLine(SIP_SUBSCRIBE)->SetURI(s->requestUri);
    t.AddLine(HDR_Via)->SetURI(s->viaUri);
    SIPMessageLine* from = t.AddLine(HDR_From);
    from->SetURI(s->subscriberUri);
    if (s->name[0] != '\0')
        from->SetDisplayName(s->name);
    from->SetRandStr(s->subscriberTag);
    from->SetBoolVal(true);
    SIPMessageLine* to = t.AddLine(HDR_To);
    to->SetURI(s->notifierUri);
    // Until the notifier has given its tag, To goes out without one, which marks a request that
    // opens a dialog.
    if (!s->notifierTag.empty()) {
        to->SetRandStr(s->notifierTag);
        to->SetBoolVal(true);
    }
    t.AddLine(HDR_Contact)->SetURI(s->contactUri);
    t.AddLine(HDR_Call_ID)->SetRandStr(s->callId);
    // Counted up before the message is formed, so a SUBSCRIBE that fails to form still uses up a
    // number.
    s->subscribeCSeq++;
    t.AddLine(HDR_CSeq)->SetValue(s->subscribeCSeq.ConvertInt());
    t.AddLine(HDR_User_Agent);
    t.AddLine(HDR_Allow);
    t.AddLine(HDR_Max_Forwards)->SetValue(70);
    t.AddLine(HDR_Event)->SetRandStr("message-summary");
    t.AddLine(HDR_Expires)->SetValue(kLifetime);
    t.AddLine(HDR_Accept)->SetRandStr("application/simple-message-summary");
    t.AddLine(HDR_Content_Length)->SetValue(0);
    SIPMessage* subscribe = t.FormSIPMessage();
    if (subscribe == nullptr) {
        SIPStackServices::Trace(0, "SIPSubscriber::SendSubscribeRequest SUBSCRIBE did not form\n");
        return false;
    }
    // Only the first SUBSCRIBE finds this empty. The tag it was formed with is kept, since
    // GetSubscription skips a subscription without one and later SUBSCRIBEs must repeat it.
    if (s->subscriberTag.empty())
        s->subscriberTag = subscribe->fromTag;
    subscribe->SetSendInfo(s->sendAddr, s->sendPort, s->sendTransport);
    sip->OnOutgoingSubscribe(this, subscribe);
    return true;
}

SIPSubscription* SIPSubscriber::GetSubscription(SIPMessage* m) {
    OSListIterator it(&subscriptions);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* s = static_cast<SIPSubscription*>(o);
        // Our tag may stand on either side: in a NOTIFY we are the To party, in an answer to our
        // SUBSCRIBE the From party. With our tag "a1", both To "a1" and From "a1" match.
        if (s->callId != m->callId || s->subscriberTag.empty())
            continue;
        if (s->subscriberTag != m->fromTag && s->subscriberTag != m->toTag)
            continue;
        // An empty notifierTag excludes nothing, as the other side's tag is not known yet.
        if (!s->notifierTag.empty() && s->notifierTag != m->toTag && s->notifierTag != m->fromTag)
            continue;
        if (s->notifierTag.empty())
            s->notifierTag = m->toTag;
        return s;
    }
    return nullptr;
}

void SIPSubscriber::ReceiveRequest(SIPMessage* m) {
    if (m == nullptr)
        return;
    m->errorCode = RC_NoCode;
    // A request other than NOTIFY is treated as having no subscription and gets 481 too.
    SIPSubscription* s = m->GetMethod() == SIP_NOTIFY ? GetSubscription(m) : nullptr;
    if (s == nullptr) {
        m->errorCode = RC_481;
        sip->FormErrorResponse(m);
        delete m;
        return;
    }
    // The answer repeats the Vias in their order of arrival, then To, From, Call-ID and CSeq, by
    // which the sender matches it. They are duplicates because m is deleted at the end.
    OSIndirectList headers(0);
    OSListIterator it(&m->headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPMsgHdr*>(o)->kind == HDR_Via)
            headers.Append(static_cast<SIPMsgHdr*>(o)->Duplicate());
    for (SIPMsgHdr* h : {m->to, m->from, m->callIdHdr, m->cseq})
        if (h != nullptr)
            headers.Append(h->Duplicate());
    headers.Append(new SIPMsgHdr("Max-Forwards", 70, HDR_Max_Forwards));
    headers.Append(new SIPMsgHdr("Content-Length", "0", HDR_Content_Length));
    SIPMessage* ok = SIPStackServices::FormResponseMessage(RC_200, SIPData(), &headers);
    // The answer goes where the NOTIFY came from.
    if (!m->sendAddress.empty())
        ok->SetSendInfo(m->sendAddress, m->sendPort, m->sendTransport);
    else
        ok->SetSendInfo(s->sendAddr, s->sendPort, s->sendTransport);
    SIPStackServices::Trace(2, "SIPSubscriber::ReceiveRequest 200OK ReceiveFromTU msg %p\n", static_cast<void*>(ok));
    // The server transaction stores the answer and owns it from here. Without a transaction
    // nothing is sent and the answer must be deleted here.
    if (SIPTransaction* st = GetCurrST())
        st->ReceiveFromTU(ok);
    else
        delete ok;
    delete m;
}

void SIPSubscriber::ReceiveResponse(SIPMessage* m) {
    if (m == nullptr)
        return;
    // An answer that matches no subscription is deleted without a trace. A code other than 200 is
    // only traced: the subscription stays listed.
    if (SIPSubscription* s = GetSubscription(m)) {
        const SIPResponseCode code = m->GetResponseCode();
        if (code == RC_200)
            s->notifierTag = m->toTag;
        else
            SIPStackServices::Trace(0, "SIPSubscriber::ReceiveResponse - some intermediate/error resp %d\n",
                                    static_cast<int>(code));
    }
    delete m;
}
