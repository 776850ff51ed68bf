// The stack's registrations with registrars: the phone's (made by the
// login, kept for the program's life) and any trunks', their lookups, the
// outcome callback of the phone application, and the digest answer to a
// registrar's challenge. Call-control thread.

#include "sip/sipcall/SIP.h"
#include "h323/H323ClientListener.h"
#include "h323/H323Message.h"
#include "h323/Q931Message.h"
#include "sip/sipdata/GenericURI.h"
#include "sip/sipdata/SIPRequestLine.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPUserAgent.h"

#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransport/SIPTransport.h"

#include <algorithm>
#include <cstring>

namespace {

// Turns a null C string into an empty one, so the settings can be built from arguments the caller
// left out.
SIPData Text(const char* p) { return SIPData(p != nullptr ? p : ""); }

// Gathers the arguments of AddPhone and AddTrunk into one settings object. Many neighbouring
// parameters share a type, so two swapped arguments would compile without complaint; keep the
// calls in this exact order. The trunk texts are not covered and are filled in by AddTrunk.
SIPRemoteRegistration::Settings MakeSettings(const char* phoneName, const char* user, const char* moduleAddr,
                                             const char* registrarAddr, const char* authUser, const char* password,
                                             unsigned short registrarPort, unsigned short localPort, bool useTCP,
                                             bool noProgressOption, bool emptyKeepAlive, bool ignoreCalledPartyId,
                                             const char* natAddr, unsigned short natPort, int natMode,
                                             int capacity) {
    SIPRemoteRegistration::Settings s;
    s.phoneName = Text(phoneName);
    s.user = Text(user);
    s.moduleAddr = Text(moduleAddr);
    s.registrarAddr = Text(registrarAddr);
    s.authUser = Text(authUser);
    s.password = Text(password);
    s.registrarPort = registrarPort;
    s.localPort = localPort;
    s.transport = useTCP ? SIP_TCP : SIP_UDP;
    s.noProgressOption = noProgressOption;
    s.emptyKeepAlive = emptyKeepAlive;
    s.ignoreCalledPartyId = ignoreCalledPartyId;
    s.natAddr = Text(natAddr);
    s.natPort = natPort;
    s.natMode = natMode;
    s.capacity = capacity;
    return s;
}

// Compares the characters of both names, so upper and lower case differ.
bool SameName(const UString& a, const UString& b) {
    return std::strcmp(static_cast<char*>(a), static_cast<char*>(b)) == 0;
}

}  // namespace

// Creates the phone's registration, or updates the one already listed under the same name, so
// repeated logins do not pile up entries. Works on the stack that sipd points to.
void SIP::AddPhone(UString name, const char* phoneName, const char* user, const char* moduleAddr,
                   const char* registrarAddr, const char* authUser, const char* password,
                   unsigned short registrarPort, unsigned short localPort, bool useTCP, bool noProgressOption,
                   bool emptyKeepAlive, bool, const char* natAddr, unsigned short natPort, int natMode,
                   RegisteredCallback callback) {
    SIP* sip = sipd;
    if (sip == nullptr) {
        Trace(0, "SIP::AddPhone no SIP stack\n");
        // Without a stack nothing will report later, so the caller gets its outcome right here.
        if (callback != nullptr)
            callback(name, RC_503);
        return;
    }
    // There is one slot for the whole stack, and a new login replaces a callback still waiting in
    // it. It is filled before the registration is touched, so that an outcome reported from there
    // finds it.
    sip->registeredCallback = callback;
    // Zero means that no particular port is wanted; a port equal to the current one needs no
    // change.
    if (localPort != 0 && localPort != sip->localPort && sip->transport != nullptr)
        sip->transport->SetUDPListenPort(localPort);
    // A missing phone name or registrar address blocks just the start. The registration is still
    // created and listed, and a later AddPhone with the same name updates it.
    bool start = true;
    if (phoneName == nullptr || *phoneName == '\0') {
        Trace(0, "SIP::AddPhone No phonename\n");
        start = false;
    }
    if (registrarAddr == nullptr || *registrarAddr == '\0') {
        Trace(0, "SIP::AddPhone No registraraddr\n");
        start = false;
    }
    // The fixed arguments are the phone's own choices: ignoreCalledPartyId is true whatever the
    // caller passes in the unnamed parameter, and the capacity is 20.
    SIPRemoteRegistration::Settings s =
        MakeSettings(phoneName, user, moduleAddr, registrarAddr, authUser, password, registrarPort, localPort, useTCP,
                     noProgressOption, emptyKeepAlive, true, natAddr, natPort, natMode, 20);
    SIPRemoteRegistration* r = sip->GetRemoteRegistration(SIP_PHONE, nullptr, name);
    if (r == nullptr) {
        r = new SIPRemoteRegistration(sip, SIP_PHONE, nullptr, name, s);
        r->method = SIP_REGISTER;
        sip->remoteRegistrations.Append(r);
        // Despite its name, this call with (true, false) is what sets a new registration going;
        // logouts use (false, true). It comes after Append, so the registration can already be
        // found by the lookups.
        if (start)
            r->UnRegister(true, false);
        return;
    }
    // An existing registration takes this path whether or not start is set; the method is set
    // before Update runs.
    r->method = SIP_REGISTER;
    r->Update(s);
}

