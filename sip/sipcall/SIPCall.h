#pragma once
// SIPCall: one call carried over SIP, the protocol-independent call of its
// call record. It keeps the call's identities (call and conference GUIDs
// and their texts), its signalling addresses, the media address and port it
// offers, the multicast address of an intercom stream, the NAT handling of
// its registration, the far end's direction as it mirrors it, its own video
// and V.150.1 descriptions, the audio payloads of both ends with the
// translation between them and the H.245 capability model of the call
// control, and the capability set built from the far end's SDP.
//
// What its dialog and its user agent, and the SDP composer, read of it is
// declared below it, in SIPCallServices and SIPCallMedia.
//
// Owned by its dialog (the dialog's A end): deleting the dialog deletes the
// call, which tells its bound record through OnCallDeleted. Owns its
// descriptions, capability lists and remoteCapsSet; not its dialog, record
// or stack. Call-control thread.

#include "common/GUID.h"
#include "common/UString.h"
#include "h323/DbSystem.h"
#include "h323/H323CallInterface.h"
#include "h323/H323Reason.h"
#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPV150Cap.h"
#include "sip/sipdata/SIPVideoCap.h"
#include "sip/siptransaction/SIPCallServices.h"

#include <cstdint>
#include <memory>

class MSA;
class MSCaps;
class MSCapsGroup;
class SIP;
class SIPCap;
class SIPDialog;
class SIPMsgBody;

class SIPCall : public SIPCallServices {
public:
    static constexpr int kIdTextSize = 40;

    // An outgoing call: its dialog comes with the set-up.
    static SIPCall* Alloc();
    SIPCall();
    // A call that a request of the far end begins in dialog.
    explicit SIPCall(SIPDialog* dialog);
    ~SIPCall() override;

    // New identities and the initial state.
    void OnNewCall();

    const char* Type() override { return "SIP"; }
    char* GetCallId() override { return callIdText; }
    char* GetConferenceId() override { return conferenceIdText; }
    void SetConferenceId(char* text) override;
    // Names the registration the call runs under: a trunk whose 16-byte
    // identity id is, else the phone registration whose name id holds as a
    // zero-terminated text. The bytes are read within that text: a zero
    // byte ends it, so a name shorter than an identity is never read past.
    void SetTrunkGUID(unsigned char* id) override;
    // The NAT handling comes from the call's registration.
    void SetNat(DbSystem::NATMode, unsigned long, unsigned short) override {}
    unsigned long GetLocalAddress() override { return localSigAddr; }
    unsigned short GetLocalPort() override { return localSigPort; }
    unsigned long GetRemoteAddress() override { return remoteSigAddr; }
    unsigned short GetRemotePort() override { return remoteSigPort; }
    MSCaps* GetCaps() override { return remoteCapsSet.get(); }
    MSA* GetForwardMsa() override;
    MSA* GetReverseMsa() override;
    // A SIP call has no H.225.0 call states: every state reads "<unknown>",
    // a text and never null, since the callers print it.
    const char* GetStateStr(int) override { return "<unknown>"; }
    void SetMSD(unsigned, unsigned) override { msdDone = true; }
    bool IsMaster() override { return false; }

    // The far end ended the call (or it ends for it): the record hears a
    // release with reason.
    void OnBye(H323Reason reason) override;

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
    // The far end's media as the call control takes it with the set-up
    // (invite: the far end's INVITE) or with a 183 or 2xx to our INVITE: one
    // audio group of the received payloads (all for an INVITE, else the
    // selected one), its two addresses carrying the selected payload and
    // the far end's RTCP address (media port + 1). The far end's RTP
    // address is the reverse one of an INVITE (forward channel 1, reverse
    // 65535) and the forward one of an answer (both channel 1); the other
    // is 0.0.0.0:0.
    std::unique_ptr<MSCaps> BuildMediaCaps(bool invite, const SIPCap* selected) const;
    // The local audio list from the audio capabilities of group, in order.
    void SetLocalCaps(const MSCapsGroup* group);

    SIP* sip = nullptr;
    bool mediaStarted = false;
    bool referred = false;
    bool msdDone = false;
    std::unique_ptr<MSCaps> remoteCapsSet;
    uint32_t msdTerminalType = 50;
    uint32_t msdNumber = 0;
    unsigned long remoteSigAddr = 0;
    unsigned short remoteSigPort = 0;
    unsigned long localSigAddr = 0;
    unsigned short localSigPort = 0;
    unsigned char callGuid[kGUIDSize] = {};
    unsigned char conferenceGuid[kGUIDSize] = {};
    char callIdText[kIdTextSize] = {};
    char conferenceIdText[kIdTextSize] = {};
    bool trunkSet = false;  // runs under the trunk registration trunkGuid
    unsigned char trunkGuid[kGUIDSize] = {};
    bool phoneSet = false;  // runs under the phone registration phoneName
    UString phoneName;
    std::unique_ptr<SIPVideoDesc> remoteVideoDesc;  // the far end's last video line
    std::unique_ptr<SIPV150Cap> remoteV150Cap;  // the far end's modem-relay parameters
    OSIndirectList remoteCaps{1};  // of SIPCap: the far end's last audio line
    int remotePayloadType = kNoPayload;
    unsigned long remoteMediaAddr = 0;  // of the far end's last SDP (host order)
    unsigned short remoteMediaPort = 0;
};
