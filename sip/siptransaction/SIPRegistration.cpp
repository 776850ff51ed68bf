#include "sip/siptransaction/SIPRegistration.h"

#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPStackServices.h"
#include "sip/siptransaction/SIPContact.h"

#include <algorithm>
#include <vector>

#include <strings.h>

SIPRegistration::SIPRegistration(const SIPData& aor) : addrofrecord(aor) {}

SIPRegistration::~SIPRegistration() = default;

void SIPRegistration::SetReceiveInfo(const SIPData& address, const SIPData& port, SIPTransportType transport) {
    receivedAddr = address;
    receivedPort = port;
    receivedTransport = transport;
}

void SIPRegistration::SetSendInfo(const SIPData& address, const SIPData& port, SIPTransportType transport) {
    viaHost = address;
    viaPort = port;
    viaTransport = transport;
}

SIPContact* SIPRegistration::GetContact(const SIPData& aor, SIPTransportType transport) const {
    OSListIterator it(const_cast<OSIndirectList*>(&contacts));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* c = static_cast<SIPContact*>(o);
        if (c->addrbinding == aor && c->transport == transport)
            return c;
    }
    return nullptr;
}

bool SIPRegistration::Update(long, SIPMessage* m) {
    if (m == nullptr)
        return false;
    if (callId.empty())
        callId = m->callId;
    SetReceiveInfo(m->receiveAddress, m->receivePort, m->receiveTransport);
    // Answers and requests go where the REGISTER came from; a request of
    // our own making (no source) to its Via.
    if (!m->sendAddress.empty())
        SetSendInfo(m->sendAddress, m->sendPort, m->sendTransport);
    else
        SetSendInfo(m->sentByHost, m->sentByPort, m->sentByTransport);
    SIPMsgHdr* agent = m->GetMsgHdr(HDR_User_Agent);
    userAgent = agent != nullptr ? agent->GetBody() : SIPData();
    toUser = m->toUser;
    user = toUser;
    toAddr = m->to != nullptr && m->to->uri ? m->to->uri->address : SIPData();
    int largest = kMaxExpires;
    if (SIPMsgHdr* expires = m->GetMsgHdr(HDR_Expires))
        largest = static_cast<int>(std::min<unsigned long>(expires->GetBodyAsNumeric(10), kMaxExpires));
    OSIndirectList list(0);
    m->GetMsgHdrs(&list, HDR_Contact);
    bool ok = true;
    OSListIterator it(&list);
    for (OSListObj* o; ok && (o = it.Next()) != nullptr;)
        ok = TakeContact(m, static_cast<SIPMsgHdr*>(o), &largest);
    list.Flush();
    return ok;
}

bool SIPRegistration::TakeContact(SIPMessage*, SIPMsgHdr* h, int* largest) {
    if (!h->uri) {
        SIPData body = h->GetBody();
        body.RemoveBlanks();
        if (body != "*")
            return false;
        *largest = 0;
        contacts.Flush();
        return true;
    }
    GenericURI& uri = *h->uri;
    const SIPData key = uri.addressOfRecord;
    if (key.empty())
        return false;
    const SIPData transportParam = uri.GetParamValue("transport");
    const SIPTransportType transport =
        uri.GetParam("transport") != nullptr && strcasecmp(transportParam.c_str(), "udp") != 0 ? SIP_TCP : SIP_UDP;
    int granted = *largest;
    if (h->GetParam("expires") != nullptr) {
        // An expiry of its own, up to the largest; 0 removes this binding.
        const long own = h->GetParamValue("expires").ConvertLong();
        granted = own <= 0 ? 0 : static_cast<int>(std::min<long>(own, *largest));
    }
    const double q = h->GetParam("q") != nullptr ? h->GetParamValue("q").ConvertDouble() : 0.0;
    SIPContact* existing = GetContact(key, transport);
    if (granted == 0) {
        if (existing != nullptr) {
            contacts.Remove(existing);
            delete existing;
        }
        return true;
    }
    const SIPData contactUser = uri.user.ConvertEscaped();
    if (existing != nullptr) {
        if (!existing->Update(key, h->uriText, contactUser, uri.address, uri.port, q, granted, contactUser,
                              contactUser, uri.address, userAgent)) {
            contacts.Remove(existing);
            delete existing;
        }
        return true;
    }
    if (contacts.count >= kMaxContacts) {
        SIPStackServices::Trace(0, "SIPRegistration::Update %s holds %u bindings: %.80s not bound\n",
                                addrofrecord.c_str(), static_cast<unsigned>(contacts.count), key.c_str());
        return true;
    }
    contacts.Append(new SIPContact(key, h->uriText, contactUser, uri.address, uri.port, q, granted, transport,
                                   contactUser, contactUser, uri.address, userAgent));
    return true;
}

bool SIPRegistration::CheckExpire(int seconds) {
    std::vector<SIPContact*> gone;
    OSListIterator it(&contacts);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* c = static_cast<SIPContact*>(o);
        if (!c->Age(seconds))
            gone.push_back(c);
    }
    for (SIPContact* c : gone) {
        contacts.Remove(c);
        delete c;
    }
    return !gone.empty();
}

SIPRegistration* SIPRegistration::Candidate() const {
    auto* copy = new SIPRegistration(addrofrecord);
    copy->receivedAddr = receivedAddr;
    copy->receivedPort = receivedPort;
    copy->receivedTransport = receivedTransport;
    copy->viaHost = viaHost;
    copy->viaPort = viaPort;
    copy->viaTransport = viaTransport;
    copy->user = user;
    copy->toUser = toUser;
    copy->toAddr = toAddr;
    copy->userAgent = userAgent;
    copy->callId = callId;
    copy->createdAt = createdAt;
    copy->firstSource = firstSource;
    OSListIterator it(const_cast<OSIndirectList*>(&contacts));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        copy->contacts.Append(static_cast<SIPContact*>(o)->Clone());
    return copy;
}

void SIPRegistration::Adopt(SIPRegistration& c) {
    SetReceiveInfo(c.receivedAddr, c.receivedPort, c.receivedTransport);
    SetSendInfo(c.viaHost, c.viaPort, c.viaTransport);
    user = c.user;
    toUser = c.toUser;
    toAddr = c.toAddr;
    userAgent = c.userAgent;
    callId = c.callId;
    contacts.Flush();
    while (auto* contact = static_cast<SIPContact*>(c.contacts.FirstObject())) {
        c.contacts.Remove(contact);
        contacts.Append(contact);
    }
}
