/*
 * Runs one pickup at a time as a small state machine. A request moves it from idle to requested,
 * the PBX's result to identity received, and a pickExe, the guard timer or an error while
 * requested back to idle. The handlers test the state first, so a result or error that comes too
 * late changes nothing. The identity saved from the result is what the later pickExe is compared
 * with.
 */
#include "app/call/SS_Pickup.h"

#include "app/call/CallRecord.h"
#include "app/call/PhoneAppServices.h"
#include "h323/APDU.h"
#include "h323/H450Service.h"
#include "h323/PickrequArg.h"
#include "h323/SService.h"
#include "h323/tables/H4505_module.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"

#include <cstring>

namespace {

PhoneAppServices& App() {
    if (theApp == nullptr)
        os_fatal("SS_Pickup - no phone application");
    return *theApp;
}

// The 16 octets of a call pickup identity, or null when it has another size.
const unsigned char* Identity(const Asn& callPickupId) {
    const Asn& guid = callPickupId[H4505::CallIdentifier::guid];
    if (guid.IsNull() || guid.Bytes() == nullptr || guid.Length() != SS_Pickup::kIdSize)
        return nullptr;
    return guid.Bytes();
}

}  // namespace

SS_Pickup::SS_Pickup() : timer(new OSTimerTrigger(0, 1)) {
    timer->SetCallback(_TimerCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

SS_Pickup::~SS_Pickup() {
    // The callback holds a plain pointer to this object, so the timer is stopped before it goes.
    timer->Cancel();
    delete timer;
}

void SS_Pickup::Pickup(const wchar_t* name, const char* number, int position) {
    if (state != kIdle) {
        os_print("SS_Pickup::Pickup - incorrect state %d", state);
        return;
    }
    std::memset(callPickupId, 0, sizeof callPickupId);
    state = kRequested;
    CallRecord* cic = CallRecord::GetCallIndependentChannel();
    PhoneAppServices& app = App();
    PickrequArg arg(static_cast<const char*>(app.extension), static_cast<wchar_t*>(app.user_name), number, name,
                    position);
    // The invoke waits for the record's next message, so it is handed over before SendARQ sets the
    // record going.
    cic->H323Client::Invoke(H323Client::withNextMessage, APDU::Pickrequ, H450Service::EncodeArg(arg),
                            H450Service::rejectAnyUnrecognizedInvokePdu);
    timer->SetTimer(kGuardMs);
    os_print("SS_Pickup::Pickup - cic=%p", static_cast<void*>(cic));
    if (cic->state == CallRecord::New)
        cic->SendARQ(false);
    else
        os_print("SS_Pickup::Pickup - cic=%p FAILED TO SEND ARQ", static_cast<void*>(cic));
}

bool SS_Pickup::OnSS_PickrequRes(SService*, PickrequRes& result) {
    if (state != kRequested)
        return true;
    if (const unsigned char* id = Identity(result[H4505::PickrequRes::callPickupId]))
        std::memcpy(callPickupId, id, sizeof callPickupId);
    // The guard starts afresh: the PBX has 10 s from its result to send the pickExe.
    timer->SetTimer(kGuardMs);
    state = kIdReceived;
    return true;
}

bool SS_Pickup::OnSS_PickrequErr(SService*) {
    os_print("SS_Pickup::OnSS_PickuprequErr");
    // Once the identity has arrived an error is ignored; the pickExe or the guard timer then ends
    // the pickup.
    if (state == kRequested) {
        timer->Cancel();
        state = kIdle;
        App().PostPhoneIdle();
    }
    return true;
}

bool SS_Pickup::OnSS_PickExe(SService* service, PickExeArg& argument, CallRecord*) {
    os_print("SS_Pickup::OnSS_PickExe");
    bool accepted = false;
    bool refused = false;
    // The first pickExe ends the wait whether or not its identity matches, so a second one finds
    // the state idle.
    if (state == kIdReceived) {
        timer->Cancel();
        state = kIdle;
        const unsigned char* id = Identity(argument[H4505::PickExeArg::callPickupId]);
        accepted = id != nullptr && std::memcmp(id, callPickupId, sizeof callPickupId) == 0;
        refused = !accepted;
    } else if (state == kRequested) {
        // No identity has come to compare with, so the state alone decides. A result that arrives
        // afterwards finds the state idle and is ignored.
        os_print("SS_Pickup::OnSS_PickExe - EARLY - before Res - no assume this is the correct one");
        timer->Cancel();
        state = kIdle;
        accepted = true;
    }
    // When idle, both flags are still false: the PBX gets a result, while the caller gets false.
    if (service != nullptr) {
        if (refused)
            service->ReturnError(APDU::callPickupIdInvalid, nullptr);
        else
            service->ReturnResult();
    }
    return accepted;
}

void SS_Pickup::TimerCallback() {
    timer->Cancel();
    // After a result the pickup ends silently; phone idle is posted only when the request itself
    // went unanswered.
    if (state == kIdReceived) {
        state = kIdle;
    } else if (state == kRequested) {
        state = kIdle;
        os_print("SS_Pickup::TimerCallback - timed out RemoteRequested");
        App().PostPhoneIdle();
    }
}

void SS_Pickup::_TimerCallback(OSObj* self, void*, unsigned long) {
    reinterpret_cast<SS_Pickup*>(self)->TimerCallback();
}
