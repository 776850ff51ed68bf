#pragma once
// SIPCallServices: a SIP call as its dialog and its per-call user agent,
// which are built below the call, see it: the protocol-independent call of
// its record with the media it offers (SIPCallMedia), whether it is ours,
// the CSeq and calling number of its requests, its dialog, its release
// reason, the registration it runs under, its park orbit, the audio payloads
// of both ends, the state of its offer and re-INVITEs that the answers to
// them read, and
// the reports the agent makes to it: the answers to its INVITE, a
// challenge, a redirection raised as an invoke, the end of the call. The SIP
// call derives from it; the translation of an SDP audio line into a payload
// list is here because the agent answers with it.
//
// Owned by its dialog (the dialog's A end); call-control thread.

#include "h323/H323CallInterface.h"
#include "h323/H323Reason.h"
#include "kernel/OSLink.h"
#include "sip/sipdata/SIPCallMedia.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"

#include <cstdint>

class OSBuf;
class SIPCap;
class SIPDialog;
class SIPMessage;
class SIPMsgBody;
class SIPRemoteRegistration;

class SIPCallServices : public H323CallInterface, public SIPCallMedia {
public:
    static constexpr int kNoPayload = 0xFFFF;
    static constexpr int kDefaultPtime = 20;

    // The far end ended the call (or it ends for it): the record hears a
    // release with reason.
    virtual void OnBye(H323Reason reason) = 0;

    // ---- A call of the far end ----
    // The caller's identity and the signalling addresses from the INVITE
    // that begins the call; the calling number is read with the number
    // texts of g, the trunk or phone registration the call came through
    // (null: a caller of our registrar). requestUser is the Request-URI's.
    virtual void TakeInvite(SIPMessage* invite, SIPRemoteRegistration* g, const SIPData& requestUser) = 0;
    // The call reaches its record as a set-up; cap is the selected received
    // payload (null, with 0 addresses, for an INVITE without SDP).
    virtual void OnInvite(SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                          unsigned short controlPort) = 0;
    // The ACK of our 2xx to the far end's INVITE, with the media it gives.
    virtual void OnInviteAck(SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                             unsigned short controlPort) = 0;
    // The far end held (holding) or retrieved the call.
    virtual void OnHoldStateChange(bool holding, unsigned long mediaAddr, unsigned short mediaPort) = 0;
    // A digit of an INFO.
    virtual void OnInfo(char* digits, int duration) = 0;