// The trunk counterpart of AddPhone. A trunk is identified by its GUID, with an empty name, so
// changing trunkName updates the same entry. No callback is involved.
void SIP::AddTrunk(const unsigned char* trunkGuid, const char* trunkName, const char* user, const char* moduleAddr,
                   const char* registrarAddr, const char* authUser, const char* password,
                   unsigned short registrarPort, unsigned short localPort, bool useTCP, bool noProgressOption,
                   bool emptyKeepAlive, bool ignoreCalledPartyId, const char* natAddr, unsigned short natPort,
                   int natMode, const char* const texts[7], bool outOfService, int capacity) {
    SIP* sip = sipd;
    if (sip == nullptr || trunkGuid == nullptr)
        return;
    if (localPort != 0 && localPort != sip->localPort && sip->transport != nullptr)
        sip->transport->SetUDPListenPort(localPort);
    bool start = true;
    if (trunkName == nullptr || *trunkName == '\0') {
        Trace(0, "SIP::AddTrunk No trunkname\n");
        start = false;
    }
    // Without a registrar the trunk is still created, but with OPTIONS as its method in place of
    // REGISTER and without the starting call.
    const bool hasRegistrar = registrarAddr != nullptr && *registrarAddr != '\0';
    if (!hasRegistrar)
        Trace(0, "SIP::AddTrunk No registraraddr\n");
    if (outOfService)
        Trace(0, "SIP::AddTrunk outOfService\n");
    SIPRemoteRegistration::Settings s =
        MakeSettings(trunkName, user, moduleAddr, registrarAddr, authUser, password, registrarPort, localPort,
                     useTCP, noProgressOption, emptyKeepAlive, ignoreCalledPartyId, natAddr, natPort, natMode,
                     capacity);
    // The texts array must have seven entries if given. A null array or a null entry becomes an
    // empty text.
    for (int i = 0; i < 7; ++i)
        s.trunkTexts[i] = texts != nullptr ? Text(texts[i]) : SIPData();
    SIPRemoteRegistration* r = sip->GetRemoteRegistration(SIP_TRUNK, trunkGuid, UString(""));
    if (r == nullptr) {
        r = new SIPRemoteRegistration(sip, SIP_TRUNK, trunkGuid, UString(""), s);
        r->method = hasRegistrar ? SIP_REGISTER : SIP_OPTIONS;
        sip->remoteRegistrations.Append(r);
        if (start && hasRegistrar)
            r->UnRegister(true, false);
        return;
    }
    // Decided again on each update, because the new settings may add or drop the registrar: a
    // trunk first added without one changes from OPTIONS to REGISTER here.
    r->method = hasRegistrar ? SIP_REGISTER : SIP_OPTIONS;
    r->Update(s);
}

