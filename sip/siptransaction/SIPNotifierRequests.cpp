// The notifier's handling of SUBSCRIBE and park REFER requests: who may
// send them, the subscriptions they make, refresh and end, the answers, and
// the park request raised on the call a REFER names.

#include "common/UString.h"
#include "h323/CpRequestArg.h"
#include "h323/H450Service.h"
#include "kernel/OSBuf.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPRequestLine.h"
#include "sip/siptransaction/SIPCallServices.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPEvent.h"
#include "sip/siptransaction/SIPNotifier.h"
#include "sip/siptransaction/SIPRegistrar.h"
#include "sip/siptransaction/SIPRegistration.h"
#include "sip/siptransaction/SIPSubscription.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionServices.h"
#include "sip/siptransaction/SIPUserAgent.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <strings.h>

namespace {

bool SchemeServed(const SIPData& scheme) {
    return strcasecmp(scheme.c_str(), "sip") == 0 || strcasecmp(scheme.c_str(), "sips") == 0 ||
           strcasecmp(scheme.c_str(), "tel") == 0;
}

// The subscriber's name: the From display name, else its address of record.
SIPData NameOf(const SIPMessage* m) {
    if (m->from == nullptr)
        return SIPData();
    return !m->from->displayName.empty() ? m->from->displayName : m->from->GetAddressOfRecord();
}

// The orbit is a parameter of the To URI, not of the To header: sip:park@host;orbit=12 gives 12.
// Without a To or a URI the result is empty, which counts as no orbit.
SIPData OrbitOf(const SIPMessage* m) {
    return m->to != nullptr && m->to->uri ? m->to->uri->GetParamValue("orbit") : SIPData();
}

// An orbit the park request can carry: none, or a park position (a decimal
// number up to 65535).
bool OrbitReadable(const SIPData& orbit) {
    // The length and digit tests keep stoul from throwing. 65535 passes, 65536 fails on its value
    // and 000012 on its six characters; an empty text is accepted before stoul, which would throw
    // on it, is reached.
    const std::string text = orbit.str();
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return text.empty() || std::stoul(text) <= 65535;
}

// The request URI reduced to its scheme and address of record.
SIPData ReducedURI(const GenericURI* uri) {
    return uri == nullptr ? SIPData() : uri->scheme + ":" + uri->addressOfRecord;
}

// A Max-Forwards of 0, or one without digits.
bool NoHopsLeft(const SIPMessage* m) {
    SIPMsgHdr* mf = m->GetMsgHdr(HDR_Max_Forwards);
    return mf != nullptr && mf->GetBodyAsNumeric(10) == 0;
}

// The requested lifetime of an Expires header, within 0 and the most
// granted; a value without digits gives 0.
int32_t Lifetime(SIPMsgHdr* expires, int32_t absent, int32_t most) {
    if (expires == nullptr)
        return absent;
    // The limit is applied before the cast, so a large value cannot turn negative: with a limit of
    // 3600, 7200 gives 3600 and 600 stays 600.
    return static_cast<int32_t>(std::min<unsigned long>(expires->GetBodyAsNumeric(10), static_cast<unsigned long>(most)));
}

}  // namespace

// ---- Answers -------------------------------------------------------------------------------------

void SIPNotifier::Fail(SIPMessage* m, SIPResponseCode code) {
    // The message carries the code to FormErrorResponse, so it is set first. The message is gone
    // afterwards, and callers have to return at once.
    m->errorCode = code;
    sip->FormErrorResponse(m);
    delete m;
}

void SIPNotifier::Drop(SIPMessage* m, const char* why) {
    SIPStackServices::Trace(0, "SIPNotifier::ReceiveRequest %s %s from %s dropped: %s\n", m->methodText.c_str(),
                            m->callId.c_str(), m->receiveAddress.c_str(), why);
    if (SIPTransaction* st = GetCurrST()) {
        SetCurrST(nullptr);
        sip->TransactionTerminated(st);
    }
    delete m;
}