    // The answers to the call's INVITE, as the agent sorts them. The media
    // arguments are the far end's RTP address and port and its RTCP address
    // and port (host order; 0 without SDP); cap is the received payload the
    // agent selected, or null.
    virtual void OnTrying() = 0;
    virtual void OnRinging() = 0;
    virtual void OnSessionProgress(SIPCap* cap, unsigned long address, unsigned short port,
                                   unsigned long controlAddress, unsigned short controlPort) = 0;
    virtual void OnInviteOk(SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                            unsigned short controlPort) = 0;
    // A 401 or 407 to the call's INVITE: true when the INVITE went out again
    // with credentials; false when the challenge is not answered (no
    // registration, an answer already given to a challenge that is not
    // stale, or no digest we speak), and the call is to be released. The
    // caller keeps response.
    virtual bool OnProxyAuthenticationRequired(SIPMessage* response, SIPResponseCode code) = 0;
    // Our Contact value in the answers and requests of the call's dialog:
    // "<sip:" our number (else the registration's user) "@" the agent's
    // sent-by and the transport ">".
    virtual SIPData ContactLine(SIPTransportType transport) const = 0;
    // The credentials line ("Proxy-Authorization: Digest ...\r\n" or
    // "Authorization: ...") for a request of method to uri, computed for
    // that request from the challenge the call answered last; empty when
    // it answered none.
    virtual SIPData CredentialsLine(const SIPData& method, const SIPData& uri) = 0;
    // A 401 or 407 to the call's BYE: true when the BYE went out again
    // with credentials for that challenge; false when it is not answered
    // (a second challenge that is not stale, no registration, no digest we
    // speak). The caller keeps response.
    virtual bool OnByeChallenge(SIPMessage* response, SIPResponseCode code) = 0;
    // The far end answered our re-INVITE 491 (it sent one of its own at
    // the same time): ours goes again later.
    virtual void OnReinviteGlare() = 0;
    // The NOTIFY of a pickup subscription names the dialog to pick up: the
    // call dials target, replacing that dialog (replaces: its Replaces
    // value, empty for none).
    virtual void DialPickedUp(const SIPData& target, const SIPData& replaces) = 0;
    // Our park REFER (park) or pickup SUBSCRIBE failed: refused, never
    // answered, or no NOTIFY ended it in time. The record hears the error
    // of its request.
    virtual void OnServiceFailed(bool park) = 0;
    // ---- A transfer the far end asks for with a REFER ----
    // The REFER held by the call's dialog was taken on: the agent answers
    // it 202, the call sends the NOTIFY 100 and starts the transfer on the
    // REFER's call.
    virtual void OnRefer() = 0;
    // One of the calls of a transfer asked for by a REFER: the REFER's
    // Request-URI user, its referrer and the Refer-To user.
    virtual void SetReferral(const SIPData& requestUser, const SIPData& referrerUser, const SIPData& referToUser) = 0;
    // The call made for a blind transfer: the number it is to reach
    // (called) for calling, its signalling peer the REFER's sender.
    virtual void TakeRefer(SIPMessage* refer, const SIPData& called, const SIPData& calling) = 0;
    // Raises an H.450 invoke towards the record as if the far end had sent
    // it; ownership of argument passes (it may be null).
    virtual void Invoke(int opcode, OSBuf* argument, int interpretation) = 0;
    // A new INVITE of the call's dialog, which the caller owns and sends;
    // null when none can be formed. address, when given, is the connection
    // address of its SDP.
    virtual SIPMessage* FormInvite(SIPData* address) = 0;
    // The first received payload that is also a local one, the local order
    // deciding; null when they share none.
    virtual SIPCap* MatchCapability() const = 0;
    // The far end's video line and its V.150.1 modem-relay lines (the
    // udpsprt line named media with the payloads of the RTP/AVP line of
    // that name) become the call's received video description and V.150.1
    // record; a body without them changes nothing.
    virtual void ProcessInRTPAVPVideo(SIPMsgBody* body) = 0;
    virtual void ProcessInUDPSPRT(SIPMsgBody* body, const char* media) = 0;

    // Fills list with the audio payloads (0, 8, 9, 18, in the order of the
    // "m=" line, with the first "a=ptime" or 20 ms) of body's RTP/AVP
    // description named media, and stores the payload type of its first
    // entry through firstPayloadType (kNoPayload when the list stays
    // empty). Without a body the far end is taken to offer A-law; a body
    // that offers nothing usable leaves the list empty, which the callers
    // refuse.
    static void SetTheCaps(OSIndirectList* list, int* firstPayloadType, SIPMsgBody* body, const char* media);
    static void FlushTheCaps(OSIndirectList* list);

    bool outgoing = false;
    bool referKept = false;  // made for a REFER of the far end
    uint32_t cseq = 0;       // of the last request the call formed
    SIPData callingNumber;
    // The park orbit of a park the far end's phone asked for.
    SIPData parkOrbit;
    SIPDialog* dialog = nullptr;
    H323Reason releaseReason{H323Reason::undefinedReason};
    OSIndirectList localCaps{1};  // of SIPCap: ours, in order of preference
    int localPayloadType = kNoPayload;
    OSIndirectList remoteCaps{1};  // of SIPCap: the far end's last audio line
    int remotePayloadType = kNoPayload;
    bool trunkSet = false;  // runs under the trunk registration trunkGuid
    unsigned char trunkGuid[16] = {};
    // An INVITE with our SDP offer has been formed: the ACK of its 2xx
    // carries no answer.
    bool offerSent = false;
    // A re-INVITE offering parkedMediaAddr follows the answer to the
    // current one.
    bool mediaWasLocal = false;
    SIPData parkedMediaAddr;
    // A REFER of ours is outstanding, towards the call's transfer partner.
    bool referPending = false;
    SIPCallServices* transferPartner = nullptr;
};
