#pragma once
// SIPDialog: one SIP dialog of a per-call user agent. It keeps what the agent
// needs to recognise the later messages of the call and to build its
// in-dialog requests and answers: the Call-ID and tags of the initial
// INVITE, that request itself, the CSeq texts, the remote target and route
// set, the SDP origin identity (the millisecond clock when the dialog was
// made; the version is one more at creation and the composer adds one before
// each SDP it writes), the signalling flags of the call, its call (the A
// end) and during a transfer a second call (the B end) and the far end's
// REFER being carried out.
//
// It runs two timers. A 2xx of an INVITE that waits for its ACK is sent
// again after 500 ms, the interval doubling up to 4 s; 32 s after it was
// first sent without ACK the dialog gives up: the call is ended with a BYE
// and release reason 1011 (undefined). A negotiated session interval counts
// down in 5 s steps and ends the call the same way when it runs out. A
// dialog of our own park REFER or pickup SUBSCRIBE that hears no NOTIFY
// ending it within kServiceLimitMs (counted again from each NOTIFY that
// keeps it) is given up: its agent ends the service as failed.
//
// Made and deleted by its user agent (a null agent: a dialog of the SDP
// composer's tests, which sends nothing); listed on cdialogs while it lives.
// Owns its initial request, stored 2xx, re-INVITE copy, REFER and A-end
// call. Call-control thread.

#include "kernel/OSLink.h"
#include "kernel/OSTrigger.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPSDPSession.h"
#include "sip/siptransaction/SIPCallServices.h"

#include <cstdint>
#include <memory>

class SIPDialog;
class SIPMessage;
class SIPProxyServer;

// A REFER of the far end held while the transfer it asks for runs.
class SIPInterimReqMsg {
public:
    explicit SIPInterimReqMsg(SIPDialog* d) : dialog(d) {}
    SIPInterimReqMsg(const SIPInterimReqMsg&) = delete;
    SIPInterimReqMsg& operator=(const SIPInterimReqMsg&) = delete;
    ~SIPInterimReqMsg();

    void SetAEnd(SIPCallServices* call) { aEnd = call; }

    std::unique_ptr<SIPMessage> request;
    SIPDialog* dialog;
    SIPData callId, toTag, fromTag;
    SIPData cseq, notifyCSeq;
    SIPData toURI, fromURI, contactURI;
    SIPData referToURI;
    SIPData fromUser, toUser, contactUser, requestUser, referToUser;
    // The A-end call belongs to another dialog (attended transfer).
    bool aEndNotOwned = false;
    // The call that carries out the transfer. A call made for the REFER
    // (referKept) is owned here, and only here: the destructor deletes it.
    SIPCallServices* aEnd = nullptr;
};

class SIPDialog : public OSListObj, public SIPSDPSession {
public:
    static constexpr uint32_t kRetransmitFirstMs = 500;
    static constexpr uint32_t kRetransmitMaxMs = 4000;
    static constexpr uint32_t kRetransmitGiveUpMs = 32000;
    static constexpr uint32_t kSessionStepMs = 5000;
    static constexpr int32_t kSessionStepSecs = 5;
    // As long as the implicit subscription of a park REFER lasts
    // (SIPNotifier::kReferLifetime).
    static constexpr uint32_t kServiceLimitMs = 60000;

    explicit SIPDialog(SIPProxyServer* ps = nullptr, const SIPData& callId = SIPData(),
                       const SIPData& toTag = SIPData(), const SIPData& fromTag = SIPData());
    SIPDialog(const SIPDialog&) = delete;
    SIPDialog& operator=(const SIPDialog&) = delete;
    ~SIPDialog() override;

    // Takes m over; the one held before is deleted.
    void SetDialogInitialReqMsg(SIPMessage* m);
    SIPMessage* GetDialogInitialReqMsg() const;
    // Takes the call over; the one held before is deleted.
    void SetAEnd(SIPCallServices* call) { aEnd.reset(call); }
    // Lets go of the call without deleting it.
    SIPCallServices* ReleaseAEnd() { return aEnd.release(); }
    void SetBEnd(SIPCallServices* call) { bEnd = call; }

