#pragma once
// SIPProxyServer: the user agent of one call. A transaction user that gets
// every request and response of its call's dialog from its transactions,
// checks the requests (400 without usable request line, 416 for a URI of
// another scheme, 483 when Max-Forwards is 0, 420 for Proxy-Require) and
// dispatches them, answers them, and keeps the retransmitted 2xx and the
// ACK of the dialog. It also carries the requests the call forms itself:
// the stack injects each into a new server transaction of this agent, which
// ends that transaction and sends a copy in a client transaction of its own.
// An agent that was made for a request it refuses ends itself.
//
// Made by the stack (SIP::makeUserAgent) and owned by it: on proxyServers
// while live, then on the delete list. Owns its dialogs (in practice one;
// the first is the one every handler works on) and the copy of the initial
// request. Call-control thread.

#include "h323/H323Reason.h"
#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"
#include "sip/siptransaction/SIPUserAgent.h"

#include <atomic>
#include <cstdint>
#include <memory>

class SIPCallServices;
class SIPCap;
class SIPDialog;
class SIPMessage;
class SIPMsgHdr;
class SIPRegistration;
class SIPRemoteRegistration;
class SIPTransaction;
class SIPTransactionServices;

class SIPProxyServer : public SIPUserAgent {
public:
    SIPProxyServer(SIPTransactionServices* sip, SIPCallServices* call);
    ~SIPProxyServer() override;

    // Holds a copy of m (nothing for null).
    void SetPSInitialReqMsg(SIPMessage* m);
    SIPMessage* GetPSInitialReqMsg() const;

    // Dialog look-ups (SIPDialog::Matches*): the first matching dialog.
    SIPDialog* GetDialog(const SIPData& callId, const SIPData& tag1, const SIPData& tag2, bool* reversed) const;
    SIPDialog* GetDialog(const SIPData& callId, const SIPData& branch, const SIPData& tag) const;
    SIPDialog* GetDialog(const SIPData& callId, const SIPData& tag) const;
    SIPDialog* FirstDialog() const override;
    // Takes d over.
    void AddDialog(SIPDialog* d);
    // Deletes d (and its call); the agent ends when nothing is left.
    void DialogTerminated(SIPDialog* d);
    // Gives up the park or pickup that d carries (why: for the trace): its
    // call hears the failure, d ends, and the agent with it.
    void EndService(SIPDialog* d, const char* why);

    // SIPUserAgent
    bool HasDialog(const SIPData& callId, const SIPData& toTag, const SIPData& fromTag, bool reversed) override;
    bool HasDialogByBranch(const SIPData& callId, const SIPData& branch, const SIPData& tag) override;
    bool DialogTags(const SIPData& callId, const SIPData& fromTag, SIPData* toTag, SIPData* dialogFromTag) override;
    void AckRetransmitted2xx(SIPMessage* ok) override;
    SIPData SentBy() const override { return sentBy; }
    void EndDeadDialog() override;

    // SIPTransactionUser
    void TransactionTerminated(SIPTransaction* t) override;
    void ReceiveRequest(SIPMessage* m) override;
    // The answers to the agent's requests, sorted by class; owns m. A
    // response never acts while the agent is inside a server transaction of
    // its own.
    void ReceiveResponse(SIPMessage* m) override;
    void OnRespGESIP100LTSIP200(SIPMessage* m, SIPTransaction* st, SIPResponseCode code);
    // 200 and 202. A 2xx to our INVITE without an SDP answer that we can use
    // is acknowledged and the call ended with BYE (release reason 1003).
    void OnRespGESIP200LTSIP300(SIPMessage* m, SIPTransaction* st, SIPResponseCode code);
    // 300 to 606. A challenge the call does not answer releases it (1002).
    void OnRespGESIP300LTSIPNoCode(SIPMessage* m, SIPTransaction* st, SIPResponseCode code);
    // A trunk whose far end tells a service failure (a 503 with Q.850
    // cause 38) is switched off and its keep-alive tests it again after
    // two minutes.
    static constexpr uint32_t kTrunkRetestMs = 120000;
    // A transaction of this agent timed out or could not send, just before
    // it ends. With one open client transaction (but a BYE or CANCEL) the
    // call is given up with reason 1009: its INVITE is cancelled, or, when
    // a CANCEL is no use (the INVITE is not ringing: it had no provisional
    // answer, or has its final one), the unanswered call is released at
    // once. With two or more the call is released with 1011 and the agent
    // ends. An agent without dialog whose CANCEL failed ends the agent of
    // the cancelled INVITE.
    void ExceptionFromTransaction(SIPTransaction* t, ExceptionType type, int value) override;

