/*
 * Writes the call core's notifications as event lines and, where a notification needs a reaction,
 * posts a call message back to the record concerned. A call joins the list in GlobalCallAdd, is
 * followed through PostCallState and PostCallAudioState, and leaves in GlobalCallRemove, either on
 * release or when Transfer joins it to another. The current call changes in PostSetCurrent, except
 * that an automatic answer sets it directly; both take PALock for it. Login takes one of three
 * routes, partner link, SIP or gatekeeper, and the SIP outcome comes back through
 * PostRasRegistered and PostRasUnregistered.
 */
#include "tests/app/station/StationPhoneApp.h"

#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/partner/PCPartner.h"
#include "app/partner/POTSPartner.h"
#include "h323/RasClient.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPTables.h"

#include <cstdarg>
#include <cstdio>

// The text is cut at 511 characters, since vsnprintf keeps the last byte of the buffer for the
// terminator. It then goes out as an argument of "%s", so a percent sign in a name or a number is
// printed and not read as a format.
void StationEvent(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    os_print("EVENT %s", text);
}

namespace {

// A variadic call does not convert its arguments, so a UString has to be turned into a character
// pointer before it is handed to StationEvent.
const char* Text(UString& s) { return static_cast<const char*>(s); }

// Compares addresses, not contents: two records for the same number are still two calls.
bool InList(OSIndirectList& list, CallRecord* record) {
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (o == record)
            return true;
    }
    return false;
}

// Every link of a station that follows this one; PALock held.
template <typename F>
void EachPartner(OSIndirectList& partners, F&& tell) {
    OSListIterator it(&partners);
    // An entry that is not a PCPartner fails the cast and is passed over.
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (auto* link = dynamic_cast<PCPartner*>(o))
            tell(*link);
    }
}

}  // namespace

// The order of the tests decides the route: a partner of another station goes first, whatever else
// is set, then SIP, then the gatekeeper. The failures reported here are those found before a
// request is out; a refusal by the SIP registrar arrives later, in the callback.
void StationPhoneApp::OnCallThreadLogin() {
    if (IndirectPartner) {
        // A plain partner client logs in with the link's own login code;
        // the other station registers.
        UString user, pin;
        if (pots_partner != nullptr)
            pots_partner->Login(user, pin);
        else
            StationEvent("login failed: no partner client");
        return;
    }
    if (use_sip && sipRegistrar.empty()) {
        StationEvent("sip registers nowhere");
        return;
    }
    if (use_sip) {
        // As the phone application logs in with SIP: the phone's name, the
        // user as user and digest user, the call server as module address
        // and registrar.
        std::string user(static_cast<char*>(extension));
        // The callback captures nothing and reaches the application through theApp, so theApp must
        // be set whenever it can run. RC_200 counts as registered, and any other code as a
        // refusal. The reason string lives on the callback's stack, which is enough because
        // PostRasUnregistered reads it before it returns.
        SIP::AddPhone(hardware_id, static_cast<char*>(hardware_id), user.c_str(), sipRegistrar.c_str(),
                      sipRegistrar.c_str(), user.c_str(), sipPassword.c_str(), sipRegistrarPort, sip_port, false, false,
                      false, false, "", 0, 0, [](UString, int code) {
                          if (code == RC_200) {
                              theApp->PostRasRegistered();
                          } else {
                              UString reason("SIP registration refused");
                              theApp->PostRasUnregistered(&reason);
                          }
                      });
        return;
    }
    if (ras_client == nullptr) {
        StationEvent("login failed: no gatekeeper client");
        return;
    }
    if (ras_client->Register(gatekeeperAddress, nullptr, alias.c_str(), static_cast<const char*>(hardware_id), 4000) ==
        nullptr)
        StationEvent("login failed: no registration request sent");
}

void StationPhoneApp::OnCallThreadLogout() {
    if (use_sip) {
        SIP::RemovePhone(hardware_id, [](UString, int) { theApp->PostRasUnregistered(nullptr); });
        return;
    }
    // With no partner client the cast of a null pointer gives null, and the gatekeeper client, if
    // there is one, is unregistered instead.
    if (auto* link = dynamic_cast<POTSPartner*>(pots_partner))
        link->Logout();
    else if (ras_client != nullptr)
        ras_client->Unregister();
}

