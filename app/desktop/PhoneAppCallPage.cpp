/*
 * Gives the call page its view of the phone application. Call data leaves as CallPageCall copies
 * made under PALock, so the page holds no pointer to a record. The page names a call by its row,
 * which is turned back into a record under the lock when it is needed. Operations are passed on to
 * CPhoneApp or posted to the current call as messages, and a note is written straight to the
 * directory through a session of its own.
 */
#include "app/desktop/PhoneAppCallPage.h"

#include "app/call/CallRecordLookup.h"
#include "app/call/PALock.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/DirEntry.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPMod.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPSession.h"

#include <string>

namespace {

// A null text becomes an empty string, since building a std::string from a null pointer is
// undefined.
std::string Text(const UString& text) {
    const char* chars = text;
    return chars != nullptr ? chars : "";
}

}  // namespace

PhoneAppCallPage::PhoneAppCallPage(CPhoneApp& app) : app_(app) {}

// ---- the calls ----------------------------------------------------------------------

CallPageCall PhoneAppCallPage::Copy(CallRecord* record) {
    // The caller holds PALock, so the record can't change between the check and the copying. A
    // null or dead record gives a call with its initial values, and IsLive is asked before any
    // field is read.
    CallPageCall call;
    if (record == nullptr || !CallRecord::IsLive(record))
        return call;
    // A record can still be live and already marked as freed. Its fields are copied all the same,
    // but the call is reported as not present.
    call.present = !record->freed.load();
    call.state = record->state;
    call.name = Text(record->cn);
    call.number = Text(record->telephoneNumber);
    call.forText = Text(record->local_cn);
    call.partyType = Text(record->remoteObjectClass);
    call.startMs = record->created;
    call.conferenced = record->IsConferenced(false);
    call.recording = record->IsRecording();
    call.autoRecordMode = record->autoRecordMode;
    call.serviceCall = record->IsCallVM(true);
    call.ordinaryService = record->IsCallVM(false);
    call.callNotes = Text(record->callNotes);
    call.contactNotes = Text(record->contactNotes);
    call.history = Text(record->callHistory);
    // The call's notes are filed under its own entry, named by its GUID.
    if (!record->guid.IsEmpty())
        call.directoryName = "GUID=" + Text(LDAPRow::EscapeDNValue(record->guid));
    call.contactGuid = Text(record->contactGUID);
    return call;
}

// Counts along the list, so the caller must hold PALock during the walk and while it checks the
// result. A negative row, or one past the end, gives null.
CallRecord* PhoneAppCallPage::RecordAt(int row) {
    if (row < 0)
        return nullptr;
    OSListIterator it(&app_.call_list);
    int index = 0;
    for (OSListObj* o; (o = it.Next()) != nullptr; ++index)
        if (index == row)
            return static_cast<CallRecord*>(o);
    return nullptr;
}

CallPageCall PhoneAppCallPage::CurrentCall() {
    PALock lock("PhoneAppCallPage::CurrentCall");
    return Copy(app_.current_call);
}

// Adds one entry for each object in the list, even for a record that is no longer live. Skipping
// those would shift the later rows away from what RecordAt and CurrentCallRow count.
std::vector<CallPageCall> PhoneAppCallPage::Calls() {
    PALock lock("PhoneAppCallPage::Calls");
    std::vector<CallPageCall> calls;
    OSListIterator it(&app_.call_list);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        calls.push_back(Copy(static_cast<CallRecord*>(o)));
    return calls;
}

// The result is -1 both when there is no current call and when the current call isn't in the list.
int PhoneAppCallPage::CurrentCallRow() {
    PALock lock("PhoneAppCallPage::CurrentCallRow");
    if (app_.current_call == nullptr)
        return -1;
    OSListIterator it(&app_.call_list);
    int index = 0;
    for (OSListObj* o; (o = it.Next()) != nullptr; ++index)
        if (o == app_.current_call)
            return index;
    return -1;
}

// Looks the record up under the lock but calls SetCurrent after releasing it.
void PhoneAppCallPage::MakeCurrent(int row) {
    CallRecord* record = nullptr;
    {
        PALock lock("PhoneAppCallPage::MakeCurrent");
        record = RecordAt(row);
        if (record != nullptr && !CallRecord::IsLive(record))
            record = nullptr;
    }
    // Null must not go on to SetCurrent, because that is how HoldCurrent leaves the phone without
    // a current call. A row that has vanished therefore changes nothing.
    if (record != nullptr)
        app_.SetCurrent(record, true, false);
}

// Making no call the current one is what puts the present one on hold.
void PhoneAppCallPage::HoldCurrent() { app_.SetCurrent(nullptr, true, false); }

void PhoneAppCallPage::SwitchCall() {
    // The other call is worked out from the present one, so this has to come before SetCurrent
    // replaces it.
    CallRecord* other = app_.GlobalOtherCall(app_.current_call);
    app_.SetCurrent(other, true, false);
    app_.PostUpdateDisplay(nullptr);
}

