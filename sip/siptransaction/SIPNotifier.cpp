/*
 * Turns message-waiting counts, park results and subscription events into NOTIFYs that the stack
 * sends with the addresses and dialog data of the subscription. Events wait in one of three queues
 * by package; the timer runs a cycle that applies stored updates, empties the summary and refer
 * queues and then ages the subscriptions. Queues and subscriptions share the same event objects,
 * so an event has to leave its queue before it is destroyed. Composing starts with the common
 * headers, which advance the CSeq, and ends in Send, which adds the length of the finished body.
 */
#include "sip/siptransaction/SIPNotifier.h"

#include "kernel/OSTrigger.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageLine.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPXMLDoc.h"
#include "sip/siptransaction/SIPEvent.h"
#include "sip/siptransaction/SIPNotification.h"
#include "sip/siptransaction/SIPSubscription.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionServices.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The Event value of an event: its package, and ";id=" with its id.
SIPData EventValue(const SIPEvent* e) {
    // Package dialog with id 7 gives dialog;id=7, which lets the subscriber match the NOTIFY to
    // the Event header it sent.
    return e->id.empty() ? e->package : e->package + ";id=" + e->id;
}

// The three-way Subscription-State of refer and dialog NOTIFYs: over, still
// running, or ended by the success of the REFER.
SIPData ReferState(SIPEvent* e) {
    if (e->secondsLeft == 0)
        return SIPData("terminated;reason=timeout");
    if (e->subscription->referStatus != RC_200)
        return SIPData("active;expires=") + SIPData(static_cast<int>(e->secondsLeft));
    // Success ends the event, so composing the text also sets the lifetime to 0. Call this once
    // per NOTIFY: a second call would find 0 and report timeout instead of noresource.
    e->secondsLeft = 0;
    return SIPData("terminated;reason=noresource");
}

}  // namespace

SIPNotifier::SIPNotifier(SIPTransactionServices* stack) : SIPTransactionUser(stack) {
    timer = new OSTimerTrigger(0, 1);
    // The notifier travels as an opaque pointer, so _TimerCallback has to cast it back to exactly
    // SIPNotifier.
    timer->SetCallback(_TimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    timer->SetTimer(kCycleMs);
}

SIPNotifier::~SIPNotifier() {
    // The timer goes first, so that no cycle starts while the lists are taken down.
    delete timer;
    timer = nullptr;
    // The loop walks a separate list, because CTSRemove changes the notifier's own.
    OSIndirectList cts(0);
    GetCTS(&cts);
    OSListIterator it(&cts);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* t = static_cast<SIPTransaction*>(o);
        CTSRemove(t);
        sip->TransactionTerminated(t);
    }
    cts.Flush();
    // The queues refer to events that the subscriptions own, so they are emptied before the
    // subscriptions go.
    summaryQueue.Flush();
    referQueue.Flush();
    dialogQueue.Flush();
    subscriptions.Flush();
    notifications.Flush();
}

// ---- Requests and answers ------------------------------------------------------------------------

void SIPNotifier::ReceiveRequest(SIPMessage* m) {
    if (m == nullptr)
        return;
    // The message is deleted here or passed to a method that disposes of it, so nothing may touch
    // it after the switch.
    switch (m->GetMethod()) {
    case SIP_REFER:
        return ProcessRefer(m);
    case SIP_SUBSCRIBE:
        return ProcessSubscribe(m);
    case SIP_NOTIFY:
        // Only NOTIFYs of the station reach the notifier.
        if (m->fromNetwork) {
            delete m;
            return;
        }
        return Forward(m);
    default:
        delete m;
    }
}

void SIPNotifier::ReceiveResponse(SIPMessage* response) {
    if (response == nullptr)
        return;
    const SIPResponseCode code = response->GetResponseCode();
    if (code != RC_200)
        SIPStackServices::Trace(0, "SIPNotifier::ReceiveResponse - some intermediate/error resp %d\n",
                                static_cast<int>(code));
    delete response;
}

void SIPNotifier::TransactionTerminated(SIPTransaction* t) {
    if (t == nullptr)
        return;
    if (GetCurrST() == t) {
        SetCurrST(nullptr);
        return;
    }
    if (GetCurrCT() == t)
        SetCurrCT(nullptr);
    CTSRemove(t);
    SIPStackServices::Trace(1, "SIPNotifier::TransactionTerminated - REMOVED %p CTSSZ %d\n", static_cast<void*>(t),
                            GetCTSSize());
}