void StationPhoneApp::OnCallThreadSendDiscover() {}

void StationPhoneApp::PostDisplayMessage(int code, UString& text) { StationEvent("display %d %s", code, Text(text)); }

// Read here, on the call-control thread, as the window would find them.
void StationPhoneApp::PostCallState(CallRecord* record) {
    StationEvent("state %p %d", static_cast<void*>(record), static_cast<int>(record->state));
    // The record becomes current before Answer is posted, and directly rather than through
    // PostSetCurrent, so no "current" line is written, no Retrieve is posted and the call replaced
    // is not put on hold.
    if (autoAnswer && record->state == CallRecord::Presented) {
        {
            PALock lock("StationPhoneApp::PostCallState");
            current_call = record;
        }
        CallRecord::PostCallMessage(record, CallMsg::Answer, nullptr, nullptr, nullptr, nullptr, 0);
        return;
    }
    if (record->state != CallRecord::Released)
        return;
    bool wasCurrent;
    {
        // GlobalCallRemove takes PALock again while it is held here, so the lock must allow a
        // second entry by the same thread. Whether the call was current is noted under the lock
        // and acted on after it is let go.
        PALock lock("StationPhoneApp::PostCallState");
        GlobalCallRemove(record);
        wasCurrent = current_call == record;
    }
    // As the other station's partner the station does not tell it: that
    // station chooses its own current call.
    if (wasCurrent)
        PostSetCurrent(nullptr, false, pots_partner != nullptr);
    // The window lets a released call go; the record is then deleted
    // after its delay.
    if (!record->freed.load())
        CallRecord::PostCallMessage(record, CallMsg::Delete, nullptr, nullptr, nullptr, nullptr, 0);
}

void StationPhoneApp::PostCallAudioState(CallRecord* record) {
    StationEvent("cut %p %s", static_cast<void*>(record), cutStateStr[record->cutState]);
    // These two states wait for a reply; without it the record would not learn that the audio is
    // through or the tone over. Other cut states are logged and need no message.
    if (record->cutState == cutThru)
        CallRecord::PostCallMessage(record, CallMsg::CompleteCutThru, nullptr, nullptr, nullptr, nullptr, 0);
    else if (record->cutState == cutTone)
        CallRecord::PostCallMessage(record, CallMsg::ToneComplete, nullptr, nullptr, nullptr, nullptr, 0);
}

void StationPhoneApp::PostWrapUpTimeout() { StationEvent("wrap-up timeout"); }

void StationPhoneApp::PostPhoneIdle() {
    StationEvent("idle");
    {
        // The flag is set under the lock and stays set, so a WaitForStart that comes after this
        // report returns at once instead of waiting for a notification already gone.
        std::lock_guard<std::mutex> lock(startLock_);
        started_ = true;
    }
    startSeen_.notify_all();
}

void StationPhoneApp::WaitForStart() {
    std::unique_lock<std::mutex> lock(startLock_);
    startSeen_.wait(lock, [this] { return started_; });
}

// Of the nine strings, the number and the name are written. An empty name leaves two spaces in a
// row, as in "history 201  connected", which a reader splitting the line must allow for.
void StationPhoneApp::PostSetLNR(UString& number, UString& name, UString&, UString&, UString&, UString&, UString&,
                                 UString&, UString&, bool connected) {
    StationEvent("history %s %s %s", Text(number), Text(name), connected ? "connected" : "not connected");
}

void StationPhoneApp::PostUpdatePartner() {
    PALock lock("OnUpdatePartner");
    // Takes the first new link until none is left. Once in partners, a link is reached by
    // EachPartner and so hears of later calls.
    while (OSListObj* link = partners_new.FirstObject()) {
        partners_new.Remove(link);
        partners.Append(link);
        StationEvent("partner logged in");
    }
}

void StationPhoneApp::PostPhoneLogin(UString&, UString&, bool) {}

