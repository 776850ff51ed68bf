/*
 * Converts between an H.245 audio capability, counted in codec frames per packet, and an SDP
 * payload, counted in milliseconds. The constructor and ToMSCap are the two directions.
 */
#include "sip/sipdata/SIPCap.h"

#include "h323/MSCap.h"

namespace {

bool TenMsFrames(int codec) { return codec == MSCap::kG722_64k || codec == MSCap::kG729AnnexA; }

}  // namespace

SIPCap::SIPCap(const MSCap* cap)
    : payloadType(PayloadTypeFromCapability(cap)), capabilityType(cap->codec), ptime(PtimeFromMaxFramesPerPkt(cap)) {}

int SIPCap::PayloadTypeFromCapability(const MSCap* cap) {
    switch (cap->codec) {
    case MSCap::kG729AnnexA:
        return 18;
    case MSCap::kG722_64k:
        return 9;
    case MSCap::kG711Ulaw64k:
        return 0;
    default:
        return 8;
    }
}

int SIPCap::PtimeFromMaxFramesPerPkt(const MSCap* cap) {
    if (cap->codec == MSCap::kG711Alaw64k || cap->codec == MSCap::kG711Ulaw64k)
        return cap->frames;
    if (TenMsFrames(cap->codec))
        return cap->frames * 10;
    return 30;
}

int SIPCap::GetMaxFramesPerPkt() const {
    // With G.722, a ptime of 25 gives 2 frames and one of 5 gives 0, which the next line raises to
    // 1.
    int frames = TenMsFrames(capabilityType) ? ptime / 10 : ptime;
    return frames < 1 ? 1 : frames;
}

MSCap* SIPCap::ToMSCap() const { return new MSCap(MSCap::kReceiveAndTransmitAudio, capabilityType, GetMaxFramesPerPkt()); }
