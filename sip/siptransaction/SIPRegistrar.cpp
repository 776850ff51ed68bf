/*
 * Answers REGISTER requests and keeps the resulting registrations in one list, each with its
 * contacts and the record that the call side knows it by. A request is first applied to a
 * candidate, then judged by the stack's admission policy, and adopted only on acceptance. A
 * challenge leaves the entry in the list with the password the policy supplied, so that the next
 * REGISTER can be checked against it. A periodic sweep ages the contacts and removes entries that
 * lost them or were not admitted in time. Entries leave the list through Remove or the destructor.
 */
#include "sip/siptransaction/SIPRegistrar.h"

#include "common/UString.h"
#include "h323/Registration.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "network/SockAddr.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMessageLine.h"
#include "sip/sipdata/SIPMessageTemplate.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPRequestLine.h"
#include "sip/siptransaction/SIPContact.h"
#include "sip/siptransaction/SIPRegistration.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionServices.h"

#include <cstdio>
#include <string>
#include <vector>

#include <strings.h>

// The challenge carries this text and AuthenticateReg expects it back. The digest is computed over
// the realm, so both places must use the same value.
SIPData SIPRegistrar::realm("Zentravox");

namespace {

// URI schemes compare without regard to case, hence strcasecmp, whose 0 means equal.
bool SchemeServed(const SIPData& scheme) {
    return strcasecmp(scheme.c_str(), "sip") == 0 || strcasecmp(scheme.c_str(), "sips") == 0 ||
           strcasecmp(scheme.c_str(), "tel") == 0;
}

// "0.5" for 0.5, "1" for 1.0: at most four decimals, trailing zeros dropped.
SIPData QText(double q) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", q);
    std::string s = text;
    // 0.5 prints as "0.5000" and is cut to "0.5"; 1.0 prints as "1.0000" and is cut to "1.", then
    // to "1". The point stops this loop, so 10.0 gives "10" and keeps the zero before the point.
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return SIPData(s);
}

// The text between the first pair of double quotes, empty without one.
std::string QuotedText(const SIPData& value) {
    const std::string text = value.str();
    size_t open = text.find('"');
    if (open == std::string::npos)
        return std::string();
    size_t close = text.find('"', open + 1);
    // For a="xyz" the quotes stand at 2 and 6, so 6 - 2 - 1 = 3 characters are taken from position
    // 3. An opening quote without a closing one counts as no quoted text.
    return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

}  // namespace

SIPRegistrar::SIPRegistrar(SIPTransactionServices* stack) : SIPTransactionUser(stack) {
    sweepTimer = new OSTimerTrigger(0, 1);
    // The cast to OSObj* is undone by the same cast in _TimerCallback; the two must stay a pair.
    sweepTimer->SetCallback(_TimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    sweepTimer->SetTimer(kSweepMs);
}

SIPRegistrar::~SIPRegistrar() {
    // The timer goes first, since its callback walks the list that is emptied below.
    delete sweepTimer;
    sweepTimer = nullptr;
    while (auto* r = static_cast<SIPRegistration*>(registrations.FirstObject())) {
        // Each entry is unlinked before it is deleted, which also moves the loop on to the next
        // one. Unlike Remove, this path doesn't report the records to the stack as unregistered.
        registrations.Remove(r);
        delete r->registration;
        delete r;
    }
}

// ---- Look-ups ------------------------------------------------------------------------------------

SIPRegistration* SIPRegistrar::FindRegistration(const SIPData& aor) {
    OSListIterator it(&registrations);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPRegistration*>(o)->addrofrecord == aor)
            return static_cast<SIPRegistration*>(o);
    return nullptr;
}

// An address of record that matches exactly wins over any contact binding, wherever it stands in
// the list. Only the first contact of an entry is tried, so a binding held by a second contact
// isn't found here.
SIPRegistration* SIPRegistrar::GetRegistration(const SIPData& aor) {
    if (SIPRegistration* r = FindRegistration(aor))
        return r;
    OSListIterator it(&registrations);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* r = static_cast<SIPRegistration*>(o);
        auto* first = static_cast<SIPContact*>(r->contacts.FirstObject());
        if (first != nullptr && first->addrbinding == aor)
            return r;
    }
    return nullptr;
}