void SIP::RemovePhone(UString name, RegisteredCallback callback) {
    SIP* sip = sipd;
    if (sip == nullptr)
        return;
    // Stored before UnRegister, so that the outcome of the logout goes to this callback and not to
    // one left from the login.
    sip->registeredCallback = callback;
    if (SIPRemoteRegistration* r = sip->GetRemoteRegistration(SIP_PHONE, nullptr, name)) {
        // A logout is reported even when the login's outcome is long past.
        r->reportOutcome = true;
        // The registration stays in the list after a logout; a later AddPhone with this name
        // reuses it.
        r->UnRegister(false, true);
    }
}

void SIP::RemoveTrunk(const unsigned char* trunkGuid) {
    SIP* sip = sipd;
    if (sip == nullptr || trunkGuid == nullptr)
        return;
    // An unknown GUID is ignored. The object is not deleted here but in
    // RemoteRegistrationTerminated.
    if (SIPRemoteRegistration* r = sip->GetRemoteRegistration(SIP_TRUNK, trunkGuid, UString("")))
        r->UnRegister(false, true);
}

// Reports one outcome per stored callback. Further outcomes find the slot empty and are dropped
// until AddPhone or RemovePhone fills it again.
void SIP::OnRegistered(UString name, int code) {
    RegisteredCallback callback = registeredCallback;
    if (callback == nullptr)
        return;
    // Emptied before the call: the callback may itself start a login or logout, and clearing
    // afterwards would wipe the callback that this one had just stored.
    registeredCallback = nullptr;
    callback(name, code);
}

// Login and logout share the one slot, so whichever outcome arrives first uses it up.
void SIP::OnUnregistered(UString name, int code) { OnRegistered(name, code); }

// ---- Lookups ----

namespace {

// The common search behind the lookups. It returns the first match in list order, or null. The
// list keeps ownership, so the pointer is good just until the registration is removed.
template <class Match>
SIPRemoteRegistration* FirstRegistration(OSIndirectList& list, Match match) {
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* r = static_cast<SIPRemoteRegistration*>(o);
        if (match(*r))
            return r;
    }
    return nullptr;
}

}  // namespace

// Catches a null GUID before the search.
SIPRemoteRegistration* SIP::TrunkRegistration(const unsigned char* trunkGuid) {
    return trunkGuid != nullptr ? GetRemoteRegistration(SIP_TRUNK, trunkGuid, UString("")) : nullptr;
}

// The entity decides which key counts: the name for a phone, the GUID for a trunk. The other
// argument is ignored, which is why callers pass nullptr or an empty name for it.
SIPRemoteRegistration* SIP::GetRemoteRegistration(SIPRegistrationEntity entity, const unsigned char* trunkGuid,
                                                   const UString& name) {
    return FirstRegistration(remoteRegistrations, [&](const SIPRemoteRegistration& r) {
        if (r.entity != entity)
            return false;
        if (entity == SIP_PHONE)
            return SameName(r.name, name);
        // Compares the full stored length, so the caller's GUID must have at least that many
        // bytes.
        return trunkGuid != nullptr && std::memcmp(r.trunkGuid, trunkGuid, sizeof r.trunkGuid) == 0;
    });
}

SIPRemoteRegistration* SIP::GetRemoteRegistrationByURI(SIPRegistrationEntity entity, const SIPData& uri) {
    if (entity != SIP_PHONE)
        return nullptr;
    return FirstRegistration(remoteRegistrations, [&](const SIPRemoteRegistration& r) {
        // A registration without an override is skipped, so an empty URI finds nothing.
        return r.entity == SIP_PHONE && !r.contactOverride.empty() && r.contactOverride == uri;
    });
}

// The number may be either the authentication user or the user of the registration.
SIPRemoteRegistration* SIP::GetRemoteRegistrationByUser(SIPRegistrationEntity entity, const SIPData& user) {
    return FirstRegistration(remoteRegistrations, [&](const SIPRemoteRegistration& r) {
        return r.entity == entity && (r.authUser == user || r.user == user);
    });
}

