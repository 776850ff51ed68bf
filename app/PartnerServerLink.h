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
};
