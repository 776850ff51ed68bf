/*
 * Answers RAS requests as a gatekeeper: a handler reads the request, looks up a Registration or
 * asks a virtual policy hook, then builds the answer in a local RasMessage and passes it to TxMsg.
 * Returning true means the request was answered or its answer scheduled, false that it stays
 * unanswered. OnRRQ creates the records that OnURQ deletes, and OnARQ and OnDRQ find them through
 * Sender. A postponed GCF waits in DelayedGCF::list with a plain pointer to its server, so the
 * server's destructor has to remove it before the timer can use that pointer.
 */
#include "h323/RasServer.h"

#include "common/GUID.h"
#include "h323/RasMessage.h"
#include "h323/Registration.h"
#include "h323/tables/ZV_module.h"
#include "kernel/OSTrigger.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

using T = H225::RasMessage;

// Undefined reason of a GRJ.
constexpr int kGRJReason = H225::GatekeeperRejectReason::undefinedReason;

// Converts through unsigned char so that a byte above 0x7F is not sign-extended: 0xE9 becomes
// 0x00E9. Null gives an empty string.
std::wstring Widened(const char* text) {
    std::wstring wide;
    for (const char* p = text; p != nullptr && *p != 0; ++p)
        wide.push_back(static_cast<unsigned char>(*p));
    return wide;
}

}  // namespace

// ---- DelayedGCF --------------------------------------------------------------------

std::vector<DelayedGCF*> DelayedGCF::list;