// The second argument asks for the replaced call to be held, the third keeps the partners from
// being told. With A current, a change to B with useHold set posts Hold to A and Retrieve to B,
// then names B to the partners; without useHold, A gets no message. A null record leaves no
// current call.
void StationPhoneApp::PostSetCurrent(CallRecord* record, bool useHold, bool quiet) {
    // A record that is gone counts as none, so no dead pointer is stored or sent a message.
    if (record != nullptr && !CallRecord::IsLive(record))
        record = nullptr;
    CallRecord* previous;
    {
        // Reading, comparing and replacing happen under one lock, so two callers cannot both take
        // the same call as the one they replace. Setting the call that is already current ends
        // here, without an event or a message.
        PALock lock("StationPhoneApp::PostSetCurrent");
        previous = current_call;
        if (previous == record)
            return;
        current_call = record;
    }
    StationEvent("current %p", static_cast<void*>(record));
    if (previous != nullptr && previous != record && useHold && CallRecord::IsLive(previous))
        CallRecord::PostCallMessage(previous, CallMsg::Hold, nullptr, nullptr, nullptr, nullptr, 0);
    if (record != nullptr && record != previous)
        CallRecord::PostCallMessage(record, CallMsg::Retrieve, nullptr, nullptr, nullptr, nullptr, 0);
    if (quiet)
        return;
    if (auto* link = dynamic_cast<POTSPartner*>(pots_partner))
        link->SendCurrentCall(record);
    PALock lock("cr_partner_list");
    EachPartner(partners, [&](PCPartner& link) { link.SendCurrentCall(record); });
}

void StationPhoneApp::PostUpdateDisplay(CallRecord*) {}

void StationPhoneApp::PostTransfer(CallRecord* first, CallRecord* second) {
    StationEvent("transfer %p %p", static_cast<void*>(first), static_cast<void*>(second));
    Transfer(first, second);
}

// Both calls are checked before anything changes, so a refused pair keeps its place in the list.
// Two ringing calls are refused, as is a call paired with itself.
bool StationPhoneApp::Transfer(CallRecord* a, CallRecord* b) {
    if (a == nullptr || b == nullptr || a == b || !CallRecord::IsLive(a) || !CallRecord::IsLive(b))
        return false;
    auto ringing = [](CallRecord* r) { return r->state == CallRecord::Proceeding || r->state == CallRecord::Alerting; };
    const bool aConnected = a->state == CallRecord::Connected;
    const bool bConnected = b->state == CallRecord::Connected;
    if (!((ringing(a) && bConnected) || (aConnected && (ringing(b) || bConnected))))
        return false;
    {
        PALock lock("StationPhoneApp::Transfer");
        GlobalCallRemove(a);
        GlobalCallRemove(b);
    }
    PostSetCurrent(nullptr, false, false);
    // With a alerting and b connected, a is sent Transfer naming b. With a connected and b
    // proceeding, b is sent it naming a, and likewise when both are connected.
    if (aConnected)
        CallRecord::PostCallMessage(b, CallMsg::Transfer, nullptr, nullptr, nullptr, a, 0);
    else
        CallRecord::PostCallMessage(a, CallMsg::Transfer, nullptr, nullptr, nullptr, b, 0);
    return true;
}

void StationPhoneApp::PostWrapUpDone(int code, int seconds) { StationEvent("wrap-up done %d %d", code, seconds); }

void StationPhoneApp::GlobalCallAdd(CallRecord* record) {
    // A second add of the same record is ignored, so the partners are not told of one call twice.
    if (InList(call_list, record))
        return;
    call_list.Append(record);
    StationEvent("call %p %s", static_cast<void*>(record), record->incoming ? "incoming" : "outgoing");
    EachPartner(partners, [&](PCPartner& link) { link.SendNewCall(record); });
}

void StationPhoneApp::PostCallDialled(CallRecord* record, UString& digits) {
    StationEvent("dialled %p %s", static_cast<void*>(record), Text(digits));
}

void StationPhoneApp::PostCallSignal(CallRecord* record) {
    StationEvent("signal %p %s", static_cast<void*>(record), Text(record->signal));
}

