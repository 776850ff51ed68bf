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
#include "kernel/OSTrigger.h"
#include "h323/MSA.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPDigest.h"
#include "sip/sipdata/SIPV150Cap.h"
#include "sip/sipdata/SIPVideoCap.h"
#include "sip/siptransaction/SIPCallServices.h"

#include <cstdint>
#include <memory>
#include <string>

class APDU;
class CpRequestArg;
class CTIdentifyRes;
class DivertingLegInformation2Arg;
class MWIActivateArg;
class MWIDeactivateArg;
class PickrequArg;
class H450Service;
class MSCaps;
class SService;
class MSCapsGroup;
class SIP;
class SIPCap;
class SIPDialog;
class SIPMessageTemplate;
class SIPMsgBody;
class SIPRemoteRegistration;
struct SIPRegisteredParty;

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

    // ---- Outgoing call set-up ----
    // Where the call's requests go: the registrar of the call's
    // registration, else remote. Always true.
    bool StartSession(SockAddr remote) override;
    // Starts the outgoing call: the registration and the offer, the user
    // agent and dialog, and the INVITE, which goes out at once (trunk,
    // registrar party, plain address) or waits as the dialog's initial
    // request while the number is dialled (phone registration, no number).
    void Setup(const wchar_t* callingName, const char* callingNumber, int presentation, const wchar_t* calledName,
               const char* calledNumber, MSCaps* offer, const wchar_t* remoteExt) override;
    SIPMessage* FormInvite(SIPData* address) override;
    // Further digits of the called number: the INVITE under way is
    // cancelled and one with the longer number goes out.
    void Signal(const char* digits, int duration) override;
    // Ends the call as its dialog stands: CANCEL for our INVITE without
    // final answer, the mapped error response for an incoming one, BYE for
    // a confirmed dialog.
    void Disconnect(H323Reason reason) override;
    // The error response an unanswered incoming call is refused with, by
    // Q.850 cause.
    static SIPResponseCode MapCauseToResponse(int cause);
    // A BYE or CANCEL of the dialog, injected into the call's user agent.
    void SendRequest(SIPMethod method);
    // The CANCEL of our unanswered INVITE: at once after a provisional
    // answer, else with the first one; with no INVITE out, the call ends
    // here without a word to the record.
    void CancelInvite();
    // A response without body to the dialog's incoming INVITE.
    void SendResponse(SIPResponseCode code);

    // ---- A call of the far end ----
    void TakeInvite(SIPMessage* invite, SIPRemoteRegistration* g, const SIPData& requestUser) override;
    // The set-up to the record, with the far end's media, or with stand-in
    // media (A-law and µ-law at our address, port 5556) without an offer.
    void OnInvite(SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                  unsigned short controlPort) override;
    // Nothing to send in SIP.
    void SetupAck() override;
    void Proceeding(MSCaps* answer, int location, int description) override;
    // 180 Ringing, with our SDP once the record has given its media.
    void Alerting(MSCaps* answer, int location, int description) override;
    // Progress of the call control on an unanswered incoming call: 183
    // Session Progress with our SDP for its media, else 180 Ringing; at
    // most once (nothing once the media started). On a call a REFER of the
    // far end made or named it asks for the transfer identification
    // instead.
    void Progress(int location, int description, H323Reason cause, MSCaps* answer, char* display) override;
    // The 200 OK with the SDP answer (without answer: an A-law offer, which
    // the ACK answers).
    void Connect(const wchar_t* name, MSCaps* answer, const wchar_t* alias) override;
    // The 200 OK to the far end's INVITE with our SDP for msa; the dialog
    // keeps it until the ACK.
    void Send200OK(MSA* msa);

    // ---- Answers and events from the user agent ----
    void OnTrying() override;
    void OnRinging() override;
    void OnSessionProgress(SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                           unsigned short controlPort) override;
    void OnInviteOk(SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                    unsigned short controlPort) override;
    // The ACK of the 2xx to an incoming INVITE.
    void OnInviteAck(SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                     unsigned short controlPort) override;
    bool OnProxyAuthenticationRequired(SIPMessage* response, SIPResponseCode code) override;
    // The far end ended the call (or it ends for it): the record hears a
    // release with reason.
    void OnBye(H323Reason reason) override;
    // A digit of an INFO.
    void OnInfo(char* digits, int duration) override;
    // The far end held (holding) or retrieved the call.
    void OnHoldStateChange(bool holding, unsigned long mediaAddr, unsigned short mediaPort) override;
    void Invoke(int opcode, OSBuf* argument, int interpretation) override;
    // Our Contact in the answers: our number, else the registration's user.
    SIPData ContactLine(SIPTransportType transport) const override;
    SIPData CredentialsLine(const SIPData& method, const SIPData& uri) override;
    bool OnByeChallenge(SIPMessage* response, SIPResponseCode code) override;
    // A redirection or refusal the agent leaves to the call: a new INVITE.
    void OnMoved(SIPMessage* response, SIPResponseCode code);

    SIPCap* MatchCapability() const override;
    // Group one of the capability exchange: the received audio payloads,
    // then A-law and µ-law when missing, with the packet time of the
    // selected received payload (30 without one).
    void AddAudioExchangeCaps(MSCaps* caps, const SIPCap* selected) const;
    // The audio capabilities of every received payload (all: an INVITE's
    // offer) or of the selected one only, into group.
    void AddRemoteAudioCaps(MSCaps* caps, MSCapsGroup* group, const SIPCap* selected, bool all) const;
    // What the far end's media came with: its INVITE, a 183 or a 2xx to ours.
    enum MediaHandler { InviteMedia, ProgressMedia, AnswerMedia };
    // The far end's media as the call control takes it with the set-up or
    // with a 183 or 2xx to our INVITE. The audio group holds the received
    // payloads (all for an INVITE, else the selected one), each first as a
    // multiple-payload capability with the V.150.1 v150fw payload when the
    // far end offers modem relay; its two addresses carry the selected
    // payload and the far end's RTCP address (media port + 1). The far
    // end's RTP address is the reverse one of an INVITE (forward channel 1,
    // reverse 65535) and the forward one of an answer (both channel 1); the
    // other is 0.0.0.0:0. A modem-relay group follows when the far end gave
    // a v150mr payload (channel 2, session 3, towards its udpsprt port);
    // without modem relay, a video group when it sent a video line (not
    // with a 183).
    std::unique_ptr<MSCaps> BuildMediaCaps(MediaHandler handler, const SIPCap* selected) const;
    // The capability set of the emulated H.245 exchange, without addresses:
    // the audio group, the video group when the far end sent a video line,
    // and with modem relay its modem-relay group, its v150fw group and,
    // for a 2xx (answer), its telephone-event group.
    std::unique_ptr<MSCaps> BuildExchangeCaps(const SIPCap* selected, bool answer) const;

    // ---- The emulated far end of H.245 (SIPCallEmulation.cpp)
    // The record's capability set rebuilds the offer list (null: a pause).
    void SetCaps(MSCaps* caps) override;
    // The far end's master/slave decision (terminal type 50 and a random
    // number); before the dialog is confirmed it waits for it.
    void SendMSD(unsigned terminalType, unsigned number) override;
    // The record's acknowledgement: the channels may start, with the
    // emulated incoming channel towards the far end's RTCP address unless
    // our media is known and no new capabilities were reported.
    void SendMSDAck(unsigned decision) override;
    // The record's sending channel, acknowledged with the far end's media.
    void OpenLogicalChannel(MSA* msa) override;
    // The record's receive address: it answers an unanswered INVITE, takes
    // the media after the far end's retrieve, or goes out in a re-INVITE.
    void OpenLogicalChannelAck(MSA* msa) override;
    void OpenLogicalChannelReject(MSA* msa, int cause) override;
    void CloseLogicalChannel(MSA* msa) override;

    // ---- Hold and retrieve (SIPCallHold.cpp)
    // A re-INVITE whose offer has the connection address 0.0.0.0 and
    // sendonly (inactive while the far end holds us); its 200 OK reports
    // CLC and PAUSEDONE. While the far end runs a transfer on the dialog,
    // nothing is sent and both are reported at once.
    void Pause(bool closeChannels) override;
    // The end of a pause: caps rebuild the offer list and the emulated far
    // end starts a master/slave determination; its acknowledgement opens
    // the emulated channel, whose acknowledgement by the record sends the
    // re-INVITE with the new media.
    void Resume(MSCaps* caps) override;
    // The H.450.4 remote hold: the same re-INVITE, the media address kept
    // for Retrieve; its 200 OK reports REMHOLDDONE.
    void Hold();
    // The re-INVITE with the kept media address, after a new master/slave
    // determination towards the record; its 200 OK reports REMRETRIEVEDONE.
    void Retrieve();
    // Sends a re-INVITE of the dialog (origin: the SDP origin address, null
    // for the media address), or queues it while one of ours is
    // outstanding: it is formed and sent when that one is answered. False
    // when none could be formed.
    bool SendReinvite(const SIPData* origin);
    // The far end answered our re-INVITE 491: it goes again after a random
    // delay, 2.1 to 4 s when the call is ours, else up to 2 s.
    void OnReinviteGlare() override;
    // Our re-INVITE had its final answer: a queued one goes now.
    void ReinviteDone();
    static constexpr uint32_t kGlareOwnerMinMs = 2100;
    static constexpr uint32_t kGlareOwnerMaxMs = 4000;
    static constexpr uint32_t kGlareOtherMaxMs = 2000;

    // ---- Transfer, park and pickup (SIPCallTransfer.cpp)
    // The transfer REFER: on the dialog of the call named (the record's
    // consultation call), else of the last other call of the stack, its
    // Refer-To the party of this call (with Replaces once this call's
    // dialog is confirmed); both calls become each other's partners with a
    // REFER pending. Without another call nothing is sent.
    void Refer(SIPCall* named);
    // The transfer REFER of this call's dialog for the party of transferred;
    // null when it does not form.
    SIPMessage* FormRefer(SIPCall* transferred);
    // The park REFER to "sip:park@" the registrar (else the call's PBX)
    // with ";orbit=" the position (unsigned: none is 4294967295), its
    // Refer-To replacing this call's dialog; it runs in a user agent and
    // dialog of its own, which the PBX's NOTIFYs end.
    void Park(CpRequestArg& arg);
    SIPMessage* FormParkRefer(int orbit);
    // The dialog SUBSCRIBE (Expires 0) to the party to pick up, or to the
    // park service with ";orbit=" for a parked call; its NOTIFY has the
    // call dial the party's dialog with Replaces.
    void Pickup(PickrequArg& arg);
    SIPMessage* FormSubscribe(PickrequArg& arg);
    void DialPickedUp(const SIPData& target, const SIPData& replacesText) override;
    // The park or pickup failed: the record hears the error (undefined) of
    // its cpRequest or pickrequ; a park is no longer pending.
    void OnServiceFailed(bool park) override;
    // The record's cpRequest and pickrequ invokes under way (-1: none).
    int parkInvokeId = -1;
    int pickupInvokeId = -1;
    // The live call whose call identity text is identity, or null.
    SIPCall* CallOfIdentity(const SIPData& identity) const;

    // ---- A transfer the far end asks for (SIPCallReferral.cpp)
    void SetReferral(const SIPData& requestUser, const SIPData& referrer, const SIPData& referTo) override;
    void TakeRefer(SIPMessage* refer, const SIPData& called, const SIPData& calling) override;
    // 202 and the NOTIFY 100; the REFER's call asks its record for the
    // transfer identification (a named call at once, a call made for the
    // REFER once it is set up and alerts).
    void OnRefer() override;
    // The refer NOTIFY of the dialog's REFER with the status line of code
    // (1xx: the subscription stays active, else it ends). A 486 after the
    // far end's BYE ends the call and the dialog.
    void SendNotify(SIPResponseCode code);
    // The record's answer to callTransferInitiate on the transferring call:
    // the NOTIFY 200 (else 486), then the transfer dissolved; a far end
    // that has sent BYE meanwhile ends the call.
    void EndTransfer(SIPResponseCode code);
    // A call made for the REFER is deleted (the one releasing: once its
    // record has let go), a named one let go of; the dialog's REFER is
    // deleted.
    void DissolveTransfer(SIPCall* releasing = nullptr);
    // The record identified the REFER's call: the transferring call raises
    // callTransferInitiate with that identity towards its record.
    void OnSS_CallTransferIdentifyRes(CTIdentifyRes& res);
    // The park that the far end's park REFER raised, to the notifier.
    void OnSS_CpRequestDone(bool parked);

    // ---- Message waiting (SIPCallMessageWaiting.cpp)
    // The record's activation and deactivation into the mwi fields.
    void OnSS_MWIActivate(MWIActivateArg& arg);
    void OnSS_MWIDeactivate(MWIDeactivateArg& arg);
    // The set-up of a call that carries a message-waiting indication: an
    // unsolicited message-summary NOTIFY to the phone ("Messages-Waiting:
    // yes" with "Voice-Message: N/0", or "no"), sent by the stack's
    // notifier. Its ports come from registration (a party of our
    // registrar), else from phoneRegistration, else 5060. caps is not used.
    void SendUnsolicitedNotify(const wchar_t* callingName, const char* callingNumber, const wchar_t* calledName,
                               const char* calledNumber, MSCaps* caps, const wchar_t* extension,
                               SIPRemoteRegistration* phoneRegistration, const SIPRegisteredParty* registration);

    // ---- H.450 from the record (SIPCallServices.cpp)
    // The record's supplementary services, which the call plays the far
    // end of: remote hold and retrieve, transfer identification; results
    // and errors of the invokes the call raised are matched by invoke
    // identifier, an unknown one rejected. Frees service.
    void SendService(H450Service& service, bool queue) override;
    // An invoke whose argument is missing or does not decode is rejected
    // (mistypedArgument), never carried out with defaults.
    bool OnInvoke(APDU* apdu);
    bool RejectInvoke(APDU* apdu);
    // The diversion the record tells of: its reason (0 without one) and
    // text, the original called number (dialled digits, or an E.164
    // number, "+" before an international one) and name, which the
    // set-up's Diversion header carries.
    void OnSS_DivertingLegInformation2(DivertingLegInformation2Arg& arg);
    bool OnReturnResult(APDU* apdu);
    bool OnReturnError(APDU* apdu);
    SService* FindService(int invokeId);

    // ---- video (SIPCallVideo.cpp)
    // The body's RTP/AVP video line becomes the received video description
    // (its H.264, H.261 and H.263 payloads with their fmtp parameters);
    // without one nothing changes.
    void ProcessInRTPAVPVideo(SIPMsgBody* body) override;
    // The video capabilities of group become the sent video description on
    // port, replacing the previous one.
    void GenerateOutRTPAVPVideo(const MSCapsGroup* group, unsigned short port);
    // One H.245 video capability for each payload of desc, into group.
    void AddVideoCaps(MSCaps* caps, MSCapsGroup* group, const SIPVideoDesc* desc) const;

    // ---- V.150.1 modem relay (SIPCallModemRelay.cpp)
    // The modem-relay payloads of the body's RTP/AVP line named media and
    // of its udpsprt line of that name become the received V.150.1 record;
    // an offer without a v150fw payload, an udpsprt line or a v150mr
    // payload on it leaves the call without a new one.
    void ProcessInUDPSPRT(SIPMsgBody* body, const char* media) override;
    // The call control's V.150.1 capabilities (the v150fw sub-capability of
    // the audio group's multiple-payload capability, the modem-relay data
    // capability of the data group) fill the sent record for the udpsprt
    // port; without either nothing changes.
    void GenerateOutUDPSPRT(const MSCapsGroup* audioGroup, const MSCapsGroup* dataGroup, unsigned short port);
    // A new sent record of one of the two fixed profiles: an udpsprt media
    // line of its own, or a capability declaration on the audio line.
    void GenerateOutUDPSPRT(bool asCapability);
    // The modem-relay data capability of the received record (its
    // V150MoIPCapability PER-encoded); null without a record, without a
    // v150mr payload, or when its values cannot be encoded.
    MSCap* ModemRelayCap() const;
    // The local audio list from the audio capabilities of group, in order.
    void SetLocalCaps(const MSCapsGroup* group);

    SIP* sip = nullptr;
    bool mediaStarted = false;
    bool referred = false;
    bool privacy = false;
    bool msdDone = false;
    bool identifyInvoked = false;
    bool intercom = false;
    // One of the calls of a transfer a REFER asks for, with its texts.
    bool referTarget = false;
    SIPData referRequestUser;
    SIPData referrerUser;
    SIPData referToUser;
    SIPData remoteHost;  // where the call's requests go
    SIPData remotePort;
    SIPData holdAddr;
    SIPData calledName;
    SIPData destUser;  // the user part of the destination: the number dialled
    SIPData callingName;
    SIPData fromDisplay;
    SIPData fromUri;  // user "@" host, without scheme
    SIPData assertedUri;
    SIPData assertedDisplay;
    SIPData natPort;
    SIPData remoteExt;
    SIPData replaces;
    SIPData requestUri;
    UString mwiUser;  // not empty: the set-up sends the message-waiting NOTIFY
    UString mwiUserName;
    uint32_t mwiBasicService = 0;
    UString mwiCentreName;
    UString mwiCentre;
    uint32_t mwiCount = 0;
    bool mwiActive = false;
    UString answerDisplay;
    // A call-independent pickup request of the far end (an INVITE with
    // Replaces): the picking-up party and the park extension to retrieve
    // from, with its identity text.
    UString pickupNumber;
    UString pickupName;
    UString parkExtension;
    UString parkExtensionId;
    int32_t diversionReason = -1;  // -1: no Diversion header
    UString divertingNumber;
    UString divertingName;
    UString diversionReasonText;
    bool pausePending = false;
    bool capsReported = false;
    bool holdPending = false;
    bool retrievePending = false;
    bool mediaKnown = false;  // the call knows its own media address
    bool clcPending = false;
    bool remoteHeld = false;
    uint32_t msdState = 0;
    uint32_t dummyMediaState = 0;
    uint32_t remoteMsdTerminalType = 0;
    uint32_t remoteMsdNumber = 0;
    MSA inChannelMsa;
    MSA outChannelMsa;
    MSA forwardMsa;
    MSA reverseMsa;
    wchar_t connectDisplay[40] = {};
    char calledNumberA[128] = {};
    // The far end's number and name, of an incoming call.
    char callingNumberA[64] = {};
    UString callingNameW;
    // Contexts of the invokes raised towards the record that await its
    // answer (SService, owned).
    OSIndirectList services{1};
    // The digest state of the call's own requests: the challenge last
    // answered, its nonce count and client nonces. A call never answers
    // with the registration's stored credentials.
    SIPDigest digest;
    // Credentials answered for the current challenge: a further challenge
    // is answered only when it says the nonce went stale.
    bool challengeAnswered = false;
    // The same for the challenges of the call's BYE.
    bool byeChallengeAnswered = false;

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
    bool phoneSet = false;  // runs under the phone registration phoneName
    UString phoneName;
    std::unique_ptr<SIPVideoDesc> remoteVideoDesc;  // the far end's last video line
    std::unique_ptr<SIPV150Cap> remoteV150Cap;  // the far end's modem-relay parameters
    unsigned long remoteMediaAddr = 0;  // of the far end's last SDP (host order)
    unsigned short remoteMediaPort = 0;

