/*
 * Logs what the call core asks of its phone application and answers the calls that need a result.
 * A Post is not queued: its line is written on the calling thread, with texts and record fields
 * read at that moment. The call-list methods work on a real list, so the count and the search for
 * another call follow what was added and removed. Speed-dial lookup, hot-desk search, URL
 * templates and message processing take their outcome from fields, which a test has to set before
 * the call that uses them.
 */
#include "tests/app/call/RecordingPhoneApp.h"

#include "app/call/BlfItem.h"
#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "kernel/OSQueue.h"
#include "tests/app/call/EventLog.h"

#include <cstdio>

// Formats the address only and never reads the record, so it works for any pointer value. Pass a
// CallRecord pointer, as the callers do: a pointer to one of its bases may hold another address
// and would not match the other lines. The buffer has ample room for a 64-bit address, "0x" and
// sixteen digits. An address can come back for a later record once the first is deleted, so a name
// identifies a record only during its life.
std::string Name(const void* record) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", record);
    return text;
}

namespace {

std::string Text(UString& s) { return static_cast<const char*>(s); }

}  // namespace

void RecordingPhoneApp::OnCallThreadLogin() { Events().Add("OnCallThreadLogin"); }
void RecordingPhoneApp::OnCallThreadLogout() { Events().Add("OnCallThreadLogout"); }
void RecordingPhoneApp::OnCallThreadSendDiscover() { Events().Add("OnCallThreadSendDiscover"); }

void RecordingPhoneApp::PostDisplayMessage(int code, UString& text) {
    Events().Add("PostDisplayMessage " + std::to_string(code) + " " + Text(text));
}

// The state and cut state are read here, on the thread that posts, as the
// interface thread would find them when the post reaches it.
void RecordingPhoneApp::PostCallState(CallRecord* record) {
    Events().Add("PostCallState " + Name(record) + " " + std::to_string(record->state));
}

void RecordingPhoneApp::PostCallAudioState(CallRecord* record) {
    // The cut state is logged as its text from cutStateStr, unlike the state in PostCallState,
    // which stays a number. It is used as an index, so it must lie within that table.
    Events().Add("PostCallAudioState " + Name(record) + " " + cutStateStr[record->cutState]);
}

void RecordingPhoneApp::PostWrapUpTimeout() { Events().Add("PostWrapUpTimeout"); }
void RecordingPhoneApp::PostPhoneIdle() { Events().Add("PostPhoneIdle"); }

void RecordingPhoneApp::PostSetLNR(UString& number, UString& name, UString& telephone, UString& mobile,
                                   UString& home, UString& spare1, UString& spare2, UString& objectClass,
                                   UString& guid, bool connected) {
    // The nine texts keep fixed places, so an empty one shows as two adjoining commas; the tenth
    // field is always written, as "connected" or "not connected".
    Events().Add("PostSetLNR " + Text(number) + "," + Text(name) + "," + Text(telephone) + "," + Text(mobile) +
                 "," + Text(home) + "," + Text(spare1) + "," + Text(spare2) + "," + Text(objectClass) + "," +
                 Text(guid) + "," + (connected ? "connected" : "not connected"));
}

void RecordingPhoneApp::PostUpdatePartner() { Events().Add("PostUpdatePartner"); }

void RecordingPhoneApp::PostPhoneLogin(UString& user, UString& pin, bool allowAuto) {
    // The parentheses are needed because + binds tighter than the conditional operator. Here a
    // blank separates user and pin, "PostPhoneLogin 201 4711 auto", while PhoneLogin uses a comma.
    Events().Add("PostPhoneLogin " + Text(user) + " " + Text(pin) + (allowAuto ? " auto" : ""));
}

void RecordingPhoneApp::PostSetCurrent(CallRecord* record, bool fromPartner, bool select) {
    // The flags are independent and keep this order: with both set the line ends " partner
    // select", with neither it ends at the record.
    Events().Add("PostSetCurrent " + Name(record) + (fromPartner ? " partner" : "") + (select ? " select" : ""));
}

void RecordingPhoneApp::PostCallDialled(CallRecord* record, UString& digits) {
    Events().Add("PostCallDialled " + Name(record) + " " + Text(digits));
}

