#pragma once
// SIPCall: one call carried over SIP. Here only what the SDP composer reads
// of it: the media address and port it offers, the multicast address of an
// intercom stream, the NAT handling of its registration, the far end's
// direction as it mirrors it, and its own video and V.150.1 descriptions.
// The call grows into the protocol-independent call with the SIP call
// control. Owned by its dialog; owns its descriptions. Call-control thread.

#include "h323/DbSystem.h"
#include "sip/SIPData.h"
#include "sip/SIPV150Cap.h"
#include "sip/SIPVideoCap.h"

#include <memory>

class SIPCall {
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
};
