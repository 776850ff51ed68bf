#pragma once
// SIPCap: one audio payload of an SDP media line: its RTP payload type (0
// PCMU, 8 PCMA, 9 G.722, 18 G.729), the H.245 audio capability index of its
// codec and the packet time in ms. A call keeps the payloads it offers as a
// list of them in order of preference, and the SDP composer writes them out.
// Here only the record as the composer reads it; the translation to and from
// the H.245 capability model joins it with the SIP call. Owned by the list
// that holds it; call-control thread.

#include "kernel/OSLink.h"

class SIPCap : public OSListObj {
public:
    SIPCap(int payloadType, int capabilityType, int ptime)
        : payloadType(payloadType), capabilityType(capabilityType), ptime(ptime) {}

    int payloadType;
    int capabilityType;
    int ptime;
};