void SIPNotifier::Answer(SIPMessage* m, SIPResponseCode code, SIPMsgHdr* extra, const char* trace) {
    // Headers are duplicated, so the request stays whole and the caller's. The Via lines are all
    // copied in their order, since they are the route back. A new To tag has to be on the request
    // before this call, because the answer's To is a copy.
    OSIndirectList headers(0);
    OSListIterator it(&m->headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPMsgHdr*>(o)->kind == HDR_Via)
            headers.Append(static_cast<SIPMsgHdr*>(o)->Duplicate());
    for (SIPMsgHdr* h : {m->to, m->from, m->callIdHdr, m->cseq})
        if (h != nullptr)
            headers.Append(h->Duplicate());
    if (extra != nullptr)
        headers.Append(extra);
    headers.Append(new SIPMsgHdr("Content-Length", "0", HDR_Content_Length));
    SIPMessage* answer = SIPStackServices::FormResponseMessage(code, SIPData(), &headers);
    if (!m->sendAddress.empty())
        answer->SetSendInfo(m->sendAddress, m->sendPort, m->sendTransport);
    else
        answer->SetSendInfo(m->receiveAddress, m->receivePort, m->receiveTransport);
    SIPStackServices::Trace(2, "%s ReceiveFromTU msg %p\n", trace, static_cast<void*>(answer));
    if (SIPTransaction* st = GetCurrST())
        st->ReceiveFromTU(answer);
    else
        delete answer;
}

// ---- Who sent it ---------------------------------------------------------------------------------

SIPNotifier::Sender SIPNotifier::Admit(SIPMessage* m, const char* method) {
    Sender sender;
    // The subnet is tested before a registration is looked for. The address of record and the
    // mailbox stay empty here, and NewSubscription then takes the number from the Contact.
    if (sip->InPBXSubnet(m->receiveAddress)) {
        sender.kind = Sender::PBX;
        return sender;
    }
    SIPRegistrar* registrar = sip->Registrar();
    SIPData aor = m->from != nullptr ? m->from->GetAddressOfRecord().ConvertEscaped() : SIPData();
    SIPRegistration* r = registrar != nullptr && !aor.empty() ? registrar->FindRegistration(aor) : nullptr;
    if (r != nullptr && r->Admitted()) {
        // Address, port and transport must all equal those of the registration; a request from the
        // same host but another port has to bring credentials.
        const bool fromThere = r->receivedAddr == m->receiveAddress && r->receivedPort == m->receivePort &&
                               r->receivedTransport == m->receiveTransport;
        SIPMsgHdr* credentials = m->GetMsgHdr(HDR_Authorization);
        if (fromThere ||
            (!r->password.empty() && credentials != nullptr && registrar->AuthenticateReg(r, credentials, method, m))) {
            sender.kind = Sender::Registered;
            // The identity comes from the registration, not from the request, so what the From
            // wrote does not reach the mailbox or the owner check of a refresh.
            sender.aor = r->addrofrecord;
            sender.mailbox = r->toUser;
            return sender;
        }
    }
    // A challenge needs a password to check its answer against; without one the sender is refused,
    // and the caller answers 403.
    if (r == nullptr || !r->Admitted() || r->password.empty()) {
        SIPStackServices::Trace(0, "SIPNotifier::ReceiveRequest %s from %s:%s of no registered agent refused\n",
                                method, m->receiveAddress.c_str(), m->receivePort.c_str());
        sender.kind = Sender::Refused;
        return sender;
    }
    // The challenge is answered here but the request is not deleted, so the caller deletes it and
    // sends nothing more.
    SIPMessage* challenge = registrar->FormChallenge(m, RC_401, r->staleNonce);
    SIPStackServices::Trace(1, "SIPNotifier::ReceiveRequest %s from %s:%s challenged\n", method,
                            m->receiveAddress.c_str(), m->receivePort.c_str());
    if (SIPTransaction* st = GetCurrST())
        st->ReceiveFromTU(challenge);
    else
        delete challenge;
    sender.kind = Sender::Challenged;
    return sender;
}