private:
    // The registration the call runs under: its trunk, else its phone
    // registration, else none.
    SIPRemoteRegistration* Registration() const;
    // The display name of our transfer, park and pickup requests: the
    // registration's digest user, else our calling name.
    SIPData ReferDisplay() const;
    // Where the park service lives: the registration's registrar, else
    // where the call's requests go.
    SIPData ParkServiceHost() const;
    // Park and pickup run under the stack's first registration unless the
    // call has one; false when the stack has none.
    bool TakeFirstRegistration();
    SIPCall* TransferTarget(SIPCall* named) const;
    // A user agent of its own for a park REFER or pickup SUBSCRIBE, with a
    // dialog made from request (a copy is its initial request).
    SIPDialog* OwnServiceDialog(SIPMessage* request);
    // The common media step of the answers: the selected payload and the
    // far end's addresses into outChannelMsa.
    void TakeMedia(const SIPCap* cap, unsigned long address, unsigned short port, unsigned long controlAddress,
                   unsigned short controlPort);
    // The capability exchange (CAPS) and the master/slave emulation after
    // it; answer: after a 2xx to our INVITE.
    void ExchangeCaps(const SIPCap* selected, bool answer);
    void StartMasterSlave();
    // The lines of an INVITE after its request line, as Setup and
    // FormInvite share them.
    void AddIdentityLines(SIPMessageTemplate& t) const;
    void AddTrailingInviteLines(SIPMessageTemplate& t, const SIPData& contactHost) const;

    // The local audio list and payload type from the record's answer.
    void TakeAnswerCaps(MSCaps* caps);
    // An INVITE with Replaces asks for a parked or ringing call: the park
    // orbit or extension of its Request-URI and the picking-up party.
    void TakePickupRequest(SIPMessage* invite);
    // The pickup request goes to the record instead of a set-up; the
    // record is told the call is gone, and an INVITE nobody took over is
    // refused.
    void RaisePickupRequest();
    // The number the far end called: P-Called-Party-ID unless the trunk
    // ignores it, else the Request-URI's, without escapes.
    std::string CalledNumber() const;
    // The far end's first Diversion header as the second diverting-leg
    // information of H.450.3.
    void RaiseDiversion();
    // The record's video and V.150.1 groups of its answer (groups 1 and 2)
    // into the sent video description and V.150.1 record.
    void TakeAnswerMedia(MSCaps* caps, bool withVideo);
    // The ports and NAT address of the call's registration into its agent.
    void TakeRegistration(const char* who);
    // The Via, Record-Route, From, Call-ID, CSeq and To lines of the far
    // end's INVITE, the To with our tag.
    void CopyInviteHeaders(OSIndirectList* headers) const;
    std::unique_ptr<SIPMessage> FormInviteResponse(SIPResponseCode code, OSIndirectList* headers,
                                                   const SIPData& sdp);
    // A provisional answer to the far end's INVITE: withSdp carrying our
    // SDP once our media are known (and sdpAllowed), else 180 Ringing.
    void SendProvisional(SIPResponseCode withSdp, int ptime, bool sdpAllowed);
    // To the agent's current server transaction; without one it is dropped.
    void HandToAgent(std::unique_ptr<SIPMessage> response);

    // FormInvite answers the digest challenge taken last.
    bool answerChallenge_ = false;
    // A re-INVITE of ours awaits its final answer; another waits behind it
    // (with the origin address it is to carry, when it has one).
    bool reinviteOutstanding_ = false;
    bool reinviteQueued_ = false;
    bool queuedHasOrigin_ = false;
    SIPData queuedOrigin_;
    bool glareHasOrigin_ = false;
    SIPData glareOrigin_;
    bool lastHasOrigin_ = false;
    SIPData lastOrigin_;
    OSTimerTrigger glareTimer_{0, 1};
    static void _GlareCallback(OSObj* self, void*, unsigned long);
    // Forms and sends one re-INVITE now.
    bool SendReinviteNow(const SIPData* origin);
};