void StationPhoneApp::PostDialDigit(UString& digits, bool) { StationEvent("digits %s", Text(digits)); }

// Removing a call that is not in the list does nothing. This matters after Transfer, which takes
// both calls out early: when one of them is later released, PostCallState calls this again and the
// partners hear nothing more.
void StationPhoneApp::GlobalCallRemove(CallRecord* record) {
    PALock lock("StationPhoneApp::GlobalCallRemove");
    if (record == nullptr || !InList(call_list, record))
        return;
    call_list.Remove(record);
    EachPartner(partners, [&](PCPartner& link) {
        link.SendRemoveCall(record);
        link.RemovePartnerId(record);
    });
}

int StationPhoneApp::GlobalGetNumCalls() {
    PALock lock("StationPhoneApp::GlobalGetNumCalls");
    return call_list.ListLength();
}

// Gives the first call in list order that is not the one named: of A, B and C, asking with A gives
// B and asking with C gives A. The result is null when there is no other call; a null argument
// gives the first call of the list.
CallRecord* StationPhoneApp::GlobalOtherCall(CallRecord* record) {
    PALock lock("StationPhoneApp::GlobalOtherCall");
    OSListIterator it(&call_list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (static_cast<CallRecord*>(o) != record)
            return static_cast<CallRecord*>(o);
    }
    return nullptr;
}

void StationPhoneApp::PostRasRegistered() {
    // The state is stored before the line is written, so whoever acts on "EVENT registered" finds
    // the login already recorded.
    login_state.store(LgLoggedIn);
    StationEvent("registered");
}

void StationPhoneApp::PostRasUnregistered(UString* reason) {
    login_state.store(LgLoggedOut);
    StationEvent("unregistered %s", reason != nullptr ? Text(*reason) : "");
}

void StationPhoneApp::PostRasDiscovered() { StationEvent("discovery ended"); }

// Each count is loaded by itself, so the three numbers may not belong to the same moment.
void StationPhoneApp::PostUpdateMessages() { StationEvent("messages %d,%d,%d", messages[0].load(), messages[1].load(), messages[2].load()); }

void StationPhoneApp::PostURL(UString& url, bool) { StationEvent("page %s not shown", Text(url)); }

// Appends to what out already holds, so a caller that wants the template alone must pass an empty
// string.
void StationPhoneApp::ParseURL(UString& out, UString& tmpl, bool) { out += tmpl; }

void StationPhoneApp::PostUpdatePhone() { StationEvent("phone record changed"); }

void StationPhoneApp::PostUpdateUser() { StationEvent("user record changed"); }

void StationPhoneApp::PostRequireAccountCoding(bool required) {
    StationEvent("account code %s", required ? "required" : "not required");
}

bool StationPhoneApp::MapLocalName(UString&, UString&) { return false; }

bool StationPhoneApp::DisplayURL(int direction, int mode, UString& url) {
    StationEvent("page %d %d %s not shown", direction, mode, Text(url));
    return false;
}

void StationPhoneApp::PhoneLogin(UString&, UString&, bool) { StationEvent("interface login not run"); }
void StationPhoneApp::PostUpdateAllMessages(bool) { StationEvent("messages not fetched"); }
void StationPhoneApp::ProcessMsgs() { StationEvent("interface messages not run"); }

void StationPhoneApp::PhoneDial(UString&, UString& number, UString&) {
    StationEvent("interface dial %s not run", Text(number));
}

void StationPhoneApp::SetAudioChannel() { StationEvent("audio channel not chosen"); }
void StationPhoneApp::PhoneIdle() { StationEvent("interface idle not run"); }
void StationPhoneApp::PagePrevious() { StationEvent("no page to go back to"); }
void StationPhoneApp::CalcTotalMessages() { StationEvent("messages not counted"); }
void StationPhoneApp::SetLEDState(int onMs, int offMs) { StationEvent("message LED %d %d not shown", onMs, offMs); }
void StationPhoneApp::SetMuteButton() { StationEvent("mute %d not shown", muteState ? 1 : 0); }
void StationPhoneApp::HandleArgs(int argc, char**) { StationEvent("%d options not applied", argc); }