SIPSubscription* SIPNotifier::NewSubscription(SIPMessage* m, const Sender& sender, const SIPData& contactUser) {
    // The mailbox is the one proved; only the PBX names another.
    const SIPData number = sender.kind == Sender::Registered ? sender.mailbox : contactUser;
    SIPSubscription* older = GetSubscriptionByNumber(number);
    // A full list stops new numbers but not replacements: with 256 kept, a sender that already has
    // one replaces it and the count stays 256. Drop has deleted the request, so on null the caller
    // returns without touching it.
    if (older == nullptr && subscriptions.count >= kMaxSubscriptions) {
        Drop(m, "no room for another subscription");
        return nullptr;
    }
    auto* s = new SIPSubscription(this, m->callId, m->toTag, m->fromTag);
    s->notifierUri = m->toURIText;
    s->subscriberUri = m->fromURIText;
    s->contactUri = m->contactURIText;
    s->subscriberUser = m->fromUser;
    s->notifierUser = m->toUser;
    s->number = number;
    s->aor = sender.aor;
    s->requestUri = ReducedURI(m->GetReqLine()->GetURI());
    s->subscribeCSeq = m->cseqNumberText;
    s->SetReceiveInfo(m->receiveAddress, m->receivePort, m->receiveTransport);
    // NOTIFYs go where the request came from, not where its Via says.
    if (!m->sendAddress.empty())
        s->SetSendInfo(m->sendAddress, m->sendPort, m->sendTransport);
    else
        s->SetSendInfo(m->sentByHost, m->sentByPort, m->sentByTransport);
    s->SetName(NameOf(m).c_str());
    if (older != nullptr) {
        // The counts move over before the older subscription is deleted, so a phone that
        // subscribes anew keeps its message counts.
        for (int i = 0; i < 4; ++i)
            s->counts[i] = older->counts[i];
        subscriptions.Remove(older);
        delete older;
    }
    subscriptions.Append(s);
    return s;
}

// ---- SUBSCRIBE -----------------------------------------------------------------------------------