void SIPNotifier::Forward(SIPMessage* notify) {
    // The copy is made before the original is deleted and is what the client transaction sends.
    // The server transaction the NOTIFY came in ends without an answer, even when the copy failed.
    SIPMessage* copy = notify->Duplicate();
    delete notify;
    if (SIPTransaction* st = GetCurrST()) {
        sip->TransactionTerminated(st);
        SetCurrST(nullptr);
    }
    if (copy == nullptr)
        return;
    SIPTransaction* t = SIPTransaction::Alloc(SIPTransaction::Client, sip, copy->sendTransport, this, copy);
    CTSAppend(t);
    t->sentBy = sip->sentBy;
    t->SetBranch(copy->branch);
    t->methodText = "NOTIFY";
    t->SetTimer(SIPTransaction::C, SIPTransaction::kTimerC);
    SIPStackServices::Trace(2, "SIPNotifier::ReceiveRequest NOTIFY ReceiveFromTU msg %p\n", static_cast<void*>(copy));
    t->ReceiveFromTU(copy);
}

// ---- Updates -------------------------------------------------------------------------------------

void SIPNotifier::NotifyMessageSummary(unsigned long address, unsigned short port, const char* name,
                                       const char* number, int c0, int c1, int c2, int c3) {
    // The probe cuts the texts as a stored update does. For a number of 120 characters the look-up
    // uses the first 99, which is what a waiting entry holds; the full text would miss it and the
    // number would be stored twice.
    SIPNotification probe;
    probe.Update(address, port, name, number, c0, c1, c2, c3);
    SIPSubscription* s = GetSubscriptionByNumber(SIPData(probe.number));
    SIPNotification* pending = GetNotificationByNumber(probe.number);
    if (s != nullptr && s->GetEvent("message-summary") != nullptr) {
        // An older update still waiting for this number is dropped; left in the list, it would put
        // its old counts over the new ones in the next cycle.
        if (pending != nullptr) {
            notifications.Remove(pending);
            delete pending;
        }
        s->Update(c0, c1, c2, c3);
        return;
    }
    if (pending == nullptr) {
        // Room is made before the append: of 256 waiting updates the first goes, and 255 plus the
        // new one remain. A number that already waits skips this, and its entry is overwritten in
        // place.
        if (notifications.count >= kMaxNotifications) {
            auto* oldest = static_cast<SIPNotification*>(notifications.FirstObject());
            SIPStackServices::Trace(0, "SIPNotifier::NotifyMessageSummary %u updates wait: the one for %s goes\n",
                                    static_cast<unsigned>(notifications.count), oldest->number);
            notifications.Remove(oldest);
            delete oldest;
        }
        pending = new SIPNotification();
        notifications.Append(pending);
    }
    pending->Update(address, port, name, number, c0, c1, c2, c3);
}

void SIPNotifier::NotifyRefer(SIPResponseCode code, const SIPData& orbit) {
    SIPSubscription* s = GetSubscriptionByOrbit(orbit);
    if (s == nullptr || s->GetEvent("refer") == nullptr)
        return;
    s->Update(code, SIPData());
}

// ---- Queues and the cycle ------------------------------------------------------------------------

void SIPNotifier::Unqueue(SIPEvent* e) {
    // The event does not record its queue, so all three are tried; Remove has to accept an event
    // the list does not hold.
    summaryQueue.Remove(e);
    referQueue.Remove(e);
    dialogQueue.Remove(e);
}

void SIPNotifier::Queue(SIPEvent* e) {
    // Taken out first, an event stands in the queues once at most: queued twice before a cycle, it
    // gives one NOTIFY.
    Unqueue(e);
    if (e->package == "refer")
        referQueue.Append(e);
    else if (e->package == "dialog")
        dialogQueue.Append(e);
    else
        summaryQueue.Append(e);
}

void SIPNotifier::_TimerCallback(OSObj* self, void*, unsigned long) {
    auto* notifier = reinterpret_cast<SIPNotifier*>(self);
    notifier->Cycle();
    notifier->timer->SetTimer(kCycleMs);
}