    // The answer to the far end's REFER through the current server
    // transaction (none: nothing is sent); 202 keeps the dialog after the
    // far end's BYE until the transfer ends.
    void SendReferResponse(SIPResponseCode code, SIPMessage* refer);
    // A setting: REFERs only from the PBX (the subnet of one of the
    // stack's registrations); others are declined. Off unless set (the
    // phone application's -sipreferpbxonly); set before the stack runs.
    static std::atomic<bool> referOnlyFromPBX;

    // Answers request with 200 OK through the current server transaction;
    // the 2xx of an INVITE is kept by the dialog until its ACK. Takes
    // request.
    void Send200OK(SIPMessage* request);
    // Acknowledges a 2xx of our INVITE straight through the transport, with
    // an SDP answer for cap when given. The caller keeps response.
    void SendAck(SIPMessage* response, SIPCap* cap);
    // Ends d's call: a BYE in the dialog, the call released with reason,
    // the dialog ended.
    void EndCall(SIPDialog* d, H323Reason reason);
    // The CANCEL of d's INVITE: its Request-URI (a confirmed dialog's
    // remote target), branch, CSeq number and Route lines; null when d has
    // no INVITE or the text does not parse.
    SIPMessage* FormCancel(SIPDialog* d, SIPCallServices* call);

    // An INVITE: the call's own (it gives an outgoing dialog its identity
    // and goes out), a new call of the far end, or one in the dialog (a
    // retransmission or overlap digits, dropped; or a re-INVITE). A new
    // call is admitted from where its caller registered with our registrar
    // (from elsewhere: a digest challenge; a failed answer 403), or from
    // the module subnet or registrar of a trunk or phone registration of
    // ours; anyone else is answered 403. The caller's trunk must be below
    // its capacity (a caller without one: below kMaxIncomingCalls incoming
    // calls in all), a fax offer is answered 488 and an offer without audio
    // we speak 488 before the call control hears of the call. Owns m.
    void OnInviteMethod(std::unique_ptr<SIPMessage> m, const SIPData& contactUser, const SIPData& requestUser);
    static constexpr int kMaxIncomingCalls = 20;

    static void _TimerCallback(OSObj*, void*, unsigned long) {}
    void OnTimerC(SIPTransaction*) {}

    // What a Refer-To names: its URI, the URI's user, a method parameter
    // and an embedded Replaces (Call-ID and tags, unescaped).
    struct ReferTarget {
        SIPData uri, user, method;
        bool schemeAllowed = false;
        bool hasReplaces = false;
        SIPData callId, toTag, fromTag;
    };
    static constexpr int kMaxReferTo = 512;
    // False when the header holds no URI (or one over kMaxReferTo).
    static bool ParseReferTo(const SIPMsgHdr* header, ReferTarget* out);
    // The party a pickup NOTIFY's dialog-info names: target its number,
    // replaces the Replaces value of its dialog (empty when the target has
    // no host). False when the body names none, or a number or identity
    // that is not safe to dial or replace.
    static bool PickupTarget(SIPMessage* m, SIPData* target, SIPData* replaces);