void SIPNotifier::ProcessSubscribe(SIPMessage* m) {
    // Checks of form come first, then Admit, then the change of state, so a malformed request gets
    // its error rather than a challenge and no subscription changes before the sender is known.
    // Each way out disposes of the request: Fail and Drop delete it, the other paths do so here.
    SIPMsgHdr* contact = m->GetMsgHdr(HDR_Contact);
    if (contact == nullptr)
        return Fail(m, RC_400);
    const SIPData contactUser = contact->uri ? contact->uri->user.ConvertEscaped() : SIPData();
    SIPMsgHdr* eventHdr = m->GetMsgHdr(HDR_Event);
    if (eventHdr == nullptr)
        return Fail(m, RC_400);
    SIPData package = eventHdr->GetBodyBefore(";", false, true);
    package.RemoveBlanks();
    const SIPData id = eventHdr->GetParamValue("id");
    if (package != "message-summary" && package != "dialog")
        return Fail(m, RC_489);
    SIPMsgHdr* expires = m->GetMsgHdr(HDR_Expires);
    SIPRequestLine* line = m->GetReqLine();
    const GenericURI* uri = line != nullptr ? line->GetURI() : nullptr;
    if (uri == nullptr) {
        SIPStackServices::Trace(0, "SIPNotifier::ProcessSubscribe reqline error, %p, uri %p",
                                static_cast<void*>(line), static_cast<const void*>(uri));
        return Fail(m, RC_400);
    }
    if (!SchemeServed(uri->scheme)) {
        SIPStackServices::Trace(0, "SIPNotifier::ProcessSubscribe reqline scheme error");
        return Fail(m, RC_416);
    }
    if (NoHopsLeft(m))
        return Fail(m, RC_483);
    const int32_t lifetime = Lifetime(expires, kDefaultLifetime, kMaxLifetime);
    const Sender sender = Admit(m, "SUBSCRIBE");
    if (sender.kind == Sender::Challenged) {
        delete m;
        return;
    }
    if (sender.kind == Sender::Refused)
        return Fail(m, RC_403);

    SIPEvent* event = nullptr;
    bool answerOnly = false;
    // A To tag means a request inside a dialog, which refreshes the event of this package and id
    // or adds it; without one a new subscription is made.
    if (!m->toTag.empty()) {
        SIPSubscription* s = GetSubscriptionByDialog(m->callId, m->toTag, m->fromTag);
        // A subscription is reached only by whoever proved its address of record.
        if (s != nullptr && sender.kind == Sender::Registered && s->aor != sender.aor)
            s = nullptr;
        if (s != nullptr) {
            event = s->GetEvent(package, id);
            if (event != nullptr)
                event->Update(package, id, lifetime);
            else
                event = s->AddEvent(package, id, lifetime);
        } else if (lifetime == 0) {
            // Ending a subscription that is not found is granted with 200 and Expires 0, while
            // asking to prolong it gets 481. There is no event, so no NOTIFY follows.
            answerOnly = true;
        } else {
            return Fail(m, RC_481);
        }
    } else {
        const SIPData tag = SIPStackServices::Tag();
        // The tag goes to two places: the header, which Answer copies, and toTag, which becomes
        // the notifier tag. If they differed, later requests would not find the dialog.
        m->to->AddParam("tag", tag);
        m->toTag = tag;
        SIPSubscription* s = NewSubscription(m, sender, contactUser);
        if (s == nullptr)
            return;
        event = s->AddEvent(package, id, lifetime);
    }
    if (event != nullptr)
        Queue(event);
    // The subscriber's header is echoed when its value was granted unchanged, else a new one tells
    // the lifetime: 600 is echoed, 7200 is answered with 3600, and so is a missing header.
    SIPMsgHdr* expiresAnswer = expires != nullptr && !answerOnly && lifetime == static_cast<int32_t>(expires->GetBodyAsNumeric(10))
                                   ? expires->Duplicate()
                                   : new SIPMsgHdr("Expires", lifetime, HDR_Expires);
    Answer(m, RC_200, expiresAnswer, "SIPNotifier::ProcessSubscribe CONFIRM REQ");
    // A dialog event does not wait for the cycle: after the 200 its orbit and extension are filled
    // in, it leaves the queue and its NOTIFY goes out. A message-summary event stays queued for
    // the next cycle.
    if (event != nullptr && package == "dialog") {
        SIPSubscription* s = event->subscription;
        s->orbit = OrbitOf(m);
        s->parkExtension = m->toUser;
        dialogQueue.Remove(event);
        SendDialogNotify(event);
    }
    delete m;
}

// ---- Park REFER ----------------------------------------------------------------------------------