void RecordingPhoneApp::PostUpdateDisplay(CallRecord* record) {
    Events().Add("PostUpdateDisplay " + Name(record));
    // Calling an empty std::function would throw, so the hook is tested first; most tests can
    // leave it unset.
    if (onUpdateDisplay)
        onUpdateDisplay(record);
}

void RecordingPhoneApp::PostTransfer(CallRecord* first, CallRecord* second) {
    Events().Add("PostTransfer " + Name(first) + " " + Name(second));
}

void RecordingPhoneApp::PostWrapUpDone(int code, int seconds) {
    Events().Add("PostWrapUpDone " + std::to_string(code) + " " + std::to_string(seconds));
}

void RecordingPhoneApp::GlobalCallAdd(CallRecord* record) {
    // The record joins the list before the line is written, so the line reports an addition that
    // has already happened.
    call_list.Append(record);
    Events().Add("GlobalCallAdd " + Name(record));
}

void RecordingPhoneApp::PostCallSignal(CallRecord* record) {
    Events().Add("PostCallSignal " + Name(record) + " " + Text(record->signal));
}

void RecordingPhoneApp::PostDialDigit(UString& digits, bool flag) {
    Events().Add("PostDialDigit " + Text(digits) + (flag ? " flag" : ""));
}

void RecordingPhoneApp::GlobalCallRemove(CallRecord* record) {
    // Held until the function returns, so the removal and its log line come as one step to other
    // holders of the lock.
    PALock lock("GlobalCallRemove");
    call_list.Remove(record);
    Events().Add("GlobalCallRemove " + Name(record));
}

int RecordingPhoneApp::GlobalGetNumCalls() {
    PALock lock("GlobalGetNumCalls");
    // The count is a snapshot: once the lock is released another thread may change the list, so do
    // not rely on it for a later step.
    return call_list.ListLength();
}

// Gives the first call in list order that is not the one passed in, or null when the list is empty
// or holds only that call. With calls A, B and C, asking for B gives A, and asking for A gives B.
CallRecord* RecordingPhoneApp::GlobalOtherCall(CallRecord* record) {
    PALock lock("GlobalOtherCall");
    OSListIterator it(&call_list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (static_cast<CallRecord*>(o) != record)
            return static_cast<CallRecord*>(o);
    }
    return nullptr;
}

bool RecordingPhoneApp::MapLocalName(UString& name, UString& number) {
    const std::string wanted = Text(number);
    // An empty number never matches, even if a speed dial has an empty number itself.
    if (wanted.empty())
        return false;
    // The comparison is exact, without normalising prefixes or blanks, and the first match wins
    // when a number is entered twice. Without a match the name is left as it was.
    for (const auto& [dialled, entryName] : speedDials) {
        if (dialled == wanted) {
            name = entryName.c_str();
            return true;
        }
    }
    return false;
}

bool RecordingPhoneApp::DisplayURL(int direction, int mode, UString& url) {
    Events().Add("DisplayURL " + std::to_string(direction) + " " + std::to_string(mode) + " " + Text(url));
    return !url.IsEmpty();
}

void RecordingPhoneApp::PostRasRegistered() { Events().Add("PostRasRegistered"); }

void RecordingPhoneApp::PostRasUnregistered(UString* reason) {
    // The quotes keep an empty reason distinct from a missing one, which is logged as the bare
    // event name.
    Events().Add(reason != nullptr ? "PostRasUnregistered \"" + Text(*reason) + "\"" : "PostRasUnregistered");
}

void RecordingPhoneApp::PostRasDiscovered() { Events().Add("PostRasDiscovered"); }

void RecordingPhoneApp::PostUpdateMessages() { Events().Add("PostUpdateMessages"); }

void RecordingPhoneApp::PostURL(UString& url, bool show) {
    Events().Add("PostURL " + Text(url) + (show ? " show" : ""));
}

void RecordingPhoneApp::ParseURL(UString& out, UString& tmpl, bool) {
    std::string text = Text(tmpl);
    const std::string user = Text(user_name);
    // Moving on by the length of the inserted name keeps a "%u" within that name from being
    // expanded again. For user "anna", "u=%u&x=%u" is first replaced at 2, the search resumes at
    // 6, finds the next at 9 and ends with "u=anna&x=anna". The work is done on a copy, so the
    // template is unchanged.
    for (size_t at = 0; (at = text.find("%u", at)) != std::string::npos; at += user.size())
        text.replace(at, 2, user);
    out += text.c_str();
}