bool PhoneAppCallPage::PostToCurrent(CallMsg::MsgId id, const std::string* first, const std::string* second) {
    // A null argument is passed on as null and not as an empty text, so the two stay distinct for
    // the receiver. Both strings live only until this method returns.
    UString a(first != nullptr ? first->c_str() : "");
    UString b(second != nullptr ? second->c_str() : "");
    // PostCallMessage itself refuses a record that is no longer live.
    return CallRecord::PostCallMessage(app_.current_call, id, first != nullptr ? &a : nullptr,
                                       second != nullptr ? &b : nullptr, nullptr, nullptr, 0);
}

// Writes to the record directly, so the liveness check and the write share one lock.
void PhoneAppCallPage::MarkBlindTransfer() {
    PALock lock("PhoneAppCallPage::MarkBlindTransfer");
    if (CallRecord::IsLive(app_.current_call))
        app_.current_call->blindTransfer = true;
}

void PhoneAppCallPage::ServeLookups(const std::function<void()>& onNewNote) {
    CallRecord* record = nullptr;
    {
        PALock lock("PhoneAppCallPage::ServeLookups");
        // Only the pointer is read under the lock. The look-ups run after its release, so they
        // don't keep other users of the lock waiting.
        record = app_.current_call;
    }
    // The look-ups find the record live again under the lock themselves.
    if (record != nullptr)
        CallRecordLookup::ServeRequests(record, onNewNote);
}

// ---- the phone's state --------------------------------------------------------------

bool PhoneAppCallPage::IsWrapUp() { return app_.wrapUpTime != 0; }
int PhoneAppCallPage::CutState() { return app_.audioState; }
int PhoneAppCallPage::UserClass() { return app_.userClass; }
int PhoneAppCallPage::ContactMode() { return app_.contactMode; }

// The text is copied while the lock is held, so the caller gets a string of its own.
std::string PhoneAppCallPage::UserName() {
    PALock lock("PhoneAppCallPage::UserName");
    return Text(app_.user_name);
}

std::string PhoneAppCallPage::UserNumber() {
    PALock lock("PhoneAppCallPage::UserNumber");
    return Text(app_.extension);
}

bool PhoneAppCallPage::RedialArmed() { return app_.redialArmed; }
uint32_t PhoneAppCallPage::NowMs() { return os_clock(); }

// ---- the phone's operations ---------------------------------------------------------

void PhoneAppCallPage::NotYet(const char* what) { app_.Trace("%s - not handled yet", what); }

void PhoneAppCallPage::PagePrevious() { app_.PagePrevious(); }
void PhoneAppCallPage::PhoneIdle() { app_.PhoneIdle(); }

void PhoneAppCallPage::PhoneDial() {
    // PhoneDial is given three empty texts, so no name, number or destination comes from here.
    UString name, number, destination;
    app_.PhoneDial(name, number, destination);
}

void PhoneAppCallPage::WrapUpDone(int code, int seconds) { app_.WrapUpDone(code, seconds); }

void PhoneAppCallPage::AnswerAudio() {
    // The handset lamps follow the audio state the phone application sets.
    app_.SetAudioState(cutNone);
}

void PhoneAppCallPage::ToggleMute() {
    // Flipped first, so that SetMuteButton runs with the new state already in place.
    app_.muteState = !app_.muteState;
    app_.SetMuteButton();
}

void PhoneAppCallPage::PageNext(int page) { app_.PageNext(page); }
void PhoneAppCallPage::RestoreCall() { app_.RestoreCall(); }

int PhoneAppCallPage::VmMode() { return app_.vmMode; }

std::string PhoneAppCallPage::DirResultGuid(int row) {
    // A row without a result gives an empty GUID.
    const DirEntry* entry = app_.DirResult(row);
    return entry != nullptr ? Text(entry->guid) : std::string();
}

// The dial page's number belongs to a page still to come.
void PhoneAppCallPage::TakeDialNumber() { NotYet("TakeDialNumber"); }
void PhoneAppCallPage::MsgsInit() { app_.MsgsInit(); }
void PhoneAppCallPage::DirInit() { app_.DirInit(); }
void PhoneAppCallPage::VmInit() { app_.VmInit(); }
void PhoneAppCallPage::RedialInit() { app_.RedialInit(); }
void PhoneAppCallPage::VmForwardInit() { app_.VmForwardInit(); }

// ---- notes --------------------------------------------------------------------------

bool PhoneAppCallPage::AddNote(const std::string& dn, const std::string& dateTime, const std::string& comment,
                               std::string& why) {
    // Add is given the array without a count. Three elements are filled, and the fourth stays as
    // constructed behind them, which is why the loop below stops at 3.
    LDAPMod attributes[4];
    attributes[0].Set("objectclass", "Note");
    attributes[1].Set("datetime", dateTime.c_str());
    attributes[2].Set("comment", comment.c_str());
    for (int i = 0; i < 3; ++i)
        attributes[i].operation = LDAPMod::Add;
    try {
        // The session lasts for this one entry and is destroyed on each way out of the block, the
        // early return included.
        LDAPSession session(nullptr);
        const int result = session.Add(dn.c_str(), attributes);
        if (result == 0)
            return true;
        // The reason is written only on failure, either here with the result code or below with
        // the session's own text. After a success why keeps what it held before.
        why = "the directory refused the entry (result " + std::to_string(result) + ")";
    } catch (const LDAPSessionError& error) {
        why = error.Text();
    }
    return false;
}