SIPRemoteRegistration* SIP::GetRemoteRegistrationByModuleAddr(SIPRegistrationEntity entity, const SIPData& addr) {
    return FirstRegistration(remoteRegistrations, [&](const SIPRemoteRegistration& r) {
        return r.entity == entity && r.ModuleAddrMatches(addr);
    });
}

// Both conditions must hold for the same registration; separate lookups by user and by address
// could return two different ones.
SIPRemoteRegistration* SIP::GetRemoteRegistrationByUserAndModuleAddr(SIPRegistrationEntity entity,
                                                                     const SIPData& user, const SIPData& addr) {
    return FirstRegistration(remoteRegistrations, [&](const SIPRemoteRegistration& r) {
        return r.entity == entity && (r.authUser == user || r.user == user) && r.ModuleAddrMatches(addr);
    });
}

// Matches a STUN answer to the registration waiting for that transaction.
SIPRemoteRegistration* SIP::FindSTUNRegistration(const unsigned char* transactionId) {
    return FirstRegistration(remoteRegistrations,
                             [&](const SIPRemoteRegistration& r) { return r.AwaitsSTUN(transactionId); });
}

// An address that belongs to no trunk gives an empty name.
SIPData SIP::TrunkName(const SIPData& address) {
    SIPRemoteRegistration* r = GetRemoteRegistrationByModuleAddr(SIP_TRUNK, address);
    return r != nullptr ? r->trunkName : SIPData();
}

// Takes the call out of the lists of every registration, because they hold plain pointers that
// would dangle once the call is gone. The pointer is just compared, not followed, and a
// registration that does not know the call is unchanged.
void SIP::CallReleased(SIPCall* call) {
    OSListIterator it(&remoteRegistrations);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* r = static_cast<SIPRemoteRegistration*>(o);
        r->inCalls.erase(std::remove(r->inCalls.begin(), r->inCalls.end(), call), r->inCalls.end());
        r->outCalls.erase(std::remove(r->outCalls.begin(), r->outCalls.end(), call), r->outCalls.end());
    }
}

void SIP::RemoteRegistrationTerminated(SIPRemoteRegistration* registration) {
    // Phones are left alone: their registration outlives a logout and is deleted in
    // DeleteRegistrations.
    if (registration == nullptr || registration->entity != SIP_TRUNK)
        return;
    // Taken off the list before the delete, so no lookup can return it; the traced count is
    // therefore already the remaining number. The caller must not use the pointer afterwards.
    remoteRegistrations.Remove(registration);
    Trace(3, "SIP::RemoteRegistrationTerminated %p REMAINING %d\n", static_cast<void*>(registration),
          static_cast<int>(remoteRegistrations.count));
    delete registration;
}

void SIP::DeleteRegistrations() {
    // Asks for the first entry afresh on each round instead of using an iterator, since the list
    // shrinks under it. Without the Remove, the next round would get the deleted object again.
    while (auto* r = static_cast<SIPRemoteRegistration*>(remoteRegistrations.FirstObject())) {
        remoteRegistrations.Remove(r);
        delete r;
    }
}

