// Starting calls, and moving calls to and from the PBX's park slots and
// pickup groups. Each operation ends in one call message to a record; the
// call-control thread does the signalling. Interface thread only.

#include "app/call/Blf.h"
#include "app/call/CallRecord.h"
#include "app/call/Controller.h"
#include "app/call/PALock.h"
#include "app/call/TranslateString.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSConsole.h"

#include <string>

namespace {

// The park buttons the station offers.
constexpr int kParkButtons = 4;

// The const_cast lets a const UString go through the conversion to const char*. No copy is made,
// so callers pass the pointer straight into a call or build a std::string from it at once.
const char* Text(const UString& text) { return static_cast<const char*>(const_cast<UString&>(text)); }

void Notice(CPhoneApp& app, const char* text) {
    UString shown(TranslateString(text));
    app.PostDisplayMessage(100, shown);
}

}  // namespace

// Tells PhoneDial() whether the page now shown may stay when an empty dial starts; from any other
// page it goes on to PgDial.
bool CPhoneApp::KeepPage(int page) {
    switch (page) {
    case 4:
    case 6:
    case 7:
    case 8:
    case 13:
    case 14:
    case 15:
        return true;
    default:
        return false;
    }
}

// Any non-zero doNotDisturb counts, but of the followMe values just 1 and 3 do: followMe 2 with
// doNotDisturb 0 gives false.
bool CPhoneApp::InterruptedDial() const { return doNotDisturb != 0 || followMe == 1 || followMe == 3; }

// The order of the tests matters. Null is refused without a warning, and Held must accept the
// pointer before freed is read, so a pointer that is not held is not dereferenced here.
bool CPhoneApp::ValidCall(CallRecord* call) {
    if (call == nullptr)
        return false;
    if (!Held(call) || call->freed.load()) {
        if (Console != nullptr)
            Console->Warning("Invalid Call being used %p", static_cast<void*>(call));
        return false;
    }
    return true;
}

// ---- dialling ---------------------------------------------------------------------------

void CPhoneApp::PhoneDial() {
    ValidateCurrentCall();
    // An idle current call is dialled on again; a busy one is left in its state and a new record
    // is taken.
    CallRecord* call = current_call != nullptr && current_call->IsCallIdle() ? current_call : CallRecordAlloc();
    if (call == nullptr)
        return;
    UString empty;
    CallRecord::PostCallMessage(call, CallMsg::Dial, &empty, nullptr, nullptr, nullptr, 0);
    if (Controller* c = GetController())
        c->CallResetState();
    GlobalCallAdd(call);
    SetCurrent(call, true, false);
    if (KeepPage(page_displayed))
        Trace("PhoneDial - keep page same");
    else
        PageNext(PgDial);
}

void CPhoneApp::PhoneDial(UString& name, UString& number, UString& remoteExtension) {
    ValidateThread();
    ValidateCurrentCall();
    Trace("PhoneDial name=%s number=%s remextension=%s", Text(name), Text(number), Text(remoteExtension));
    if (CallRecord* waiting = call_waiting.load(); waiting != nullptr) {
        Trace("PhoneDial Call Waiting Overlap - Remove Call Waiting");
        CallWaiting(nullptr);
        // The removal comes before the GlobalGetNumCalls tests below, so the rejected call is not
        // counted as one of the two.
        GlobalCallRemove(waiting);
        CallRecord::PostCallMessage(waiting, CallMsg::Reject, nullptr, nullptr, nullptr, nullptr, 0);
    }
    // A remoteExtension that begins with '!' marks a service dial: it is posted like the others
    // but does not bring up PhoneOutgoing at the end.
    const bool service = !remoteExtension.IsEmpty() && remoteExtension[0] == '!';
    CallRecord* call = nullptr;
    CallRecord* const current = current_call;
    if (current != nullptr && GlobalGetNumCalls() == 2 && current->state == CallRecord::Connected) {
        // Two calls already: a connected current call is held and kept, not
        // dropped; the new call is dialled beside it.
        Trace("PhoneDial - two calls, the connected current call %p is held", static_cast<void*>(current));
        SetCurrent(nullptr, true, false);
    } else if (current != nullptr && (GlobalGetNumCalls() == 2 || (current->IsCallIdle() && !remoteExtension.IsEmpty()))) {
        // Reached with two calls when the current one is not connected, or with an idle current
        // call when a remoteExtension is given. That call is dropped, and the dial goes out on a
        // new record.
        SetCurrent(nullptr, true, false);
        GlobalCallRemove(current);
        CallRecord::PostCallMessage(current, CallMsg::Delete, nullptr, nullptr, nullptr, nullptr, 0);
    } else if (current != nullptr && current->IsCallIdle()) {
        // An idle current call is reused when no remoteExtension is given. It skips the block
        // below, which lists a new record and makes it current.
        call = current;
    }
    if (call == nullptr) {
        call = CallRecordAlloc();
        if (call == nullptr)
            return;
        // The record is new and has no message yet: the call-control thread
        // reads its cut state only when it takes the dial below.
        if (call->cutState == cutDial && (!number.IsEmpty() || service))
            call->cutState = cutNone;
        if (Controller* c = GetController())
            c->CallResetState();
        GlobalCallAdd(call);
        SetCurrent(call, true, false);
    }
    // A record already in Overlap takes the number as further digits; name and remoteExtension are
    // not sent then.
    if (call->state == CallRecord::Overlap)
        CallRecord::PostCallMessage(call, CallMsg::DialDigits, &number, nullptr, nullptr, nullptr, 0);
    else
        CallRecord::PostCallMessage(call, CallMsg::Dial, &name, &number, &remoteExtension, nullptr, 0);
    if (!service)
        PhoneOutgoing();
}

