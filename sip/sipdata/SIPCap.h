#pragma once
// SIPCap: one audio payload of an SDP media line: its RTP payload type (0
// PCMU, 8 PCMA, 9 G.722, 18 G.729), the H.245 audio capability index of its
// codec (3 µ-law, 1 A-law, 5 G.722 64k, 11 G.729 Annex A) and the packet time
// in ms. For the G.711 codecs one H.245 frame is one millisecond, for G.722
// and G.729 ten. A call keeps the payloads it offers and those the far end
// offered as lists of them, and the SDP composer writes them out. Owned by
// the list that holds it; call-control thread.

#include "kernel/OSLink.h"

class MSCap;

class SIPCap : public OSListObj {
public:
    SIPCap(int payloadType, int capabilityType, int ptime)
        : payloadType(payloadType), capabilityType(capabilityType), ptime(ptime) {}
    // From an audio capability: its codec and frames per packet.
    explicit SIPCap(const MSCap* cap);

    // 18 for G.729 Annex A, 9 for G.722 64k, 0 for µ-law 64k, else 8.
    static int PayloadTypeFromCapability(const MSCap* cap);
    // The frames for the G.711 64k codecs, ten times them for G.722 64k and
    // G.729 Annex A, else 30.
    static int PtimeFromMaxFramesPerPkt(const MSCap* cap);

    int GetCapabilityType() const { return capabilityType; }
    // Whole frames of the packet time, at least one: a packet time shorter
    // than a frame still carries one.
    int GetMaxFramesPerPkt() const;
    // A new audio capability (receive and transmit) of the codec and its
    // frames per packet.
    MSCap* ToMSCap() const;

    int payloadType;
    int capabilityType;
    int ptime;
};