// Must be created with new, because _Expired, Flush and the server's destructor all delete it. The
// target address is held by value, since the request it came from is gone when the timer fires.
DelayedGCF::DelayedGCF(RasServer* server, int seq, const SockAddr& to, unsigned long delay)
    : server(server), seq(seq), to(to) {
    timer = new OSTimerTrigger(0, 1);
    timer->SetCallback(_Expired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    timer->SetTimer(delay);
    list.push_back(this);
}

DelayedGCF::~DelayedGCF() {
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    delete timer;
}

void DelayedGCF::Flush() {
    // The destructor takes the entry off the list, which is what ends this loop; popping here as
    // well would skip entries.
    while (!list.empty())
        delete list.back();
}

void DelayedGCF::_Expired(OSObj* self, void*, unsigned long) {
    auto* delayed = reinterpret_cast<DelayedGCF*>(self);
    delayed->server->SendGCF(delayed->seq, delayed->to);
    // Comes last because SendGCF still reads seq and to from this object.
    delete delayed;
}

// ---- RasServer ---------------------------------------------------------------------

RasServer::RasServer(const wchar_t* id, unsigned long address, unsigned short rasPort, unsigned short callSignalPort)
    : Ras(rasPort), rasAddress(address, LocalPort()), callSignalAddress(address, callSignalPort) {
    // A null id leaves gatekeeperId empty, and GetGatekeeperId then hands null to the builders.
    if (id != nullptr)
        gatekeeperId = id;
    if (infoTrace.load())
        Trace("RasServer - started on port %d", LocalPort());
}

RasServer::~RasServer() {
    // Walks down from the end because each delete shortens the list: removing index 2 of three
    // leaves 0 and 1 where they were. The test precedes the decrement, so index 0 is visited and
    // the unsigned counter cannot wrap inside the body.
    for (size_t i = DelayedGCF::list.size(); i-- > 0;)
        if (DelayedGCF::list[i]->server == this)
            delete DelayedGCF::list[i];
    // Records of other servers share this list, so the owner is compared before deleting.
    for (size_t i = Registration::list.size(); i-- > 0;)
        if (Registration::list[i]->owner == this)
            delete Registration::list[i];
}

void RasServer::Trace(const char* format, ...) {
    // vsnprintf cuts longer text to 511 characters and the terminator.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    os_print("RAS: %p %u RasServer::%s", static_cast<void*>(this), LocalPort(), text);
}

int RasServer::AllowRegistration(Registration*, int&) { return 1; }
int RasServer::AllowDiscover(const wchar_t*, const char*, unsigned long) { return 1; }
int RasServer::UnRegistered(Registration*) { return 1; }
int RasServer::AllowCall(Registration*, int&, bool, unsigned int, const char*, const char*) { return 1; }

// The hook runs first and the record is read afterwards, so an override of UnRegistered must not
// delete it. This method does not delete it either; it only tells the endpoint with a URQ.
void RasServer::KeepAliveTimeout(Registration* registration) {
    UnRegistered(registration);
    RasMessage urq;
    urq.BuildURQ(1, registration->callSignalAddress, registration->endpointId, -1);
    SockAddr to = registration->rasAddress;
    TxMsg(urq, to);
}

void RasServer::SendGCF(int seq, SockAddr& to) {
    RasMessage gcf;
    gcf.BuildGCF(seq, rasAddress, GetGatekeeperId());
    TxMsg(gcf, to);
}

// Has three outcomes: the record; null with foreign false for an unknown endpoint identifier,
// which callers answer with a reject; null with foreign true for a known one used from another
// address, on which callers return false and send nothing.
Registration* RasServer::Sender(const Asn& body, int endpointTag, const SockAddr& from, const char* where,
                                bool& foreign) {
    foreign = false;
    Registration* r = Registration::FindByEndpointId(body[endpointTag].WideText());
    if (r == nullptr)
        return nullptr;
    if (r->rasAddress != from) {
        foreign = true;
        char address[32];
        SockAddr sender = from;
        Trace("%s - from %s:%u, not the RAS address of %ls: ignored", where, sender.AddressStr(address),
              sender.Port(), r->endpointId);
        return nullptr;
    }
    return r;
}

bool RasServer::OnGRQ(RasMessage& message, SockAddr&) {
    using F = H225::GatekeeperRequest;
    Asn& grq = message.Body();
    int seq = message.SequenceNumber();
    const wchar_t* named = grq[F::gatekeeperIdentifier].WideText();
    // A request naming a different gatekeeper is left unanswered; one with no name or an empty
    // name is accepted.
    if (named != nullptr && named[0] != 0 && gatekeeperId != named)
        return false;
    SockAddr reply;
    // The answer goes to the address inside the request, not to the packet's source, so a missing
    // or zero address or port leaves nowhere to reply.
    if (!RasMessage::ReadAddress(grq[F::rasAddress], reply) || reply.Address() == 0 || reply.Port() == 0) {
        Trace("OnGRQ - Invalid RAS address %08lx:%u", reply.Address(), reply.Port());
        return false;
    }
    int allowed = AllowDiscover(RasMessage::FirstH323Id(grq[F::endpointAlias]),
                                RasMessage::FirstDigits(grq[F::endpointAlias]), reply.Address());
    if (allowed == 1) {
        if (infoTrace.load())
            Trace("OnGRQ - Sending GCF to %08lx:%u", reply.Address(), reply.Port());
        SendGCF(seq, reply);
    } else if (allowed == 2 || allowed == 3) {
        // Answer 2 waits longer as registrations grow: with 250 records it is 300 + 250 = 550 ms.
        // Answer 3 is a flat 900 ms.
        unsigned long delay = allowed == 2 ? 300 + Registration::List().size() : 900;
        if (infoTrace.load())
            Trace("OnGRQ - Delaying GCF to %08lx:%u by %lums", reply.Address(), reply.Port(), delay);
        // The pointer is not kept here, as the object lists itself and is deleted after sending.
        new DelayedGCF(this, seq, reply, delay);
    } else {
        if (infoTrace.load())
            Trace("OnGRQ - Sending GRJ to %08lx:%u", reply.Address(), reply.Port());
        RasMessage grj;
        grj.BuildGRJ(seq, kGRJReason, GetGatekeeperId());
        TxMsg(grj, reply);
    }
    return true;
}

// A keep-alive works on the existing record, while a full request builds a new one; both then pass
// the same policy hook and end in Register and an RCF. The maker's extension is only traced.
bool RasServer::OnRRQ(RasMessage& message, SockAddr& from) {
    using F = H225::RegistrationRequest;
    Asn& rrq = message.Body();
    int seq = message.SequenceNumber();
    Asn extension(ZV_module, ZV_RegistrationRequestExt);
    bool hasExtension = rrq.Contains(F::nonStandardData) && RasMessage::ReadMakerExtension(rrq[F::nonStandardData], extension);
    Registration* r = nullptr;
    bool made = false;
    if (rrq[F::keepAlive].Flag()) {
        bool foreign = false;
        r = Sender(rrq, F::endpointIdentifier, from, "OnRRQ", foreign);
        if (foreign)
            return false;
        // Without a record there is nothing to renew, so the endpoint is told to register in full.
        // The packet's source is the only address available for the reply.
        if (r == nullptr) {
            RasMessage rrj;
            rrj.BuildRRJ(seq, H225::RegistrationRejectReason::fullRegistrationRequired, GetGatekeeperId());
            TxMsg(rrj, from);
            return true;
        }
    } else {
        r = new Registration(this, rrq);
        // Remembers that the record is new, so that a refusal deletes it but leaves the existing
        // record of a refused keep-alive in place.
        made = true;
        // The record's own address is unusable here, so the reject goes to the packet's source.
        if (r->rasAddress.Address() == 0 || r->rasAddress.Port() == 0) {
            delete r;
            RasMessage rrj;
            rrj.BuildRRJ(seq, H225::RegistrationRejectReason::invalidRASAddress, GetGatekeeperId());
            TxMsg(rrj, from);
            return true;
        }
    }
    if (hasExtension && infoTrace.load())
        Trace("OnRRQ - hardware %s, control port %d", extension[ZV::RegistrationRequestExt::hardwareIdentifier].Text(),
              extension[ZV::RegistrationRequestExt::controlPort].Number());
    // Sent in the RRJ unless the hook overwrites it.
    int reason = H225::RegistrationRejectReason::undefinedReason;
    // Copied now because a refused new record is deleted before the RRJ is sent.
    SockAddr reply = r->rasAddress;
    if (AllowRegistration(r, reason) != 1) {
        if (made)
            delete r;
        RasMessage rrj;
        rrj.BuildRRJ(seq, reason, GetGatekeeperId());
        TxMsg(rrj, reply);
        return true;
    }
    r->Register();
    RasMessage rcf;
    rcf.BuildRCF(seq, callSignalAddress, GetGatekeeperId(), r->endpointId, kTimeToLive);
    TxMsg(rcf, reply);
    return true;
}

bool RasServer::OnURQ(RasMessage& message, SockAddr& from) {
    Asn& urq = message.Body();
    int seq = message.SequenceNumber();
    bool foreign = false;
    Registration* r = Sender(urq, H225::UnregistrationRequest::endpointIdentifier, from, "OnURQ", foreign);
    if (foreign)
        return false;
    if (r == nullptr) {
        RasMessage urj;
        urj.BuildURJ(seq, H225::UnregRejectReason::notCurrentlyRegistered);
        TxMsg(urj, from);
        return true;
    }
    // Two buffers, since both addresses are formatted within a single Trace call.
    char cs[32];
    char ra[32];
    Trace("OnURQ - deleting Registration: aa %ls, cs %s:%u, ra %s:%u", RasMessage::MaskedAlias(r->GetAlias()).c_str(),
          r->callSignalAddress.AddressStr(cs), r->callSignalAddress.Port(), r->rasAddress.AddressStr(ra),
          r->rasAddress.Port());
    // The hook needs the record alive, so it runs before the delete.
    UnRegistered(r);
    delete r;
    RasMessage ucf;
    ucf.BuildUCF(seq);
    TxMsg(ucf, from);
    return true;
}

// For an answering endpoint the destination is the endpoint itself. Otherwise the first alias in
// list order that matches a registration wins: with "201" unregistered and "anna" registered, the
// call goes to anna. The address supplied in the request is used only when no alias matches; false
// means no destination was found, and OnARQ rejects.
bool RasServer::Destination(const Asn& arq, Registration* caller, SockAddr& out) {
    using F = H225::AdmissionRequest;
    if (arq[F::answerCall].Flag()) {
        out = caller->callSignalAddress;
        return true;
    }
    Asn& aliases = arq[F::destinationInfo];
    for (int i = 0; i < aliases.Count(); ++i) {
        Asn& alias = aliases[static_cast<unsigned>(i)];
        std::wstring name;
        if (alias.Choice() == H225::AliasAddress::h323_ID && alias[H225::AliasAddress::h323_ID].WideText() != nullptr)
            name = alias[H225::AliasAddress::h323_ID].WideText();
        else if (alias.Choice() == H225::AliasAddress::dialedDigits)
            name = Widened(alias[H225::AliasAddress::dialedDigits].Text());
        if (Registration* callee = Registration::FindByAlias(name.c_str())) {
            out = callee->callSignalAddress;
            return true;
        }
    }
    return arq.Contains(F::destCallSignalAddress) && RasMessage::ReadAddress(arq[F::destCallSignalAddress], out);
}

bool RasServer::OnARQ(RasMessage& message, SockAddr& from) {
    using F = H225::AdmissionRequest;
    Asn& arq = message.Body();
    int seq = message.SequenceNumber();
    bool foreign = false;
    Registration* r = Sender(arq, F::endpointIdentifier, from, "OnARQ", foreign);
    if (foreign)
        return false;
    RasMessage answer;
    SockAddr destination;
    if (r == nullptr) {
        answer.BuildARJ(seq, H225::AdmissionRejectReason::callerNotRegistered);
    } else if (!Destination(arq, r, destination)) {
        answer.BuildARJ(seq, H225::AdmissionRejectReason::calledPartyNotRegistered);
    } else {
        // An identifier that is not exactly 16 bytes long reaches the hook as an empty string,
        // never as null.
        char callId[40] = "";
        char conferenceId[40] = "";
        Asn& guid = arq[F::callIdentifier][H225::CallIdentifier::guid];
        if (guid.Length() == RasMessage::kGuidSize)
            GUIDToString(guid.Bytes(), callId);
        if (arq[F::conferenceID].Length() == RasMessage::kGuidSize)
            GUIDToString(arq[F::conferenceID].Bytes(), conferenceId);
        int reason = H225::AdmissionRejectReason::requestDenied;
        // Admission grants the bandwidth exactly as requested and states the gatekeeper-routed
        // call model. On refusal the ARJ carries requestDenied unless the hook changed the reason.
        if (AllowCall(r, reason, arq[F::answerCall].Flag(), arq[F::callReferenceValue].Unsigned(), callId,
                      conferenceId) == 1)
            answer.BuildACF(seq, destination, arq[F::bandWidth].Number(), H225::CallModel::gatekeeperRouted);
        else
            answer.BuildARJ(seq, reason);
    }
    TxMsg(answer, from);
    return true;
}

// Consults no registration or policy hook and confirms the requested figure unchanged: a request
// for 1280 gets a BCF with 1280.
bool RasServer::OnBRQ(RasMessage& message, SockAddr& from) {
    RasMessage bcf;
    bcf.BuildBCF(message.SequenceNumber(), message.Body()[H225::BandwidthRequest::bandWidth].Number());
    TxMsg(bcf, from);
    return true;
}

// Keeps no call state, so the answer depends only on whether the sender is registered.
bool RasServer::OnDRQ(RasMessage& message, SockAddr& from) {
    Asn& drq = message.Body();
    int seq = message.SequenceNumber();
    bool foreign = false;
    Registration* r = Sender(drq, H225::DisengageRequest::endpointIdentifier, from, "OnDRQ", foreign);
    if (foreign)
        return false;
    RasMessage answer;
    if (r != nullptr)
        answer.BuildDCF(seq);
    else
        answer.BuildDRJ(seq, H225::DisengageRejectReason::notRegistered);
    TxMsg(answer, from);
    return true;
}