    // Look-ups of the routing. Forward: tag1 is the dialog's To tag ("*"
    // stands for any, two empty tags match) and tag2 its From tag;
    // reversed: the other way round. Empty call identities never match.
    bool MatchesTags(const SIPData& id, const SIPData& tag1, const SIPData& tag2, bool* reversed) const;
    // The initial request's top Via carried branch and tag is one of the
    // dialog's tags.
    bool MatchesBranch(const SIPData& id, const SIPData& branch, const SIPData& tag) const;
    bool MatchesTag(const SIPData& id, const SIPData& tag) const;

    // SIPSDPSession: the SDP identity of the dialog and its A-end call.
    const SIPData& SDPSessionId() const override { return sdpSessionId; }
    SIPData& SDPSessionVersion() override { return sdpVersion; }
    const SIPCallMedia* SDPMedia() const override { return aEnd.get(); }

    // Takes over the 2xx of an INVITE that waits for its ACK (replacing one
    // held before) and starts sending it again.
    void Store2xx(SIPMessage* ok);
    // The ACK came: the stored 2xx goes and is sent no more.
    void Acknowledged();
    // Drops the stored 2xx without an ACK.
    void StopRetransmission();
    bool Retransmitting() const { return stored2xx != nullptr; }
    // Starts the countdown of sessionSecs (nothing while it is -1).
    void StartSessionTimer();
    void StopSessionTimer();
    // A park or pickup dialog: (re)starts the time its NOTIFY may take.
    void StartServiceLimit();
    bool IsService() const { return parkReferSent || pickupSubscribeSent; }

    static void _TimerCallback(OSObj* self, void*, unsigned long);
    static void _ExTimerCallback(OSObj* self, void*, unsigned long);
    static void _ServiceTimerCallback(OSObj* self, void*, unsigned long);

    std::unique_ptr<SIPMessage> initialRequest;
    SIPData created;
    SIPProxyServer* proxyServer;
    SIPData callId;
    SIPData toTag;
    SIPData fromTag;
    SIPData initialCSeq;
    SIPData remoteCSeq;
    SIPData fromURI;
    SIPData toURI;
    SIPData remoteTarget;
    SIPData sdpSessionId;
    SIPData sdpVersion;
    SIPData remoteMediaAddress;
    SIPData localMediaAddress;
    OSIndirectList routeSet{1};  // of SIPMsgHdr
    SIPData remoteUser;
    SIPData localUser;
    bool finalResponse = false;
    bool responseReceived = false;
    uint32_t retransmitInterval = kRetransmitFirstMs;
    uint32_t retransmitElapsed = 0;  // since the stored 2xx was first sent
    OSTimerTrigger retransmitTimer{0, 1};
    std::unique_ptr<SIPMessage> stored2xx;
    std::unique_ptr<SIPMessage> reinviteCopy;
    std::unique_ptr<SIPInterimReqMsg> interimRequest;
    bool acked = false;
    bool byeed = false;
    bool byeack = false;
    bool overlapCancel = false;
    bool disconnecting = false;
    // The call was released between our 2xx and its ACK: the ACK is
    // followed by BYE.
    bool byeOnAck = false;
    // The call was released before any answer to our INVITE: the CANCEL
    // goes out with the first provisional answer.
    bool cancelOnProvisional = false;
    // The record released the call before our INVITE had its final answer
    // (not a CANCEL for more digits): a 2xx that still comes is ended.
    bool releasedUnanswered = false;
    bool holding = false;
    bool terminated = false;
    bool parkReferSent = false;
    bool pickupSubscribeSent = false;
    // The call a pickup dialog dials for once the NOTIFY names the dialog
    // to pick up; not owned (the call's deletion clears it).
    SIPCallServices* pickupCall = nullptr;
    // The call a park dialog parks, told when the park fails; not owned
    // (the call's deletion clears it).
    SIPCallServices* parkCall = nullptr;
    OSTimerTrigger serviceTimer{0, 1};
    int32_t sessionSecs = -1;
    SIPData refresher;
    OSTimerTrigger sessionTimer{0, 1};
    std::unique_ptr<SIPCallServices> aEnd;
    SIPCallServices* bEnd = nullptr;

    static OSIndirectList& cdialogs();
    static uint32_t createddialogs;
    static uint32_t destroyeddialogs;

private:
    void Retransmit();
    void SessionStep();
    // Ends the call: a BYE and release reason 1011. May delete the dialog.
    void EndCall(const char* why);
};