// Finds the registration an incoming INVITE belongs to, trying the rules from the most to the
// least specific, trunks before phones. Each rule searches the whole list, so a stronger match
// late in the list wins over a weaker one at its start. Every rule requires a matching source
// address; null means that none fits.
SIPRemoteRegistration* SIP::CallerRegistration(SIPMessage* invite, const SIPData& user) {
    const SIPData& source = invite->receiveAddress;
    // Whoever names a registration of ours must call from its PBX.
    auto fromThere = [&](const SIPRemoteRegistration& r) {
        // The registrar's address counts as well as the module's. The check for empty keeps a
        // trunk without a registrar from matching an empty source.
        return r.ModuleAddrMatches(source) || (!r.registrarAddr.empty() && r.registrarAddr == source);
    };
    auto ofUser = [&](const SIPRemoteRegistration& r) {
        // Without the check for empty, an INVITE with no user would match a registration whose
        // authUser was left blank.
        return !user.empty() && (r.authUser == user || r.user == user);
    };
    if (SIPRemoteRegistration* r = FirstRegistration(remoteRegistrations, [&](const SIPRemoteRegistration& x) {
            return x.entity == SIP_TRUNK && ofUser(x) && x.ModuleAddrMatches(source);
        }))
        return r;
    // Wider than the rule before it: the trunk's user may now also call from the registrar's
    // address.
    if (SIPRemoteRegistration* r = FirstRegistration(remoteRegistrations, [&](const SIPRemoteRegistration& x) {
            return x.entity == SIP_TRUNK && ofUser(x) && fromThere(x);
        }))
        return r;
    // The user no longer matters here, so a call to any number from the trunk's module address
    // belongs to that trunk.
    if (SIPRemoteRegistration* r = FirstRegistration(remoteRegistrations, [&](const SIPRemoteRegistration& x) {
            return x.entity == SIP_TRUNK && x.ModuleAddrMatches(source);
        }))
        return r;
    // Stays empty without a request line and then matches nothing below, since empty overrides are
    // excluded.
    SIPData uri;
    if (SIPRequestLine* line = invite->GetReqLine(); line != nullptr && line->GetURI() != nullptr) {
        const GenericURI* u = line->GetURI();
        // Built in the form an override must have to be equal: user 100, host pbx and port 5060
        // give "sip:100@pbx:5060". The address stands in when there is no host name.
        uri = SIPData("sip:") + u->user + "@" + (u->host.empty() ? u->address : u->host) + ":" + u->port;
    }
    if (SIPRemoteRegistration* r = FirstRegistration(remoteRegistrations, [&](const SIPRemoteRegistration& x) {
            return x.entity == SIP_PHONE && !x.contactOverride.empty() && x.contactOverride == uri && fromThere(x);
        }))
        return r;
    // The phone's own number, called by its PBX.
    if (SIPRemoteRegistration* r = FirstRegistration(remoteRegistrations, [&](const SIPRemoteRegistration& x) {
            return x.entity == SIP_PHONE && ofUser(x) && fromThere(x);
        }))
        return r;
    // The Contact the phone registered, which its registrar puts in the
    // Request-URI of the calls for it.
    return FirstRegistration(remoteRegistrations, [&](const SIPRemoteRegistration& x) {
        // An override takes the place of the contact URI; the two are not both tried.
        const SIPData& contact = x.contactOverride.empty() ? x.contactUri : x.contactOverride;
        // In "sip:100@pbx:5060" the colon is at 3 and the at sign at 7, so the text from 4 up to 7
        // is the user "100". A contact without a scheme, "100@pbx:5060", has its first colon after
        // the at sign and is refused by at > colon.
        const int colon = contact.Find(":");
        const int at = contact.Find("@");
        return x.entity == SIP_PHONE && !user.empty() && colon != SIPData::npos && at != SIPData::npos && at > colon &&
               contact.SubString(colon + 1, at) == user && fromThere(x);
    });
}

SIPCallServices* SIP::NewIncomingCall(SIPDialog* d) {
    auto* call = new SIPCall(d);
    // The call needs its stack set before it is handed out; the new object is the caller's.
    call->sip = this;
    return call;
}

int SIP::OfferIncomingCall(SIPCallServices* call) {
    // With no listener to ask, the decision is 0.
    if (listener == nullptr)
        return 0;
    // The listener's interface wants an H.323 message, which a SIP call does not have, so it gets
    // an untyped one. It is freed right after the call, so the listener must not keep a reference
    // to it.
    H323Message* empty = H323Message::Alloc(Q931Message::NoType);
    int decision = static_cast<H323ClientListener*>(listener)->IncomingCall(call, *empty);
    empty->Free();
    return decision;
}

// Counts the user agents in proxyServers whose first dialog belongs to a call that came in. A user
// agent without a dialog, or a dialog without a call attached, is not counted; further dialogs of
// the same agent are not looked at.
int SIP::IncomingCallCount() {
    int count = 0;
    OSListIterator it(&proxyServers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        SIPDialog* d = static_cast<SIPUserAgent*>(o)->FirstDialog();
        if (d != nullptr && d->aEnd != nullptr && !d->aEnd->outgoing)
            ++count;
    }
    return count;
}