SIPRegistration* SIPRegistrar::GetRegistrationByAddr(const SIPData& addr, const SIPData& user) {
    // The agent is where its REGISTER came from; no address stands for any.
    OSListIterator it(&registrations);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* r = static_cast<SIPRegistration*>(o);
        auto* first = static_cast<SIPContact*>(r->contacts.FirstObject());
        // An entry without contacts is passed over, which keeps those still waiting for their
        // password out of the result. With several agents behind one address and an empty user,
        // the first in list order is returned.
        if (first != nullptr && r->viaHost == addr && (user.empty() || first->matchUser == user))
            return r;
    }
    return nullptr;
}

// Counts the entries that were not admitted yet, for one source address or, with an empty source,
// for all of them. The count is taken afresh from the list, so no counter has to be kept in step
// when entries are admitted or removed.
uint32_t SIPRegistrar::Pending(const SIPData& source) const {
    uint32_t n = 0;
    OSListIterator it(const_cast<OSIndirectList*>(&registrations));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* r = static_cast<SIPRegistration*>(o);
        if (!r->Admitted() && (source.empty() || r->firstSource == source))
            ++n;
    }
    return n;
}

// Asked only before a new entry is made; a REGISTER for a known address of record gets past a full
// list. If source is empty, the second count covers all pending entries too, and the per-source
// limit then applies to the total.
bool SIPRegistrar::HasRoom(const SIPData& source) const {
    if (registrations.count >= kMaxRegistrations)
        return false;
    return Pending(SIPData()) < kMaxPending && Pending(source) < kMaxPendingPerSource;
}

// ---- Transactions --------------------------------------------------------------------------------

void SIPRegistrar::TransactionTerminated(SIPTransaction* t) {
    if (t != nullptr && GetCurrST() == t)
        SetCurrST(nullptr);
}

void SIPRegistrar::ReceiveResponse(SIPMessage* response) {
    if (response == nullptr)
        return;
    // Only transactions answer to the stack's matching.
    if (auto* t = static_cast<SIPTransaction*>(sip->MatchTransaction(response))) {
        // The registrar's own references are dropped before the stack is told that the transaction
        // is over, so none outlives it here. The response is deleted below whether or not a
        // transaction matched.
        if (GetCurrCT() == t)
            SetCurrCT(nullptr);
        CTSRemove(t);
        sip->TransactionTerminated(t);
    }
    delete response;
}

// Ends the current server transaction without a response. The registration and request serve only
// as pointer values in the trace, so null is fine for both.
void SIPRegistrar::EndTransaction(const char* why, SIPRegistration* registration, SIPMessage* request) {
    SIPTransaction* st = GetCurrST();
    SIPStackServices::Trace(0, "SIPRegistrar::ReceiveRequest %s\n", why);
    if (st == nullptr)
        return;
    TransactionTerminated(st);
    sip->TransactionTerminated(st);
    SIPStackServices::Trace(1, "SIPRegistrar::ReceiveRequest Terminate REGISTER TRANS reg %p trans %p sipmsg %p\n",
                            static_cast<void*>(registration), static_cast<void*>(st), static_cast<void*>(request));
}

// ---- REGISTER ------------------------------------------------------------------------------------

