#pragma once
// MSA: a media stream address: where a stream's RTP and RTCP go, on which
// logical channel and session, with which capability and telephone-event
// payload type. Shared by the H.323 and SIP calls, the media engine and the
// call record; a plain value of the call-control thread, copied freely.

#include "h323/MSCap.h"
#include "kernel/OSLink.h"
#include "network/SockAddr.h"

#include <cstdint>

class MSA : public OSListObj {
public:
    MSA() = default;
    MSA(const MSA& other);
    MSA& operator=(const MSA& other);

    // Back to channel 1, session 1, no associated session, an unset
    // capability and payload type 101; the addresses stay.
    void Default();

    SockAddr rtp;
    SockAddr rtcp;
    uint16_t channel = 1;
    uint16_t session = 1;
    int32_t associatedSession = 0;
    MSCap cap;
    int32_t eventPayloadType = 101;
};
