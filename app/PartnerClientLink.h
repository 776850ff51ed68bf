#pragma once
// PartnerClientLink: the one link of this station to the station it is the
// partner of, as the call records see it: each new call, each release and
// each end of a record is told to the other station, which owns the real
// call. The partner client implements it; it is made by the call-control
// thread at start-up, held by the phone application, called and deleted on
// the call-control thread.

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
};