void SIPRegistrar::ReceiveRequest(SIPMessage* m) {
    if (m == nullptr)
        return;
    if (m->GetMethod() != SIP_REGISTER) {
        delete m;
        return;
    }
    // A missing To header gives an empty address of record, which ends in the 400 below together
    // with a missing or unserved request URI.
    SIPData aor = m->to != nullptr ? m->to->GetAddressOfRecord() : SIPData();
    SIPRequestLine* line = m->GetReqLine();
    const GenericURI* uri = line != nullptr ? line->GetURI() : nullptr;
    if (aor.empty() || uri == nullptr || !SchemeServed(uri->scheme)) {
        m->errorCode = RC_400;
        sip->FormErrorResponse(m);
        delete m;
        return;
    }
    // Unescaping comes before the look-up, so that an escaped and a plain spelling of one address
    // share an entry.
    aor = aor.ConvertEscaped();
    // A REGISTER speaks for its own address of record only.
    SIPRegistration* r = FindRegistration(aor);
    if (r == nullptr) {
        if (!HasRoom(m->receiveAddress)) {
            ++dropped;
            EndTransaction("REGISTRATIONS FULL: REGISTER dropped", nullptr, m);
            delete m;
            return;
        }
        r = new SIPRegistration(aor);
        // The user of the address of record, whom credentials must name.
        r->toUser = m->toUser;
        r->user = m->toUser;
        // Sweep measures the waiting time from here, and Pending counts by the source below. Later
        // REGISTERs for the same entry change neither.
        r->createdAt = os_clock();
        r->firstSource = m->receiveAddress;
        // The entry joins the list before it is admitted, because the password from a challenge
        // must survive until the client's next REGISTER.
        registrations.Append(r);
    }
    // The request changes this candidate, not r, so a challenge or refusal leaves the bindings
    // already accepted untouched.
    SIPRegistration* candidate = r->Candidate();
    if (!candidate->Update(0, m)) {
        delete candidate;
        // No answer is sent here. An entry made just above stays in the list as pending until
        // Sweep finds it too old.
        EndTransaction("Contact: error Not responding in case of attack", r, m);
        delete m;
        return;
    }
    const int result = Register(r, candidate, m);
    // 408 stands for the remaining cases, among them a challenge for which the policy gave no
    // password: a 401 would then ask for credentials that could not be checked.
    SIPResponseCode code = RC_408;
    if (result == kAccept)
        code = RC_200;
    else if (result == kChallenge && !r->password.empty())
        code = RC_401;
    else if (result == kRefuse)
        code = RC_403;
    if (code == RC_200) {
        r->Adopt(*candidate);
        DisplayRegistrations(r);
    }
    delete candidate;
    // Must come before the removals below, since a 200 lists the contacts held by r. The stale
    // flag was set or cleared during Register.
    SIPMessage* response = FormResponse(m, code, r, r->staleNonce);
    SIPStackServices::Trace(1, "SIPRegistrar::ReceiveRequest REGUPDATECOMPLETE\n\r");
    // Accepted but with nothing bound, as after a REGISTER that takes away the last contact: the
    // client gets its 200 and the entry goes. After Remove, r dangles; the code below uses it only
    // for a 403, where it has been set to null.
    if (code == RC_200 && !r->Admitted()) {
        SIPStackServices::Trace(1, "SIPRegistrar::ReceiveRequest SIP200 NO CONTACTS; DELETE REGISTRATION\n\r");
        Remove(r);
    } else if (code != RC_200 && code != RC_401) {
        // A registration that was accepted before keeps what it had.
        if (!r->Admitted()) {
            SIPStackServices::Trace(1, "SIPRegistrar::ReceiveRequest REGISTRATION FAILS, DELETE REGISTRATION\n\r");
            Remove(r);
        }
        r = nullptr;
    }
    SIPTransaction* st = GetCurrST();
    // A refusal stays silent: the 403 is formed but discarded and the transaction ended. The other
    // codes go to the transaction if there is one.
    if (code == RC_403) {
        delete response;
        EndTransaction("Not responding in case of attack", r, m);
    } else if (st != nullptr) {
        SIPStackServices::Trace(1, "SIPRegistrar::ReceiveRequest ReceiveFromTU msg %p\n", static_cast<void*>(response));
        st->ReceiveFromTU(response);
    } else {
        delete response;
    }
    delete m;
}