void SIPNotifier::Cycle() {
    ++cycles;
    // The entries are collected first, since the loop below removes and deletes some of them. An
    // update whose number has no subscription yet stays for a later cycle.
    std::vector<SIPNotification*> waiting;
    OSListIterator n(&notifications);
    for (OSListObj* o; (o = n.Next()) != nullptr;)
        waiting.push_back(static_cast<SIPNotification*>(o));
    for (SIPNotification* pending : waiting) {
        SIPSubscription* s = GetSubscriptionByNumber(SIPData(pending->number));
        if (s == nullptr)
            continue;
        notifications.Remove(pending);
        s->Update(pending);
        delete pending;
    }
    // The event leaves the queue before it is sent, so the loop ends even when a NOTIFY does not
    // form.
    while (auto* e = static_cast<SIPEvent*>(summaryQueue.FirstObject())) {
        summaryQueue.Remove(e);
        SendMsgSummaryNotify(e);
    }
    while (auto* e = static_cast<SIPEvent*>(referQueue.FirstObject())) {
        referQueue.Remove(e);
        SendReferNotify(e);
    }
    // Subscriptions left without events are noted here and deleted afterwards; deleting them
    // inside the loop would pull entries from under the iterator.
    std::vector<SIPSubscription*> ended;
    OSListIterator s(&subscriptions);
    for (OSListObj* o; (o = s.Next()) != nullptr;) {
        auto* subscription = static_cast<SIPSubscription*>(o);
        subscription->CheckExpire();
        if (subscription->events.count == 0)
            ended.push_back(subscription);
    }
    for (SIPSubscription* subscription : ended) {
        subscriptions.Remove(subscription);
        delete subscription;
    }
}

// ---- NOTIFY composition --------------------------------------------------------------------------

void SIPNotifier::FormCommonHdrs(SIPMessageTemplate& t, SIPSubscription* s) {
    // From and To name the dialog from the notifier's side: our tag stands in From and the
    // subscriber's in To, the reverse of the SUBSCRIBE.
    t.AddLine(SIP_NOTIFY)->SetURI(s->contactUri);
    t.AddLine(HDR_Via)->SetURI(sip->sentBy);
    SIPMessageLine* from = t.AddLine(HDR_From);
    from->SetURI(s->notifierUri);
    from->SetRandStr(s->notifierTag);
    from->SetBoolVal(true);
    SIPMessageLine* to = t.AddLine(HDR_To);
    to->SetURI(s->subscriberUri);
    to->SetRandStr(s->subscriberTag);
    to->SetBoolVal(true);
    t.AddLine(HDR_Call_ID)->SetRandStr(s->callId);
    // Raised before use, so the NOTIFYs of a dialog carry rising numbers: after 4 comes 5. One
    // that does not form has used its number too, which leaves a gap but no repeat.
    t.AddLine(HDR_CSeq)->SetValue(static_cast<int>(++s->notifyCSeq));
    t.AddLine(HDR_Contact)->SetURI(s->notifierUser.empty() ? SIPData("sip:") + sip->sentBy
                                                            : SIPData("sip:") + s->notifierUser + "@" + sip->sentBy);
}

bool SIPNotifier::Send(SIPMessageTemplate& t, SIPSubscription* s) {
    // The length is taken from the body as it stands now, so a composer has to form its body
    // before it calls Send.
    t.AddLine(HDR_Content_Length)->SetValue(t.body.length());
    SIPMessage* notify = t.FormSIPMessage();
    if (notify == nullptr) {
        SIPStackServices::Trace(0, "SIPNotifier::SendNotify NOTIFY for %s did not form\n", s->number.c_str());
        return false;
    }
    notify->SetSendInfo(s->sendAddr, s->sendPort, s->sendTransport);
    sip->OnOutgoingNotify(this, notify);
    return true;
}

bool SIPNotifier::SendMsgSummaryNotify(SIPEvent* e) {
    SIPSubscription* s = e->subscription;
    SIPMessageTemplate t(SIP_REQUEST, s->recvTransport);
    FormCommonHdrs(t, s);
    t.AddLine(HDR_Event)->SetRandStr(EventValue(e));
    t.AddLine(HDR_Subscription_State)
        ->SetRandStr(e->secondsLeft != 0 ? SIPData("active") : SIPData("terminated;reason=timeout"));
    t.AddLine(HDR_Content_Type)->SetRandStr("application/simple-message-summary");
    t.FormSMSMsgBody(s);
    e->pending = false;
    return Send(t, s);
}

bool SIPNotifier::SendReferNotify(SIPEvent* e) {
    SIPSubscription* s = e->subscription;
    SIPMessageTemplate t(SIP_REQUEST, s->recvTransport);
    FormCommonHdrs(t, s);
    t.AddLine(HDR_Event)->SetRandStr(EventValue(e));
    t.AddLine(HDR_Subscription_State)->SetRandStr(ReferState(e));
    t.AddLine(HDR_Content_Type)->SetRandStr("message/sipfrag");
    // The status is the index into both text tables, so a value from RC_NoCode up is replaced by
    // RC_100, which reports the request as still in progress.
    const SIPResponseCode code = s->referStatus < RC_NoCode ? s->referStatus : RC_100;
    char line[128];
    std::snprintf(line, sizeof line, "%s %s %s\r\n", SIPVERSION, SIPStatusCode[code], SIPReasonPhrase[code]);
    t.FormSIPFragMsgBody(line);
    e->pending = false;
    return Send(t, s);
}

