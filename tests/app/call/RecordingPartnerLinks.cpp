/*
 * Formats calls made on a partner link as single lines in the shared event log. A server line is
 * the event name, the link's tag, the record's address and then the arguments; a client line has
 * the same shape without the tag. No call is forwarded, and nothing is kept apart from the line,
 * so a test learns what a call record asked for, and in what order, from the log alone. Numbers
 * and texts are written out during the call, so later changes to the arguments do not alter a
 * line.
 */
#include "tests/app/call/RecordingPartnerLinks.h"

#include "tests/app/call/EventLog.h"
#include "tests/app/call/RecordingPhoneApp.h"

namespace {

// Copies the text into a std::string, so that lines can be joined with + and hold no pointer into
// the UString. The unnamed namespace keeps this helper apart from the one of the same name in
// RecordingPhoneApp.cpp.
std::string Text(UString& s) { return static_cast<const char*>(s); }

}  // namespace

void RecordingServerLink::SendOutRelease(CallRecord* record, int reason) {
    // With tag "desk" and reason 16 the line reads "SendOutRelease desk 0x... 16". Tests compare
    // whole lines, so the order of the parts and the single blanks between them are part of the
    // contract.
    Events().Add("SendOutRelease " + tag + " " + Name(record) + " " + std::to_string(reason));
}

RecordingClientLink::~RecordingClientLink() = default;

void RecordingClientLink::SetKeepAliveTime(int seconds) {
    // Only the number is logged; no timer is started here, and the line names no record because
    // the setting belongs to the link.
    Events().Add("SetKeepAliveTime " + std::to_string(seconds));
}

void RecordingClientLink::NewCall(CallRecord* record) { Events().Add("NewCall " + Name(record)); }
void RecordingClientLink::DelCall(CallRecord* record) { Events().Add("DelCall " + Name(record)); }

void RecordingClientLink::Release(CallRecord* record, int reason) {
    Events().Add("Release " + Name(record) + " " + std::to_string(reason));
}

void RecordingClientLink::MCIDRequest(CallRecord* record) { Events().Add("MCIDRequest " + Name(record)); }

void RecordingClientLink::Login(UString& user, UString& pin) {
    // Login concerns the link and not a call, so no record is named: user "201" with pin "4711"
    // gives "Login 201,4711".
    Events().Add("Login " + Text(user) + "," + Text(pin));
}

void RecordingServerLink::SendOutSetup(CallRecord* record) { Events().Add("SendOutSetup " + tag + " " + Name(record)); }
void RecordingServerLink::SendOutAlerting(CallRecord* record) { Events().Add("SendOutAlerting " + tag + " " + Name(record)); }
void RecordingServerLink::SendOutConnect(CallRecord* record) { Events().Add("SendOutConnect " + tag + " " + Name(record)); }
void RecordingServerLink::SendConfUpdate(CallRecord* record) { Events().Add("SendConfUpdate " + tag + " " + Name(record)); }
void RecordingServerLink::SendInSetup(CallRecord* record) { Events().Add("SendInSetup " + tag + " " + Name(record)); }
void RecordingServerLink::SendCallOk(CallRecord* record) { Events().Add("SendCallOk " + tag + " " + Name(record)); }
void RecordingServerLink::SendInSetupAck(CallRecord* record) { Events().Add("SendInSetupAck " + tag + " " + Name(record)); }
void RecordingServerLink::SendInProceeding(CallRecord* record) { Events().Add("SendInProceeding " + tag + " " + Name(record)); }
void RecordingServerLink::SendInAlerting(CallRecord* record) { Events().Add("SendInAlerting " + tag + " " + Name(record)); }
void RecordingServerLink::SendInConnect(CallRecord* record) { Events().Add("SendInConnect " + tag + " " + Name(record)); }

void RecordingServerLink::SendOutDigits(CallRecord* record, const char* digits) {
    Events().Add("SendOutDigits " + tag + " " + Name(record) + " " + digits);
}

