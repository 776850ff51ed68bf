#pragma once
// SIPCallMedia: the media a SIP call offers, as the SDP composer writes it:
// the media address and port (the address "0.0.0.0" while a pause re-INVITE
// is sent), the multicast address of an intercom stream, the NAT handling of
// the call's registration, the far end's direction as the call mirrors it,
// and the call's own video and V.150.1 descriptions. The SIP call derives
// from it and fills it; the composer only reads it. Owns the two
// descriptions. Call-control thread.

#include "h323/DbSystem.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPV150Cap.h"
#include "sip/sipdata/SIPVideoCap.h"

#include <memory>

class SIPCallMedia {
public:
    SIPData mediaAddr;      // "0.0.0.0" while a pause re-INVITE is sent
    SIPData mediaPort;
    SIPData multicastAddr;  // non-empty for a multicast media stream
    DbSystem::NATMode natMode = DbSystem::NATNone;
    SIPData natAddr;
    // The far end's direction, mirrored: its sendonly sets recvOnly, its
    // recvonly sets sendOnly. At most one is set.
    bool sendRecv = false;
    bool sendOnly = false;
    bool recvOnly = false;
    bool inactive = false;
    std::unique_ptr<SIPVideoDesc> localVideoDesc;
    std::unique_ptr<SIPV150Cap> localV150Cap;

protected:
    SIPCallMedia() = default;
    ~SIPCallMedia() = default;
};