// Asks the policy about the candidate and returns its verdict. On acceptance r gets the new
// record; on a challenge r keeps the password for the next attempt; in both cases the contacts are
// left for the caller to adopt.
int SIPRegistrar::Register(SIPRegistration* r, SIPRegistration* candidate, SIPMessage* m) {
    // AuthenticateReg may not run for this request, and a flag left from an earlier one would then
    // put stale=true into the challenge.
    r->staleNonce = false;
    // Nothing bound before or after: there is nothing to guard.
    if (!r->Admitted() && !candidate->Admitted())
        return kAccept;
    auto* first = static_cast<SIPContact*>(candidate->contacts.FirstObject());
    // A REGISTER that removes the bindings leaves the candidate without contacts, so the address
    // comes from the one bound so far.
    if (first == nullptr)
        first = static_cast<SIPContact*>(r->contacts.FirstObject());
    SockAddr address(first != nullptr && !first->extraAddress.empty() ? first->extraAddress.c_str() : "0.0.0.0",
                     sip->localPort);
    // The name says the request proved the password; it never holds it.
    SIPData name;
    SIPMsgHdr* credentials = m->GetMsgHdr(HDR_Authorization);
    // A first REGISTER has no password to check against and goes to the policy with an empty name.
    // Once a challenge has stored one, user 201 with valid credentials goes there as "201@".
    if (!r->password.empty() && credentials != nullptr && AuthenticateReg(r, credentials, "REGISTER", m))
        name = candidate->toUser + "@";
    SIPData access;
    if (SIPMsgHdr* network = m->GetMsgHdr(HDR_P_Access_Network_Info))
        access = SIPData(QuotedText(network->GetBody()));
    auto* record = new Registration(this, address, address, UString(name.c_str()), candidate->toUser.c_str(),
                                    candidate->userAgent.c_str(), access.c_str(), access.length(),
                                    candidate->userAgent.c_str(), true);
    const int result = sip->AllowRegistration(record);
    if (result == kAccept) {
        SIPStackServices::Trace(1, "SIPRegistrar::Register SIP REGISTRATION OK %d\n", result);
        // The new record is registered before the old one is deleted. The old one is dropped
        // without UnRegistered, since the agent stays registered under its replacement.
        record->Register();
        if (r->registration != nullptr && r->registration != record)
            delete r->registration;
        r->registration = record;
        return result;
    }
    SIPStackServices::Trace(1, "SIPRegistrar::Register SIP REGISTRATION FAILS %d\n", result);
    if (result == kChallenge) {
        // Only what the policy wrote is a password: the texts the request
        // itself put into the record (its User-Agent and access network)
        // are not.
        const std::string counted(record->privateRef.data(),
                                  record->privateRef.data() + std::max(record->privateRefLength, 0));
        if (!counted.empty() && counted != access.str())
            r->password = SIPData(counted);
        if (!record->text2.empty() && record->text2 != candidate->userAgent.str())
            r->altPassword = SIPData(record->text2);
        // If the policy filled only the second text, it serves as the main password as well,
        // because ReceiveRequest sends a 401 only when password is set.
        if (r->password.empty())
            r->password = r->altPassword;
    }
    delete record;
    return result;
}

// Builds the response from copies of the request's headers, so request and response can be deleted
// independently. The contacts are read from r for a 200 to a REGISTER only; otherwise r may be
// null.
SIPMessage* SIPRegistrar::FormResponse(SIPMessage* m, SIPResponseCode code, SIPRegistration* r, bool stale) {
    if (m->to != nullptr && m->to->GetParam("tag") == nullptr) {
        SIPData tag = SIPStackServices::Tag();
        // The tag is added to the request's own To header, so the copy made below carries it. A To
        // that already has a tag keeps it.
        m->to->AddParam("tag", tag);
        m->toTag = tag;
    }
    OSIndirectList headers(0);
    OSListIterator it(&m->headers);
    // All Via headers are copied in their order, since a SIP response finds its way back along
    // them.
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPMsgHdr*>(o)->kind == HDR_Via)
            headers.Append(static_cast<SIPMsgHdr*>(o)->Duplicate());
    for (SIPMsgHdr* h : {m->to, m->from, m->callIdHdr, m->cseq})
        if (h != nullptr)
            headers.Append(h->Duplicate());
    if (code == RC_401 || code == RC_407) {
        // The nonce is made for the sender's address, the same value AuthenticateReg passes as
        // source. With stale=true a client may retry with the new nonce without asking its user
        // for the password again.
        SIPData value = SIPData("Digest realm=\"") + realm + "\", nonce=\"" + verifier.MakeNonce(m->receiveAddress) +
                        "\", algorithm=MD5, qop=\"auth\"" + (stale ? ", stale=true" : "");
        headers.Append(code == RC_401 ? new SIPMsgHdr("WWW-Authenticate", value, HDR_WWW_Authenticate)
                                      : new SIPMsgHdr("Proxy-Authenticate", value, HDR_Proxy_Authenticate));
    }
    headers.Append(new SIPMsgHdr("Content-Length", 0, HDR_Content_Length));
    if (code == RC_200 && r != nullptr && m->GetMethod() == SIP_REGISTER) {
        bool later = false;
        OSListIterator c(&r->contacts);
        for (OSListObj* o; (o = c.Next()) != nullptr;) {
            auto* contact = static_cast<SIPContact*>(o);
            SIPData value = SIPData("<") + contact->uribody + ">";
            // A q of 0 is left out. With q 0.5 and 3600 seconds left, the header ends in
            // ;q=0.5;expires=3600.
            if (contact->qval != 0)
                value += SIPData(";q=") + QText(contact->qval);
            value += SIPData(";expires=") + SIPData(static_cast<int>(contact->exp));
            auto* h = new SIPMsgHdr("Contact", value, HDR_Contact);
            // False on the first Contact and true on those after it.
            h->continuation = later;
            later = true;
            headers.Append(h);
        }
    }
    SIPMessage* response = SIPStackServices::FormResponseMessage(code, m->errorText, &headers);
    // An explicit send address on the request takes precedence over its sent-by values.
    if (!m->sendAddress.empty())
        response->SetSendInfo(m->sendAddress, m->sendPort, m->sendTransport);
    else
        response->SetSendInfo(m->sentByHost, m->sentByPort, m->sentByTransport);
    return response;
}