// The controller gets the whole number so far, the call just the new digits: after "12", a "3"
// shows 123 and posts "3". Null counts as no digits.
void CPhoneApp::DialDigit(const char* digits) {
    Controller* c = GetController();
    if (c != nullptr)
        c->ResetLoginTimer();
    UString text(digits != nullptr ? digits : "");
    dialledNumber += text;
    if (c != nullptr)
        c->UpdateTelephoneNumber(Text(dialledNumber));
    if (current_call != nullptr)
        CallRecord::PostCallMessage(current_call, CallMsg::DialDigits, &text, nullptr, nullptr, nullptr, 0);
}

// Records and shows digits without posting them to a call, unlike DialDigit.
void CPhoneApp::OnDialDigit(UString& digits, bool) {
    dialledNumber += digits;
    if (Controller* c = GetController())
        c->UpdateTelephoneNumber(Text(dialledNumber));
}

// ---- park slots ---------------------------------------------------------------------------

int CPhoneApp::PbxParkSlot(int n) const { return n < parkSlotOffset ? n : n + parkSlotBase; }

std::string CPhoneApp::ParkSlotId(int pbxSlot) const {
    std::string id = Text(user_company);
    id += '.';
    id += std::to_string(pbxSlot);
    return id;
}

// Without a Blf store a slot counts as free, as does one whose item is marked deleted. The lock is
// held until the item's flag has been read, because the item belongs to the store.
bool CPhoneApp::ParkSlotBusy(int pbxSlot) const {
    Blf* blf = Blf::Store();
    if (blf == nullptr)
        return false;
    BlfLock lock(*blf);
    BlfItem* item = blf->FindItem("ps", ParkSlotId(pbxSlot).c_str());
    return item != nullptr && !item->deleted;
}

// True means that the Park message was posted, not that the PBX has taken the call. The record
// leaves current_call but is not taken off the global call list here, as PhonePark does.
bool CPhoneApp::ParkOnFirstFreeSlot() {
    ValidateCurrentCall();
    CallRecord* call = current_call;
    if (call == nullptr)
        return false;
    for (int n = 1; n <= kParkButtons; ++n) {
        // Buttons below parkSlotOffset keep their number and the others are shifted by
        // parkSlotBase: with offset 3 and base 20, buttons 1 to 4 try slots 1, 2, 23 and 24.
        const int slot = PbxParkSlot(n);
        if (ParkSlotBusy(slot) || call->state != CallRecord::Connected)
            continue;
        Trace("ParkOnFirstFreeSlot %p %d", static_cast<void*>(call), slot);
        SetCurrent(nullptr, false, false);
        UString company = user_company;
        UString label;
        CallRecord::PostCallMessage(call, CallMsg::Park, &company, &label, nullptr, nullptr, slot);
        return true;
    }
    Trace("ParkOnFirstFreeSlot %p FAILED", static_cast<void*>(call));
    return false;
}

void CPhoneApp::PhonePark(int slot, const char* label) {
    ValidateCurrentCall();
    CallRecord* call = current_call;
    if (call == nullptr || call->IsCallIdle()) {
        Notice(*this, "Nothing to park");
        return;
    }
    if (call->state != CallRecord::Connected)
        return;
    SetCurrent(nullptr, false, false);
    // Must come before the count and FirstCall below, or the call just parked could be chosen as
    // the current one again.
    GlobalCallRemove(call);
    if (call->cpState == 0) {
        parking_call = call;
        UString company = user_company;
        UString text(label != nullptr ? label : "");
        CallRecord::PostCallMessage(call, CallMsg::Park, &company, &text, nullptr, nullptr, slot);
    }
    if (GlobalGetNumCalls() == 0)
        PhoneIdle();
    else
        SetCurrent(FirstCall(), false, false);
}

// One button serves both ways: a busy slot is picked up, a free one takes the current call. Both
// use the PBX's slot number, not the button's.
void CPhoneApp::PhoneParkPickup(int n) {
    const int slot = PbxParkSlot(n);
    if (ParkSlotBusy(slot))
        PhonePickup(slot);
    else
        PhonePark(slot, nullptr);
}

// ---- pickup -------------------------------------------------------------------------------

namespace {

// The record a pickup goes out on: an idle current call, else a new record
// once a busy current call is parked; null (after the notice) when no slot
// is free.
CallRecord* PickupRecord(CPhoneApp& app) {
    app.ValidateCurrentCall();
    CallRecord* call = app.current_call;
    if (call != nullptr && call->IsCallIdle())
        return call;
    if (call != nullptr && !app.ParkOnFirstFreeSlot()) {
        Notice(app, "No free park slots");
        return nullptr;
    }
    return app.CallRecordAlloc();
}

}  // namespace

void CPhoneApp::PhonePickup(UString& name, UString& number) {
    CallRecord* call = PickupRecord(*this);
    if (call == nullptr)
        return;
    Trace("PhonePickup %p %s %s", static_cast<void*>(call), Text(name), Text(number));
    CallRecord::PostCallMessage(call, CallMsg::Pickup, &name, &number, nullptr, nullptr, 0);
}

// Sends the company and the slot number; the overload above sends a name and a number with slot 0.
void CPhoneApp::PhonePickup(int slot) {
    ValidateCurrentCall();
    if (current_call != nullptr && !current_call->IsCallIdle())
        Trace("PhonePickup %d callstate=%d", slot, static_cast<int>(current_call->state.load()));
    CallRecord* call = PickupRecord(*this);
    if (call == nullptr)
        return;
    UString company = user_company;
    CallRecord::PostCallMessage(call, CallMsg::Pickup, &company, nullptr, nullptr, nullptr, slot);
}