    std::unique_ptr<SIPMessage> initialRequestCopy;
    OSIndirectList dialogs{1};  // of SIPDialog
    SIPData localAddrText;
    SIPData sentBy;
    uint16_t localPort;
    uint16_t destPort;

private:
    // Answers m with code (when the stack answers that code), deletes it and
    // ends the agent when the request was to make it.
    void Refuse(std::unique_ptr<SIPMessage> m, SIPResponseCode code);
    void EndIfUnused();
    void Forward(std::unique_ptr<SIPMessage> m);
    void OnAckMethod(std::unique_ptr<SIPMessage> m);
    // The call's own INVITE: it gives an outgoing dialog its identity, then
    // goes out in a client transaction.
    void OnLocalInvite(std::unique_ptr<SIPMessage> m);
    // A BYE of the far end: 200 OK and the call released.
    void OnByeMethod(std::unique_ptr<SIPMessage> m);
    // The far end's CANCEL: 200 (through its own transaction, else straight
    // to the transport), then, while our INVITE answer is not final, 487
    // to the INVITE and the call released with 1011. After our final
    // answer it changes nothing.
    void OnCancelMethod(std::unique_ptr<SIPMessage> m);
    // An INFO of the dialog: 200 OK, and the DTMF digit of an
    // "application/dtmf-relay" body (Signal=, Duration= in ms, 100 without)
    // to the call; a signal that is no DTMF digit is dropped.
    void OnInfoMethod(std::unique_ptr<SIPMessage> m);
    // 200 with Allow, Accept and Supported; 400 without branch, From tag,
    // Call-ID or CSeq number.
    void OnOptionsMethod(std::unique_ptr<SIPMessage> m);
    // An answer of code without body to request (not taken) from its dialog
    // lines, through t, or straight to the transport without one.
    void AnswerDirect(SIPResponseCode code, const SIPMessage* request, const SIPData& toTag, SIPTransaction* t);
    void CheckTrunk(SIPMessage* m, SIPCallServices* call);
    // Our Contact header for an answer to request: the call's, else the
    // agent's address without user.
    SIPMsgHdr* OwnContact(const SIPMessage* request) const;
    // Whether m's caller may call; false when m has been answered and
    // deleted (m is then null). g gets the trunk or phone registration the
    // call comes through (null for a caller of our registrar).
    bool AdmitCaller(std::unique_ptr<SIPMessage>& m, SIPRemoteRegistration** g);
    // A 407 whose nonce the registrar checks; m is deleted.
    void Challenge(std::unique_ptr<SIPMessage> m, SIPRegistration* r);
    void OnDialogInvite(std::unique_ptr<SIPMessage> m, SIPDialog* d, const SIPData& requestUser);
    void OnReinvite(std::unique_ptr<SIPMessage> m, SIPDialog* d);
    void NewIncomingCall(std::unique_ptr<SIPMessage> m, SIPRemoteRegistration* g, const SIPData& contactUser,
                         const SIPData& requestUser);
    // The far end's REFER: 481 outside a dialog of a call, 400 without a
    // Refer-To that parses. 603 when the setting limits REFER to the PBX
    // and another sent it, for a URI of another scheme, a method other
    // than INVITE or a user that is no number we dial; 491 while a
    // transfer runs in the dialog. A Replaces for a dialog of another
    // call of ours links the two calls (attended); else a new call is
    // offered to the call control (blind; refused: 603) and this call is
    // held. The dialog keeps the REFER while the transfer runs.
    void OnReferMethod(std::unique_ptr<SIPMessage> m);
    // The far end's NOTIFY: the progress of our park REFER (200; the dialog
    // ends with a terminated subscription), of our transfer (200; the
    // consultation call still being set up is cancelled), else 481.
    void OnNotifyMethod(std::unique_ptr<SIPMessage> m);
    SIPMessage* FormBye(SIPDialog* d, SIPCallServices* call);
    // The agent whose INVITE this agent's failed CANCEL was for is ended,
    // its call released with 1011.
    void EndCancelledAgent();
};
