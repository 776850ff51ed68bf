/*
 * Takes incoming calls with records that answer the far end's hold and retrieve requests.
 * IncomingCall binds a new record to the call, fills in its conference id, protocol flag and NAT
 * address, and then either accepts a SIP call at once or asks for admission. Its result tells the
 * caller which: 1 for SIP, -1 while an admission request is under way, 0 for a refused call.
 */
#include "tests/app/station/HoldServingListener.h"

#include "app/call/CallRecord.h"
#include "app/call/PhoneAppServices.h"
#include "h323/DbSystem.h"
#include "h323/H323CallInterface.h"
#include "h323/SService.h"
#include "network/SockAddr.h"
#include "tests/app/station/StationPhoneApp.h"

#include <cstring>

namespace {

// A record whose far end may put it on hold and take it back.
class HoldServingRecord : public CallRecord {
public:
    explicit HoldServingRecord(bool callIndependent) : CallRecord(true, callIndependent, nullptr, false) {}

    bool OnSS_RemoteHold(SService* service) override {
        service->ReturnResult();
        StationEvent("remote hold answered %p", static_cast<void*>(this));
        return true;
    }
    bool OnSS_RemoteRetrieve(SService* service) override {
        service->ReturnResult();
        StationEvent("remote retrieve answered %p", static_cast<void*>(this));
        return true;
    }
};

}  // namespace

// The station's incoming call with the record above in place of its own.
int HoldServingListener::IncomingCall(H323CallInterface* call, H323Message&) {
    if (call == nullptr)
        return 0;
    auto* record = new HoldServingRecord(call->callIndependent);
    record->Bind(call);
    // Only filled in when binding has not already set it; a call without a conference id leaves an
    // empty string.
    if (record->confId.IsEmpty()) {
        const char* conference = call->GetConferenceId();
        record->confId = conference != nullptr ? conference : "";
    }
    const char* type = call->Type();
    record->isSIP = type != nullptr && std::strcmp(type, "SIP") == 0 ? 1 : 0;
    unsigned long nat = 0;
    // The NAT address is passed on only when one is configured and it parses as a dotted address.
    if (!theApp->nat_address.IsEmpty() && SockAddr::ParseDotted(theApp->nat_address, &nat))
        call->SetNat(DbSystem::NATPublicAddress, nat, theApp->nat_port);
    if (record->isSIP != 0)
        return 1;
    record->SendARQ(true);
    // A request that is now held by the record means the decision comes later, so the record must
    // stay bound and alive.
    if (record->admission != nullptr)
        return -1;
    record->TraceCR("IncomingCall - no admission could be asked; call refused");
    // Nothing will answer for this call any more, so the record lets go of it before it is freed.
    record->Unbind();
    record->Free();
    return 0;
}