bool SIPNotifier::SendDialogNotify(SIPEvent* e) {
    SIPSubscription* s = e->subscription;
    SIPMessageTemplate t(SIP_REQUEST, s->recvTransport);
    FormCommonHdrs(t, s);
    t.AddLine(HDR_Event)->SetRandStr(EventValue(e));
    t.AddLine(HDR_Subscription_State)->SetRandStr(ReferState(e));
    t.AddLine(HDR_Content_Type)->SetRandStr("application/dialog-info+xml");
    const SIPData park = SIPData("sip:park@") + sip->localAddrText;
    SIPXMLDoc doc(XD_DIALOG_INFO);
    SIPXMLElement* info = doc.AddElement(XE_DIALOG_INFO);
    info->AddAttr(XA_XMLNS, "urn:ietf:params:xml:ns:dialog-info");
    info->AddAttr(XA_VERSION, 0);
    info->AddAttr(XA_STATE, XAV_FULL);
    info->AddAttr(XA_ENTITY, park);
    SIPXMLElement* dialog = info->AddElement(XE_DIALOG);
    dialog->AddAttr(XA_ID, "dialogid123");
    dialog->AddAttr(XA_CALL_ID, "callid123");
    dialog->AddAttr(XA_LOCAL_TAG, "fromtag123");
    dialog->AddAttr(XA_REMOTE_TAG, "totag123");
    dialog->AddAttr(XA_DIRECTION, XAV_INITIATOR);
    dialog->AddElement(XE_DURATION, 1);
    dialog->AddElement(XE_LOCAL)->AddElement(XE_TARGET)->AddAttr(XA_URI, park);
    // The orbit decides: orbit 12 gives the user parkorbit12, and without an orbit extension 5001
    // gives parkextn5001. The caller has to set these fields before the NOTIFY is composed.
    const SIPData remote = !s->orbit.empty() ? SIPData("sip:parkorbit") + s->orbit + "@" + sip->localAddrText
                                             : SIPData("sip:parkextn") + s->parkExtension + "@" + sip->localAddrText;
    dialog->AddElement(XE_REMOTE)->AddElement(XE_TARGET)->AddAttr(XA_URI, remote);
    dialog->AddElement(XE_STATE, XEV_CONFIRMED);
    // The body is made from the rendered text, so this has to follow the last element added.
    doc.Render();
    t.FormXMLMsgBody(doc.text);
    e->pending = false;
    return Send(t, s);
}

// ---- Look-ups ------------------------------------------------------------------------------------

namespace {

// Walks from the front and stops at the first match. The cast is unchecked, so the list must hold
// objects of type T alone.
template <class T, class Match>
T* First(OSIndirectList& list, Match match) {
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (match(*static_cast<T*>(o)))
            return static_cast<T*>(o);
    return nullptr;
}

}  // namespace

SIPSubscription* SIPNotifier::GetSubscriptionByNumber(const SIPData& number) {
    return First<SIPSubscription>(subscriptions, [&](const SIPSubscription& s) { return s.number == number; });
}

SIPSubscription* SIPNotifier::GetSubscriptionByDialog(const SIPData& callId, const SIPData& notifierTag,
                                                      const SIPData& subscriberTag) {
    return First<SIPSubscription>(subscriptions, [&](const SIPSubscription& s) {
        // All three parts must agree; in a request from the subscriber our tag is the To tag and
        // its own the From tag.
        return s.callId == callId && s.notifierTag == notifierTag && s.subscriberTag == subscriberTag;
    });
}

SIPSubscription* SIPNotifier::GetSubscriptionByOrbit(const SIPData& orbit) {
    return First<SIPSubscription>(subscriptions, [&](const SIPSubscription& s) { return s.orbit == orbit; });
}

SIPSubscription* SIPNotifier::GetSubscriptionByName(const char* name) {
    return First<SIPSubscription>(subscriptions, [&](const SIPSubscription& s) {
        return name != nullptr && std::strcmp(s.name, name) == 0;
    });
}

SIPNotification* SIPNotifier::GetNotificationByName(const char* name) {
    return First<SIPNotification>(notifications, [&](const SIPNotification& n) {
        return name != nullptr && std::strcmp(n.name, name) == 0;
    });
}

SIPNotification* SIPNotifier::GetNotificationByNumber(const char* number) {
    return First<SIPNotification>(notifications, [&](const SIPNotification& n) {
        // Stored numbers have at most 99 characters, so a longer text has to be cut before the
        // call, as NotifyMessageSummary does with its probe.
        return number != nullptr && std::strcmp(n.number, number) == 0;
    });
}
