#pragma once
// PartnerClientLink: the one link of this station to the station it is the
// partner of, as the call records see it: each new call, each release and
// each end of a record is told to the other station, which owns the real
// call, and the user's operations on a call are carried out there. The
// partner client implements it; it is made by the call-control thread at
// start-up, held by the phone application, called and deleted on the
// call-control thread.

#include "common/UString.h"

class CallRecord;

class PartnerClientLink {
public:
    virtual ~PartnerClientLink() = default;
    // Probes the link every seconds.
    virtual void SetKeepAliveTime(int seconds) = 0;
    virtual void NewCall(CallRecord* record) = 0;
    // The record has ended and goes away.
    virtual void DelCall(CallRecord* record) = 0;
    virtual void Release(CallRecord* record, int reason) = 0;
    // Asks the other station to trace the record's malicious caller.
    virtual void MCIDRequest(CallRecord* record) = 0;
    // Logs this station in over the link (empty texts: with the link's own
    // login code). The one operation also called from the interface thread:
    // the controller's login timer logs a plain partner client in directly.
    virtual void Login(UString& user, UString& pin) = 0;

    // ---- the user's operations, carried out by the other station
    virtual void Dial(CallRecord* record, UString& name, UString& number, UString& destination) = 0;
    virtual void DialName(CallRecord* record, UString& name) = 0;
    virtual void DialDigits(CallRecord* record, UString& digits) = 0;
    virtual void Connect(CallRecord* record) = 0;
    virtual void Transfer(CallRecord* record, CallRecord* target) = 0;
    virtual void SendConference(CallRecord* record) = 0;
    virtual void SendRecord(CallRecord* record, UString& name, UString& number) = 0;
    virtual void Park(CallRecord* record, UString& parkedTo, char* text, int position) = 0;
    virtual void SendToVoicemail(CallRecord* record) = 0;
    // A directed pickup of the call ringing at number, from the record.
    virtual void Pickup(CallRecord* record, UString& name, UString& number, int position) = 0;
    virtual void SendAccountCode(CallRecord* record, UString& code) = 0;
    virtual void SendBlank(CallRecord* record) = 0;
    virtual void SendUnblank(CallRecord* record) = 0;
};