void SIPNotifier::ProcessRefer(SIPMessage* m) {
    if (m->GetMsgHdr(HDR_Contact) == nullptr)
        return Fail(m, RC_400);
    SIPMsgHdr* contact = m->GetMsgHdr(HDR_Contact);
    const SIPData contactUser = contact->uri ? contact->uri->user.ConvertEscaped() : SIPData();
    SIPMsgHdr* referTo = m->GetMsgHdr(HDR_Refer_To);
    if (referTo == nullptr)
        return Fail(m, RC_400);
    SIPData callId, fromTag, toTag;
    if (referTo->uri) {
        // The call to park is named by a Replaces header inside the URI: the Call-ID before the
        // first semicolon, the tags as parameters. With one of the three missing the REFER gets
        // 400.
        SIPMsgHdr* replaces = referTo->uri->GetMsgHdr(HDR_Replaces);
        if (replaces != nullptr) {
            callId = replaces->GetBodyBefore(";", false, true);
            callId.RemoveBlanks();
            fromTag = replaces->GetParamValue("from-tag");
            toTag = replaces->GetParamValue("to-tag");
        }
        if (callId.empty() || fromTag.empty() || toTag.empty())
            return Fail(m, RC_400);
    }
    if (m->GetMsgHdr(HDR_Referred_By) == nullptr)
        return Fail(m, RC_400);
    if (!OrbitReadable(OrbitOf(m))) {
        SIPStackServices::Trace(0, "SIPNotifier::ProcessRefer orbit %.20s is no park position\n",
                                OrbitOf(m).c_str());
        return Fail(m, RC_400);
    }
    SIPRequestLine* line = m->GetReqLine();
    const GenericURI* uri = line != nullptr ? line->GetURI() : nullptr;
    if (uri == nullptr) {
        SIPStackServices::Trace(0, "SIPNotifier::ProcessRefer reqline error, %p, uri %p", static_cast<void*>(line),
                                static_cast<const void*>(uri));
        return Fail(m, RC_400);
    }
    // A scheme that is not served or a spent Max-Forwards is noted here and answered after the
    // call look-up. A REFER with Max-Forwards 0 thus gets 481 for an unknown call and 483 for one
    // that exists.
    SIPResponseCode noted = RC_NoCode;
    if (!SchemeServed(uri->scheme)) {
        SIPStackServices::Trace(0, "SIPNotifier::ProcessRefer reqline scheme error");
        noted = RC_416;
    } else if (NoHopsLeft(m)) {
        noted = RC_483;
    }
    // Who asks comes first, so that no stranger learns which calls exist.
    const Sender sender = Admit(m, "REFER");
    if (sender.kind == Sender::Challenged) {
        delete m;
        return;
    }
    if (sender.kind == Sender::Refused)
        return Fail(m, RC_403);
    // Each step may give null, and all of them end in the same 481 before a subscription is made.
    // Mind the order of the arguments: the To tag comes before the From tag.
    SIPUserAgent* agent = sip->GetProxyServer(callId, toTag, fromTag);
    SIPDialog* dialog = agent != nullptr ? agent->FirstDialog() : nullptr;
    SIPCallServices* call = dialog != nullptr ? dialog->aEnd.get() : nullptr;
    if (call == nullptr)
        return Fail(m, RC_481);
    if (noted != RC_NoCode)
        return Fail(m, noted);

    const SIPData tag = SIPStackServices::Tag();
    m->to->AddParam("tag", tag);
    m->toTag = tag;
    SIPSubscription* s = NewSubscription(m, sender, contactUser);
    if (s == nullptr)
        return;
    s->referStatus = RC_100;
    SIPEvent* event = s->AddEvent(SIPData("refer"), SIPData(), kReferLifetime);
    Queue(event);
    // The order matters: first the 202, then a NOTIFY that reports 100 with the lifetime of 60
    // seconds, and last the park itself, whose result comes through NotifyRefer.
    Answer(m, RC_202, nullptr, "SIPParkNotifier::ProcessRefer CONFIRM REQ");
    const SIPData orbit = OrbitOf(m);
    // NotifyRefer finds the subscription by its orbit, so this has to be stored before the park is
    // invoked, in case the result arrives within that call.
    s->orbit = orbit;
    // The NOTIFY goes now, so the event leaves the queue; otherwise the next cycle would send
    // another.
    referQueue.Remove(event);
    SendReferNotify(event);

    call->parkOrbit = orbit;
    const UString parkedTo("00000000-0000-0000-0000-000000000000");
    // OrbitReadable has let through digits up to 65535 or nothing, so the conversion stays in
    // range: 12 gives 12, and no orbit gives 0.
    CpRequestArg park(dialog->remoteUser.c_str(), nullptr, dialog->localUser.c_str(), nullptr, "",
                      static_cast<wchar_t*>(parkedTo), static_cast<int>(std::strtol(orbit.c_str(), nullptr, 10)));
    OSBuf* argument = park;
    call->Invoke(kParkOpcode, argument, H450Service::discardAnyUnrecognizedInvokePdu);
    delete m;
}