// Any code but 407 becomes a 401. No registration is needed, as a challenge lists no contacts.
SIPMessage* SIPRegistrar::FormChallenge(SIPMessage* request, SIPResponseCode code, bool stale) {
    return FormResponse(request, code == RC_407 ? RC_407 : RC_401, nullptr, stale);
}

// Checks the credentials against what this side knows: the request line's URI, the sender's
// address, the entry's user and both passwords. It returns only whether they hold; that they
// failed through an old nonce is left in r->staleNonce for the response.
bool SIPRegistrar::AuthenticateReg(SIPRegistration* r, SIPMsgHdr* credentials, const char* method,
                                   const SIPMessage* request) {
    if (r == nullptr || credentials == nullptr || request == nullptr || request->GetReqLine() == nullptr)
        return false;
    SIPDigestVerifier::Expected expected;
    expected.method = method;
    expected.requestUri = request->GetReqLine()->uriText;
    expected.source = request->receiveAddress;
    expected.realm = realm;
    // The user stored when the entry was made, not one named by this request or its credentials.
    expected.user = r->toUser;
    expected.password = r->password;
    expected.altPassword = r->altPassword;
    const SIPDigestVerifier::Result result = verifier.Check(credentials->GetBody(), expected);
    r->staleNonce = result == SIPDigestVerifier::Stale;
    if (result == SIPDigestVerifier::Accepted)
        return true;
    SIPStackServices::Trace(1, "SIPRegistrar::AuthenticateReg SIP AUTHENTICATION FAILS%s\n",
                            r->staleNonce ? " (stale nonce)" : "");
    return false;
}

// ---- Ending registrations ------------------------------------------------------------------------

void SIPRegistrar::Remove(SIPRegistration* r) {
    registrations.Remove(r);
    if (r->registration != nullptr) {
        sip->UnRegistered(r->registration);
        delete r->registration;
        r->registration = nullptr;
    }
    delete r;
}

void SIPRegistrar::KeepAliveTimeout(Registration* record) {
    OSListIterator it(&registrations);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* r = static_cast<SIPRegistration*>(o);
        if (r->registration != record)
            continue;
        // The record deletes itself once this returns.
        r->registration = nullptr;
        sip->UnRegistered(record);
        return;
    }
}

uint32_t SIPRegistrar::GetLocalAddress() { return static_cast<uint32_t>(sip->localAddr); }

uint16_t SIPRegistrar::GetLocalPort() { return sip->localPort; }

void SIPRegistrar::_TimerCallback(OSObj* self, void*, unsigned long) {
    auto* registrar = reinterpret_cast<SIPRegistrar*>(self);
    registrar->Sweep();
    // The timer is set again only after the sweep, so two sweeps don't overlap and the interval
    // runs from the end of the last one.
    registrar->sweepTimer->SetTimer(kSweepMs);
}

