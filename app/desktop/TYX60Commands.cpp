/*
 * Checks a command's texts, logs the command and carries it out through the phone application.
 * AddNote is the longer path: it takes the current call's entry name under the lock, builds the
 * note's name from it and writes the note through a directory session opened for that one entry.
 */
#include "app/desktop/TYX60Commands.h"

#include "app/call/CallRecord.h"
#include "app/call/CallRecordLookup.h"
#include "app/call/PALock.h"
#include "app/call/PhoneAppServices.h"
#include "app/desktop/CallPage.h"
#include "app/desktop/ScriptText.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPClient.h"
#include "ldap/LDAPMod.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"

#include <ctime>

// For user anna and the entry GUID=12 the result is originator=anna,GUID=12. The escaping keeps a
// comma in the user's name from starting a new part of the directory name.
std::string TYX60Commands::NoteTarget(const char* userName, const char* callEntry) {
    UString entry;
    if (callEntry == nullptr || !CallRecordLookup::CallGUIDText(callEntry, entry))
        return {};
    const UString user = LDAPRow::EscapeDNValue(userName != nullptr ? userName : "");
    return std::string("originator=") + static_cast<const char*>(user) + "," + static_cast<const char*>(entry);
}

std::string TYX60Commands::NoteDateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The same 24-hour form as a note added on the call page.
    return CallPage::NoteTime(local);
}

bool TYX60Commands::PerformDefaultImplementation(PhoneAppServices& app, std::string* why) {
    std::string reason;
    // Checked before the first log line that prints the texts. Acceptable empties reason when it
    // accepts, so a non-empty reason below means refusal.
    if (!ScriptText::Acceptable(name_, &reason))
        reason = "the command's name " + reason;
    else if (argument_ && !ScriptText::Acceptable(*argument_, &reason))
        reason = "the argument " + reason;
    if (!reason.empty()) {
        os_print("TYX60Commands - command refused: %s", reason.c_str());
        if (why != nullptr)
            *why = reason;
        return false;
    }
    os_print("AppleScript Command: %s\n", name_.c_str());
    if (name_ == "MakeCall") {
        // True means only that the texts were accepted: a missing argument or an unknown name also
        // returns true.
        if (!argument_)
            return true;
        os_print("MakeCall: argument=%s\n", argument_->c_str());
        UString name;
        UString number(argument_->c_str());
        UString destination;
        app.PhoneDial(name, number, destination);
    } else if (name_ == "AddNote") {
        if (argument_)
            AddNote(app, *argument_);
    } else if (name_ == "EndCall") {
        app.PhoneIdle();
    }
    return true;
}

void TYX60Commands::AddNote(PhoneAppServices& app, const std::string& comment) {
    std::string target;
    {
        // The lock covers reading current_call and its guid. The name is copied into target, so
        // the slow directory exchange below runs without holding up other users of the lock.
        PALock lock("TYX60Commands::AddNote");
        CallRecord* call = app.current_call;
        if (call == nullptr)
            return;
        target = NoteTarget(app.user_name, call->guid);
        if (target.empty()) {
            os_print("AddNote - the current call has no entry to file the note under");
            return;
        }
    }
    os_print("AddNote: argument=%s to %s\n", comment.c_str(), target.c_str());
    if (LDAPSettings::DefaultServer().empty()) {
        os_print("NO LDAP SESSION!!!");
        return;
    }
    const std::string dateTime = NoteDateTime();
    // Add gets the array without a count, and the fourth element is left as constructed; keep such
    // an element at the end when adding an attribute.
    LDAPMod attributes[4];
    attributes[0].Set("objectclass", "Note");
    attributes[1].Set("datetime", dateTime.c_str());
    attributes[2].Set("comment", comment.c_str());
    // A session that cannot be opened is reported by exception, a refused entry by Add's result;
    // both end in a log line and do not reach the caller.
    try {
        LDAPSession session(nullptr);
        const int result = session.Add(target.c_str(), attributes);
        if (result != 0)
            os_print("AddNote - the directory did not take the note: result %d", result);
    } catch (const LDAPSessionError& e) {
        os_print("AddNote - no directory session: %s", e.Text());
    }
}
