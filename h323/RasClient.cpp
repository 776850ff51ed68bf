/*
 * Acts as the endpoint towards an H.225.0 gatekeeper: discovery, registration with keep-alive,
 * unregistration, and admission and disengage of calls. Each request is a RasTransaction kept in
 * the transactions list; an answer finds it by sequence number and kind, and the answer or the
 * time-out handler deletes it. Discovery differs, since its request lives until the time-out to
 * collect several answers. CallRequest and CallFinished send only in the Registered state, which
 * OnRCF sets after Register. State changes go through SetState, which also stops the keep-alive
 * timer.
 */
#include "h323/RasClient.h"

#include "h323/H323Call.h"
#include "h323/RasMessage.h"
#include "h323/RasTransaction.h"
#include "h323/RTPCallStats.h"
#include "h323/tables/ZV_module.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

using T = H225::RasMessage;

std::wstring Copy(const wchar_t* text) { return text != nullptr ? std::wstring(text) : std::wstring(); }

const wchar_t* OrNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

RasGkInfo::RasGkInfo(const SockAddr& address, const wchar_t* gkId)
    : address(address), id(Copy(gkId)), hasId(gkId != nullptr) {}

// Port 0 lets the system choose the RAS port, so LocalPort is asked once the base class has opened
// the socket. A localAddress of 0 leaves the interface to LocalAddressToward.
RasClient::RasClient(unsigned short callSignalPort, unsigned long localAddress) : Ras(0) {
    configuredAddress.Set(localAddress, 0);
    callSignalAddress.Set(localAddress, callSignalPort);
    localRasAddress.Set(localAddress, LocalPort());
    keepAliveTimer = new OSTimerTrigger(0, 1);
    keepAliveTimer->SetCallback(_KeepAliveTimerExpired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    Trace("RasClient - started on port %d", LocalPort());
}

RasClient::~RasClient() {
    // The loop does not pop: it relies on a deleted transaction taking itself off the list, for
    // which Forget exists. The sockets still exist here, as the base destructor runs later.
    while (!transactions.empty())
        delete transactions.back();
    delete keepAliveTimer;
}

void RasClient::Trace(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    os_print("RAS: %p %u RasClient::%s", static_cast<void*>(this), LocalPort(), text);
}

unsigned long RasClient::LocalAddressToward(unsigned long destination) const {
    if (configuredAddress.Address() != 0)
        return configuredAddress.Address();
    return AsyncSocket::LookupIface(destination);
}

bool RasClient::FromGatekeeper(const SockAddr& from) const { return from == gatekeeperAddress; }

// Both parts must match, so an admission confirm with number 7 does not end a registration request
// with number 7.
RasTransaction* RasClient::Find(int seq, int kind) const {
    for (RasTransaction* t : transactions)
        if (t->IsKey(static_cast<uint32_t>(seq)) && t->kind == kind)
            return t;
    return nullptr;
}

void RasClient::Forget(RasTransaction* transaction) {
    transactions.erase(std::remove(transactions.begin(), transactions.end(), transaction), transactions.end());
}

// Gives the pending request that the message answers. Null means a foreign sender, or no request
// pending under that number: a repeated answer ends here, because the first one deleted the
// transaction.
RasTransaction* RasClient::Answered(RasMessage& message, const SockAddr& from, int kind) {
    if (!FromGatekeeper(from)) {
        char address[32];
        SockAddr sender = from;
        Trace("%s from %s:%u, not the gatekeeper: ignored", RasMessage::Name(message.Choice()),
              sender.AddressStr(address), sender.Port());
        return nullptr;
    }
    return Find(message.SequenceNumber(), kind);
}

// ---- discovery ---------------------------------------------------------------------

bool RasClient::FindGatekeeper(const wchar_t* alias, int timeout, SockAddr* gk) {
    if (discoveryState == kSearching)
        return false;
    unsigned long toward = gk != nullptr ? gk->Address() : 0xFFFFFFFFul;
    localRasAddress.Set(LocalAddressToward(toward), LocalPort());
    found.clear();
    auto* grq = new RasTransaction(this, T::gatekeeperRequest, nullptr);
    Asn& body = grq->message->BuildGRQ(static_cast<int>(grq->seq), localRasAddress);
    if (alias != nullptr && alias[0] != 0)
        RasMessage::AppendH323Id(body.Add(H225::GatekeeperRequest::endpointAlias), alias);
    discoveryState = kSearching;
    if (gk != nullptr)
        gatekeeperAddress = *gk;
    // Sent without repeats, with 0 where other requests pass kRetries; when no address was given
    // it goes to the discovery group.
    grq->Send(0, static_cast<unsigned long>(timeout), gk == nullptr);
    if (infoTrace.load())
        Trace("FindGatekeeper - set state to %d, timeout to %d", discoveryState, timeout);
    return true;
}

bool RasClient::PreferredGk(SockAddr& out, wchar_t* idOut, int idSize) {
    if (found.empty())
        return false;
    // The first gatekeeper that answered is the default, but the first whose identifier starts
    // with '!' takes precedence. Answers A, !B, !C in this order give !B.
    const RasGkInfo* chosen = found.front().get();
    for (const auto& gk : found)
        if (gk->hasId && !gk->id.empty() && gk->id[0] == L'!') {
            chosen = gk.get();
            break;
        }
    out = chosen->address;
    if (idOut != nullptr && idSize > 0) {
        // One place is kept for the terminator: with idSize 8, at most 7 characters are copied and
        // a longer identifier is cut.
        std::size_t n = std::min(chosen->id.size(), static_cast<std::size_t>(idSize - 1));
        std::wmemcpy(idOut, chosen->id.c_str(), n);
        idOut[n] = 0;
    }
    return true;
}

bool RasClient::OnGCF(RasMessage& message, SockAddr& from) {
    using F = H225::GatekeeperConfirm;
    // The request is not deleted on a confirm, so that further gatekeepers can answer it;
    // OnGRQ_Timeout ends it, and later confirms find nothing.
    RasTransaction* grq = Find(message.SequenceNumber(), T::gatekeeperRequest);
    if (grq == nullptr || (discoveryState != kSearching && discoveryState != kFound))
        return false;
    // A search of the discovery group collects every gatekeeper that answers
    // before the time-out; one sent to a gatekeeper, only that one's answers.
    if (discoveryState != kSearching && !grq->multicast && !FromGatekeeper(from))
        return false;
    Asn& gcf = message.Body();
    // The address kept is the one stated in the message, not the datagram's source; without a
    // readable one the answer is dropped and the state stays.
    SockAddr ras;
    if (!RasMessage::ReadAddress(gcf[F::rasAddress], ras))
        return false;
    const wchar_t* id = gcf[F::gatekeeperIdentifier].WideText();
    found.push_back(std::make_unique<RasGkInfo>(ras, id));
    if (infoTrace.load()) {
        char address[32];
        Trace("OnGCF - Gatekeeper response from %ls (%s, %u)", id != nullptr ? id : L"", ras.AddressStr(address),
              ras.Port());
    }
    discoveryState = kFound;
    return true;
}

// A refusal leaves the request pending, as another gatekeeper may still confirm before the
// time-out.
bool RasClient::OnGRJ(RasMessage&, SockAddr&) { return true; }

// The regular end of a search, also of a successful one. kSearching here means that no usable
// answer came; kFound stays, and the list remains for PreferredGk.
void RasClient::OnGRQ_Timeout(RasTransaction* transaction) {
    if (discoveryState == kSearching)
        discoveryState = kIdle;
    delete transaction;
}

// ---- registration ------------------------------------------------------------------

RasTransaction* RasClient::Register(SockAddr& gk, const wchar_t* gkId, const wchar_t* alias, const char* hwId,
                                    unsigned long timeout) {
    if (RegistrationState != Unregistered)
        return nullptr;
    // Stored as members because SendRRQ builds from them, also when KeepAliveTimerExpired
    // registers anew without a caller's arguments.
    gatekeeperId = Copy(gkId);
    terminalAlias = Copy(alias);
    hardwareId = hwId != nullptr ? hwId : "";
    gatekeeperAddress = gk;
    unsigned long local = LocalAddressToward(gk.Address());
    callSignalAddress.SetAddress(local);
    localRasAddress.Set(local, LocalPort());
    RasTransaction* rrq = SendRRQ(timeout);
    SetState(Registering);
    // The caller must not delete this transaction: the answer or the time-out does.
    return rrq;
}

RasTransaction* RasClient::SendRRQ(unsigned long timeout) {
    auto* rrq = new RasTransaction(this, T::registrationRequest, nullptr);
    Asn& body = rrq->message->BuildRRQ(static_cast<int>(rrq->seq), callSignalAddress, localRasAddress,
                                       OrNull(gatekeeperId), timeToLive);
    if (!terminalAlias.empty())
        RasMessage::AppendH323Id(body.Add(H225::RegistrationRequest::terminalAlias), terminalAlias.c_str());
    using X = ZV::RegistrationRequestExt;
    Asn extension(ZV_module, ZV_RegistrationRequestExt);
    extension.Add(X::hardwareIdentifier, hardwareId.c_str());
    extension.Add(X::controlPort, controlPort);
    if (compressionBase != 0) {
        extension.Add(X::compressionBase, compressionBase);
        extension.Add(X::compressionQuantity, compressionQuantity);
        extension.Add(X::relayQuantity, relayQuantity);
    }
    // The element is added before the extension is encoded into it, so a failure must take it out
    // again; the removed element is then freed here.
    if (!RasMessage::AddMakerExtension(body.Add(H225::RegistrationRequest::nonStandardData), extension)) {
        Trace("SendRRQ - the registration extension does not encode; sent without it");
        body.Remove(H225::RegistrationRequest::nonStandardData).Free();
    }
    rrq->Send(kRetries, timeout);
    return rrq;
}

// The keep-alive form: it names the endpoint by the identifier from the last confirm and leaves
// out the alias and the extension.
RasTransaction* RasClient::SendLightweightRRQ(unsigned long timeout) {
    auto* rrq = new RasTransaction(this, T::registrationRequest, nullptr);
    rrq->message->BuildLightweightRRQ(static_cast<int>(rrq->seq), localRasAddress, OrNull(gatekeeperId),
                                      OrNull(endpointId), timeToLive);
    rrq->Send(kRetries, timeout);
    return rrq;
}

void RasClient::SetState(int state) {
    Trace("SetRegistrationState %d from %d", state, RegistrationState);
    int previous = RegistrationState;
    // Stored before OnRegistered or OnUnregistered runs, so code called from there reads the new
    // state. Registered after Registered, as on each confirmed keep-alive, reports nothing.
    RegistrationState = state;
    if (state == Registered && previous != Registered)
        OnRegistered();
    // A failed first registration counts as well: Registering to Unregistered cancels the timer
    // and reports, while Unregistered to Registering does neither.
    if ((previous == Registering || previous == Registered) && state != Registered) {
        if (infoTrace.load())
            Trace("SetState UnRegistered timer duration=%lu start=%08x diff = %d", keepAliveTimer->Period(),
                  keepAliveTimer->start, static_cast<int>(os_clock() - keepAliveTimer->start));
        keepAliveTimer->Cancel();
        OnUnregistered();
    }
}

bool RasClient::OnRCF(RasMessage& message, SockAddr& from) {
    using F = H225::RegistrationConfirm;
    RasTransaction* rrq = Answered(message, from, T::registrationRequest);
    if (rrq == nullptr) {
        if (FromGatekeeper(from))
            Trace("OnRCF - unknown sequence number %d", message.SequenceNumber());
        return false;
    }
    // A confirm that arrives after Unregister only ends its request; without this check it would
    // bring the registration back.
    if (RegistrationState == Registering || RegistrationState == Registered) {
        Asn& rcf = message.Body();
        // A confirm without a time to live leaves the earlier value in force, the one the request
        // offered.
        if (rcf.Contains(F::timeToLive))
            timeToLive = rcf[F::timeToLive].Number();
        endpointId = Copy(rcf[F::endpointIdentifier].WideText());
        SetState(Registered);
        if (timeToLive > 0) {
            // From 31 seconds up, the refresh comes 20 seconds early: 60 gives 40000 ms and 31
            // gives 11000 ms. Shorter times are used whole, so 30 gives 30000 ms.
            unsigned long ms = (timeToLive >= 31 ? timeToLive - 20 : timeToLive) * 1000ul;
            keepAliveTimer->SetTimer(ms);
            if (infoTrace.load())
                Trace("OnRCF - now=%08x response time %lums, setting keepAlive timer to %lu (ttl=%u)", os_clock(),
                      static_cast<unsigned long>(os_clock() - rrq->sentTime), ms, static_cast<unsigned>(timeToLive));
        }
    }
    delete rrq;
    return true;
}

// Serves the refusal of a first registration and of a keep-alive alike; either one ends the
// registration, and SetState stops the timer.
bool RasClient::OnRRJ(RasMessage& message, SockAddr& from) {
    RasTransaction* rrq = Answered(message, from, T::registrationRequest);
    if (rrq == nullptr)
        return false;
    if (RegistrationState == Registering || RegistrationState == Registered) {
        SetState(Unregistered);
        if (message.Body()[H225::RegistrationReject::rejectReason].Choice() ==
                H225::RegistrationRejectReason::fullRegistrationRequired &&
            infoTrace.load())
            Trace("OnRRJ - Full Registration Required");
    }
    delete rrq;
    return true;
}

// An unanswered keep-alive ends the registration just as an unanswered first request does. When
// Unregister came first, only the transaction is left to delete.
void RasClient::OnRRQ_Timeout(RasTransaction* transaction) {
    if (RegistrationState == Registered)
        Trace("OnRRQ_Timeout - unregistered");
    if (RegistrationState != Unregistered)
        SetState(Unregistered);
    delete transaction;
}

void RasClient::_KeepAliveTimerExpired(OSObj* self, void*, unsigned long) {
    reinterpret_cast<RasClient*>(self)->KeepAliveTimerExpired();
}

void RasClient::KeepAliveTimerExpired() {
    if (infoTrace.load())
        Trace("_KeepAliveTimerExpired - %u pending transactions", static_cast<unsigned>(transactions.size()));
    if (RegistrationState == Registered) {
        SendLightweightRRQ(kKeepAliveRequestTimeout);
    } else if (RegistrationState == Unregistered) {
        SendRRQ(kKeepAliveRequestTimeout);
        SetState(Registering);
    }
}

// ---- unregistration ----------------------------------------------------------------

RasTransaction* RasClient::Unregister() {
    if (RegistrationState != Registering && RegistrationState != Registered)
        return nullptr;
    keepAliveTimer->Cancel();
    auto* urq = new RasTransaction(this, T::unregistrationRequest, nullptr);
    urq->message->BuildURQ(static_cast<int>(urq->seq), callSignalAddress, OrNull(endpointId), -1);
    urq->Send(kRetries, kURQTimeout);
    // The state changes without waiting for the answer, so OnUCF and OnURQ_Timeout have only the
    // transaction to delete.
    SetState(Unregistered);
    return urq;
}

bool RasClient::OnURQ(RasMessage& message, SockAddr& from) {
    using F = H225::UnregistrationRequest;
    if (!FromGatekeeper(from))
        return false;
    Asn& urq = message.Body();
    // The identifier may be absent, but one that is present must equal ours; otherwise the request
    // is meant for another endpoint and is ignored.
    if (urq.Contains(F::endpointIdentifier)) {
        const wchar_t* named = urq[F::endpointIdentifier].WideText();
        if (endpointId.empty() || named == nullptr || endpointId != named)
            return false;
    }
    // Set before SetState, so that OnUnregistered can read it; -1 stands for no reason given.
    unregistrationReason = urq.Contains(F::reason) ? urq[F::reason].Choice() : -1;
    SetState(Unregistered);
    return true;
}

bool RasClient::OnUCF(RasMessage& message, SockAddr& from) {
    RasTransaction* urq = Answered(message, from, T::unregistrationRequest);
    if (urq == nullptr)
        return false;
    delete urq;
    return true;
}

bool RasClient::OnURJ(RasMessage& message, SockAddr& from) { return OnUCF(message, from); }

void RasClient::OnURQ_Timeout(RasTransaction* transaction) { delete transaction; }

// ---- admission and disengage -------------------------------------------------------

RasTransaction* RasClient::CallRequest(H323Call* call, const wchar_t* srcAlias, const wchar_t* dstAlias,
                                       int bandwidth) {
    using F = H225::AdmissionRequest;
    if (RegistrationState != Registered || call == nullptr)
        return nullptr;
    // The transaction is given the call identifier, not the call: the answer looks the call up by
    // it and does nothing when the call is gone.
    auto* arq = new RasTransaction(this, T::admissionRequest, call->callId);
    Asn& body = arq->message->BuildARQ(static_cast<int>(arq->seq), call, OrNull(endpointId), call->incoming,
                                       bandwidth);
    if (srcAlias != nullptr && srcAlias[0] != 0)
        RasMessage::AppendH323Id(body[F::srcInfo], srcAlias);
    if (dstAlias != nullptr && dstAlias[0] != 0)
        RasMessage::AppendH323Id(body.Add(F::destinationInfo), dstAlias);
    arq->Send(kRetries, kARQTimeout);
    return arq;
}

RasTransaction* RasClient::CallFinished(H323Call* call, int reason, const _rtp_callstats* stats) {
    using F = H225::DisengageRequest;
    if (RegistrationState != Registered || call == nullptr)
        return nullptr;
    auto* drq = new RasTransaction(this, T::disengageRequest, call->callId);
    Asn& body = drq->message->BuildDRQ(static_cast<int>(drq->seq), call, OrNull(endpointId), call->incoming, reason);
    if (stats != nullptr) {
        // Words 1 to 7 go in network order, as the gatekeeper reads them.
        _rtp_callstats wire = *stats;
        for (int i = 1; i < 8; ++i)
            wire.value[i] = htonl(wire.value[i]);
        Asn extension(ZV_module, ZV_DisengageRequestExt);
        extension.Add(ZV::DisengageRequestExt::rtpStats, reinterpret_cast<const unsigned char*>(wire.value),
                      static_cast<int>(sizeof wire.value));
        // When the statistics do not encode, the disengage request still goes out, without them.
        if (!RasMessage::AddMakerExtension(body.Add(F::nonStandardData), extension))
            body.Remove(F::nonStandardData).Free();
    }
    drq->Send(kRetries, kDRQTimeout);
    return drq;
}

int RasClient::SendMsg(RasMessage& message) { return TxMsg(message, gatekeeperAddress); }

bool RasClient::OnACF(RasMessage& message, SockAddr& from) {
    RasTransaction* arq = Answered(message, from, T::admissionRequest);
    if (arq == nullptr)
        return false;
    // The call is informed first, because callId is read from the transaction that is deleted
    // next.
    OnCallAllowed(arq->callId, message);
    delete arq;
    return true;
}

bool RasClient::OnARJ(RasMessage& message, SockAddr& from) {
    RasTransaction* arq = Answered(message, from, T::admissionRequest);
    if (arq == nullptr)
        return false;
    // The gatekeeper no longer knows this endpoint, so the registration is dropped before the call
    // is refused; code that reacts to the refusal already sees Unregistered.
    if (message.Body()[H225::AdmissionReject::rejectReason].Choice() ==
        H225::AdmissionRejectReason::callerNotRegistered)
        SetState(Unregistered);
    OnCallDenied(arq->callId, message);
    delete arq;
    return true;
}

// Silence is turned into a local reject with an undefined reason, so a call has one path for
// denial whether the gatekeeper refused or did not answer.
void RasClient::OnARQ_Timeout(RasTransaction* transaction) {
    RasMessage arj;
    arj.BuildARJ(static_cast<int>(transaction->seq), H225::AdmissionRejectReason::undefinedReason);
    OnCallDenied(transaction->callId, arj);
    delete transaction;
}

bool RasClient::OnDCF(RasMessage& message, SockAddr& from) {
    RasTransaction* drq = Answered(message, from, T::disengageRequest);
    if (drq == nullptr)
        return false;
    delete drq;
    return true;
}

bool RasClient::OnDRJ(RasMessage& message, SockAddr& from) { return OnDCF(message, from); }

void RasClient::OnDRQ_Timeout(RasTransaction* transaction) { delete transaction; }

// ---- reports -----------------------------------------------------------------------

void RasClient::OnRegistered() {}

void RasClient::OnRegisterFailure() { OnUnregistered(); }

void RasClient::OnUnregistered() {}

// A call that ended before the answer came is not found, and the message is dropped.
void RasClient::OnCallAllowed(unsigned char* callId, RasMessage& acf) {
    if (H323Call* call = H323Call::FindByCallId(callId))
        call->OnCallAllowed(acf);
}

void RasClient::OnCallDenied(unsigned char* callId, RasMessage& arj) {
    if (H323Call* call = H323Call::FindByCallId(callId))
        call->OnCallDenied(arj);
}