void SIPRegistrar::Sweep() {
    ++sweeps;
    // Entries to remove are collected first, because deleting them inside the loop would pull the
    // list from under its iterator.
    std::vector<SIPRegistration*> gone;
    OSListIterator it(&registrations);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* r = static_cast<SIPRegistration*>(o);
        // Read before CheckExpire, which can take away the last contact. Comparing before and
        // after tells an entry that has just expired from one still waiting to be admitted.
        const bool had = r->Admitted();
        if (r->CheckExpire(kSweepSeconds))
            DisplayRegistrations(r);
        if (had && !r->Admitted())
            gone.push_back(r);
        else if (!had && os_expired(r->createdAt, kPendingMs))
            gone.push_back(r);
    }
    for (SIPRegistration* r : gone)
        Remove(r);
    verifier.Sweep();
}

// ---- Traces and OPTIONS --------------------------------------------------------------------------

void SIPRegistrar::DisplayRegistrations(SIPRegistration* only) {
    SIPStackServices::Trace(1, "SIPRegistrar::DisplayRegistrations\n");
    int index = 0;
    OSListIterator it(&registrations);
    // The index also advances past entries skipped by the filter, so it shows the position in the
    // list: the third registration is printed as 2 even when it alone is asked for.
    for (OSListObj* o; (o = it.Next()) != nullptr; ++index) {
        auto* r = static_cast<SIPRegistration*>(o);
        if (only != nullptr && r != only)
            continue;
        SIPStackServices::Trace(1, "%p REGISTRATION %d addrofrecord %s received on %s send on %s port %s transport %d\n\r",
                                static_cast<void*>(r), index, r->addrofrecord.c_str(), r->receivedAddr.c_str(),
                                r->viaHost.c_str(), r->viaPort.c_str(), static_cast<int>(r->viaTransport));
        int n = 0;
        OSListIterator c(&r->contacts);
        for (OSListObj* oc; (oc = c.Next()) != nullptr; ++n) {
            auto* contact = static_cast<SIPContact*>(oc);
            SIPStackServices::Trace(1, "%p CONTACT %d addrbinding %s uribody %s user %s ipaddress %s port %s qval %f exp %lu\r\n",
                                    static_cast<void*>(contact), n, contact->addrbinding.c_str(),
                                    contact->uribody.c_str(), contact->user.c_str(), contact->ipaddress.c_str(),
                                    contact->port.c_str(), contact->qval, static_cast<unsigned long>(contact->exp));
        }
    }
}

// Sends one OPTIONS for each Contact of the request that has a URI. Each gets its own Call-ID,
// while the CSeq number is taken over from the REGISTER.
void SIPRegistrar::SendOptionsRequest(SIPRegistration* r, SIPMessage* request) {
    if (r == nullptr || request == nullptr)
        return;
    OSIndirectList list(0);
    request->GetMsgHdrs(&list, HDR_Contact);
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        if (!h->uri)
            continue;
        SIPMessageTemplate t(SIP_REQUEST, r->receivedTransport);
        t.AddLine(SIP_OPTIONS)->SetURI(h->uriText);
        t.AddLine(HDR_Via)->SetURI(sip->localAddrText + ":" + r->receivedPort);
        SIPMessageLine* from = t.AddLine(HDR_From);
        from->SetURI(SIPData("sip:sipregistrar@") + sip->localAddrText);
        from->SetBoolVal(true);
        t.AddLine(HDR_To)->SetURI(h->uriText);
        t.AddLine(HDR_Call_ID)->SetRandStr(SIPTransactionServices::CallIdentifier());
        t.AddLine(HDR_CSeq)->SetValue(request->cseqNumber);
        t.AddLine(HDR_Accept)->SetRandStr("application/sdp");
        t.AddLine(HDR_Max_Forwards)->SetValue(70);
        t.AddLine(HDR_Content_Length)->SetValue(0);
        SIPMessage* options = t.FormSIPMessage();
        if (options == nullptr)
            continue;
        // The contact's URI names the target, but the message goes to the address stored in r, so
        // it reaches an agent whose contact names a host that can't be reached directly.
        options->SetSendInfo(r->viaHost, r->viaPort, r->viaTransport);
        sip->OnOutgoingRequest(this, options);
    }
    list.Flush();
}
