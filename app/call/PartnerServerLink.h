#pragma once
// PartnerServerLink: what a call record tells each station that follows
// this one over a partner link (the links of the partner server, in the
// phone application's partner list). The partner server's links implement
// it; the record calls it on the call-control thread while it walks the
// list under PALock "cr_partner_list". The list does not own the links
// through this interface.

class CallRecord;

class PartnerServerLink {
public:
    virtual ~PartnerServerLink() = default;
    // The call has been released with the reason.
    virtual void SendOutRelease(CallRecord* record, int reason) = 0;

    // ---- what this station does with the call
    virtual void SendOutDigits(CallRecord* record, const char* digits) = 0;
    virtual void SendOutSetup(CallRecord* record) = 0;
    virtual void SendOutAlerting(CallRecord* record) = 0;
    virtual void SendOutConnect(CallRecord* record) = 0;
    // The record joined or left a conference.
    virtual void SendConfUpdate(CallRecord* record) = 0;
    virtual void SendBlank(CallRecord* record) = 0;
    virtual void SendUnblank(CallRecord* record) = 0;

    // ---- what the far end did
    virtual void SendInSetup(CallRecord* record) = 0;
    virtual void SendCallOk(CallRecord* record) = 0;
    virtual void SendInSetupAck(CallRecord* record) = 0;
    virtual void SendInProceeding(CallRecord* record) = 0;
    virtual void SendInProgress(CallRecord* record, int reason, int description, int location) = 0;
    virtual void SendInAlerting(CallRecord* record) = 0;
    virtual void SendInConnect(CallRecord* record) = 0;
    virtual void SendInRelease(CallRecord* record, int reason) = 0;

    // ---- services of the PBX on a call (also call-independent records)
    // An event line: the event word, the call, t1, t2 and, when not null,
    // t3; a null t1 or t2 is sent empty.
    virtual void SendMWI(CallRecord* record, const char* event, const char* t1, const char* t2,
                         const char* t3) = 0;
};