void RecordingPhoneApp::PostUpdatePhone() { Events().Add("PostUpdatePhone"); }
void RecordingPhoneApp::PostUpdateUser() { Events().Add("PostUpdateUser"); }

void RecordingPhoneApp::PostRequireAccountCoding(bool required) {
    // The std::string is needed because two C strings cannot be joined with +.
    Events().Add(std::string("PostRequireAccountCoding") + (required ? " required" : ""));
}

void RecordingPhoneApp::PhoneLogin(UString& user, UString& password, bool allowAuto) {
    Events().Add("PhoneLogin " + Text(user) + "," + Text(password) + (allowAuto ? " auto" : ""));
}

void RecordingPhoneApp::PostUpdateAllMessages(bool init) {
    Events().Add(std::string("PostUpdateAllMessages ") + (init ? "init" : "refresh"));
}

void RecordingPhoneApp::ProcessMsgs() {
    int taken = 0;
    if (pamsg_queue != nullptr) {
        while (auto* msg = static_cast<OSLinkListObj*>(pamsg_queue->FirstObject())) {
            // Each message is unlinked before it is deleted, so the queue never holds a freed
            // element and the next FirstObject gives a new one. Messages are discarded without
            // being acted on; three queued ones give "ProcessMsgs 3", and a missing queue gives
            // "ProcessMsgs 0".
            pamsg_queue->Remove(msg);
            delete msg;
            ++taken;
        }
    }
    Events().Add("ProcessMsgs " + std::to_string(taken));
    // Thrown last, so the queue is already drained and the line logged. The exception is a const
    // char pointer, so a handler has to catch that type.
    if (processMsgsThrows != nullptr)
        throw processMsgsThrows;
}

void RecordingPhoneApp::PhoneDial(UString& name, UString& number, UString& destination) {
    Events().Add("PhoneDial " + Text(name) + "," + Text(number) + "," + Text(destination));
}

void RecordingPhoneApp::SetAudioChannel() { Events().Add("SetAudioChannel"); }
void RecordingPhoneApp::PhoneIdle() { Events().Add("PhoneIdle"); }
void RecordingPhoneApp::PagePrevious() { Events().Add("PagePrevious"); }

void RecordingPhoneApp::CalcTotalMessages() { Events().Add("CalcTotalMessages"); }

void RecordingPhoneApp::SetLEDState(int onMs, int offMs) {
    Events().Add("SetLEDState " + std::to_string(onMs) + " " + std::to_string(offMs));
}

// Shows muteState as it is now, so the caller must change it before calling.
void RecordingPhoneApp::SetMuteButton() { Events().Add(std::string("SetMuteButton ") + (muteState ? "on" : "off")); }

void RecordingPhoneApp::HandleArgs(int argc, char** argv) {
    std::string line = "HandleArgs";
    // Starts at argv[0], so the program name is logged too: "phone" and "201" give "HandleArgs
    // phone 201". With argc 0 only the event name remains.
    for (int i = 0; i < argc; ++i)
        line += std::string(" ") + argv[i];
    Events().Add(line);
}

void RecordingPhoneApp::PostRxWrapUpDone(int code, int seconds) {
    Events().Add("PostRxWrapUpDone " + std::to_string(code) + " " + std::to_string(seconds));
}

void RecordingPhoneApp::PostResetSpeakerState() { Events().Add("PostResetSpeakerState"); }

void RecordingPhoneApp::PostUpdateBlf(BlfItem* item) {
    // The item's fields are copied into the line, so it need only live until this call returns.
    Events().Add("PostUpdateBlf " + Text(item->type) + " " + Text(item->objectId) + " " + std::to_string(item->state) +
                 (item->deleted ? " deleted" : ""));
}

bool RecordingPhoneApp::FindHotDesk(UString& user, UString&) {
    Events().Add("FindHotDesk " + Text(user));
    // The search is logged either way, but on a failure the partner address, port and code keep
    // their earlier values.
    if (!hotDeskFound)
        return false;
    partner_host = hotDeskAddress.c_str();
    partner_port = hotDeskPort;
    partner_code = hotDeskLoginCode.c_str();
    return true;
}