void RecordingServerLink::SendInProgress(CallRecord* record, int reason, int description, int location) {
    // The three numbers follow in parameter order: reason 0, description 8 and location 1 end the
    // line with "0 8 1".
    Events().Add("SendInProgress " + tag + " " + Name(record) + " " + std::to_string(reason) + " " +
                 std::to_string(description) + " " + std::to_string(location));
}

void RecordingServerLink::SendInRelease(CallRecord* record, int reason) {
    Events().Add("SendInRelease " + tag + " " + Name(record) + " " + std::to_string(reason));
}

// Null texts are written "-".
void RecordingServerLink::SendMWI(CallRecord* record, const char* event, const char* t1, const char* t2,
                                  const char* t3) {
    // Returning a std::string lets the pieces be joined with +. Event "on" with t1 "3" and the
    // other two null gives "on,3,-,-"; a text that really is "-" reads the same as a null one.
    auto text = [](const char* t) { return std::string(t != nullptr ? t : "-"); };
    Events().Add("SendMWI " + tag + " " + Name(record) + " " + text(event) + "," + text(t1) + "," + text(t2) + "," +
                 text(t3));
}

void RecordingClientLink::Connect(CallRecord* record) { Events().Add("Connect " + Name(record)); }
void RecordingClientLink::SendConference(CallRecord* record) { Events().Add("SendConference " + Name(record)); }

void RecordingClientLink::Dial(CallRecord* record, UString& name, UString& number, UString& destination) {
    // Texts are separated by commas without escaping, so an empty one still holds its place, but a
    // comma inside a name looks like a separator.
    Events().Add("Dial " + Name(record) + " " + Text(name) + "," + Text(number) + "," + Text(destination));
}

void RecordingClientLink::DialName(CallRecord* record, UString& name) {
    Events().Add("DialName " + Name(record) + " " + Text(name));
}

void RecordingClientLink::DialDigits(CallRecord* record, UString& digits) {
    Events().Add("DialDigits " + Name(record) + " " + Text(digits));
}

void RecordingClientLink::Transfer(CallRecord* record, CallRecord* target) {
    // The record the transfer is invoked on comes first and the target second; swapping them would
    // change what the line says.
    Events().Add("Transfer " + Name(record) + " " + Name(target));
}

void RecordingClientLink::SendRecord(CallRecord* record, UString& name, UString& number) {
    Events().Add("SendRecord " + Name(record) + " " + Text(name) + "," + Text(number));
}

void RecordingServerLink::SendBlank(CallRecord* record) { Events().Add("SendBlank " + tag + " " + Name(record)); }
// Both links log this event under the same word. The tag tells them apart: "SendBlank desk 0x..."
// comes from a server link, "SendBlank 0x..." from the client link.
void RecordingClientLink::SendBlank(CallRecord* record) { Events().Add("SendBlank " + Name(record)); }
void RecordingServerLink::SendUnblank(CallRecord* record) { Events().Add("SendUnblank " + tag + " " + Name(record)); }
void RecordingClientLink::SendUnblank(CallRecord* record) { Events().Add("SendUnblank " + Name(record)); }
void RecordingClientLink::SendToVoicemail(CallRecord* record) { Events().Add("SendToVoicemail " + Name(record)); }

void RecordingClientLink::Pickup(CallRecord* record, UString& name, UString& number, int position) {
    Events().Add("Pickup " + Name(record) + " " + Text(name) + "," + Text(number) + "," + std::to_string(position));
}

void RecordingClientLink::Park(CallRecord* record, UString& parkedTo, char* text, int position) {
    // The text is joined as a C string and must not be null. Parked to "300" with text "Bob" and
    // position 2, the line ends "300,Bob,2".
    Events().Add("Park " + Name(record) + " " + Text(parkedTo) + "," + text + "," + std::to_string(position));
}

void RecordingClientLink::SendAccountCode(CallRecord* record, UString& code) {
    Events().Add("SendAccountCode " + Name(record) + " " + Text(code));
}
