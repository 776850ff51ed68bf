#pragma once
// SIPCall: one call carried over SIP. What the SDP side of the call keeps:
// the media address and port it offers, the multicast address of an
// intercom stream, the NAT handling of its registration, the far end's
// direction as it mirrors it, its own video and V.150.1 descriptions, and
// the audio payloads of both ends with the translation between them and the
// H.245 capability model of the call control. Owned by its dialog; owns its
// descriptions and capability lists. Call-control thread.

#include "h323/DbSystem.h"
#include "kernel/OSLink.h"
#include "sip/SIPData.h"
#include "sip/SIPV150Cap.h"
#include "sip/SIPVideoCap.h"

#include <memory>

class MSCaps;
class MSCapsGroup;
class SIPCap;
class SIPMsgBody;

class SIPCall {
public:
    static constexpr int kNoPayload = 0xFFFF;
    static constexpr int kDefaultPtime = 20;

    SIPCall() = default;
    SIPCall(const SIPCall&) = delete;
    SIPCall& operator=(const SIPCall&) = delete;
    ~SIPCall();

    // Fills list with the audio payloads (0, 8, 9, 18, in the order of the
    // "m=" line, with the first "a=ptime" or 20 ms) of body's RTP/AVP
    // description named media, and stores the payload type of its first
    // entry through firstPayloadType (kNoPayload when the list stays
    // empty). Without a body the far end is taken to offer A-law; a body
    // that offers nothing usable leaves the list empty, which the callers
    // refuse.
    static void SetTheCaps(OSIndirectList* list, int* firstPayloadType, SIPMsgBody* body, const char* media);
    static void FlushTheCaps(OSIndirectList* list);
    // The first received payload that is also a local one, the local order
    // deciding; null when they share none.
    SIPCap* MatchCapability() const;
    // Group one of the capability exchange: the received audio payloads,
    // then A-law and µ-law when missing, with the packet time of the
    // selected received payload (30 without one).
    void AddAudioExchangeCaps(MSCaps* caps, const SIPCap* selected) const;
    // The audio capabilities of every received payload (all: an INVITE's
    // offer) or of the selected one only, into group.
    void AddRemoteAudioCaps(MSCaps* caps, MSCapsGroup* group, const SIPCap* selected, bool all) const;
    // The local audio list from the audio capabilities of group, in order.
    void SetLocalCaps(const MSCapsGroup* group);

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
    OSIndirectList remoteCaps{1};  // of SIPCap: the far end's last audio line
    OSIndirectList localCaps{1};   // of SIPCap: ours, in order of preference
    int remotePayloadType = kNoPayload;
    int localPayloadType = kNoPayload;
};
