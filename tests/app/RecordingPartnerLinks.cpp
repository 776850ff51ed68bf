/*
 * Turns each call on a partner link into one text line in the event log, so that a test can check
 * which notices were given and in what order. The methods do nothing else.
 */
#include "tests/app/RecordingPartnerLinks.h"

#include "tests/app/EventLog.h"
#include "tests/app/RecordingPhoneApp.h"

// The tag precedes the record's name, which tells several server links apart in one log; the
// client link's lines carry no tag.
void RecordingServerLink::SendOutRelease(CallRecord* record, int reason) {
    Events().Add("SendOutRelease " + tag + " " + Name(record) + " " + std::to_string(reason));
}

RecordingClientLink::~RecordingClientLink() = default;

void RecordingClientLink::SetKeepAliveTime(int seconds) {
    Events().Add("SetKeepAliveTime " + std::to_string(seconds));
}

void RecordingClientLink::NewCall(CallRecord* record) { Events().Add("NewCall " + Name(record)); }
void RecordingClientLink::DelCall(CallRecord* record) { Events().Add("DelCall " + Name(record)); }

void RecordingClientLink::Release(CallRecord* record, int reason) {
    Events().Add("Release " + Name(record) + " " + std::to_string(reason));
}

void RecordingClientLink::MCIDRequest(CallRecord* record) { Events().Add("MCIDRequest " + Name(record)); }
