#pragma once
// SIPTransaction: one SIP request with its responses, run by a state machine
// with retransmission and time-out timers: the common base of the client
// transactions (requests this station sends) and the server transactions
// (requests it receives). It keeps the keys taken from its first message,
// the last request and response from either side, the eleven timers, and
// hands messages to its transaction user. Made by Alloc; listed on the
// stack's transactions until it ends (Free), then on its freed list until
// the stack deletes it 40 s later, so that late timers and retransmissions
// still find a valid object, which ignores them.
//
// Owns its four stored messages; a stored message waiting in the transport's
// send queue is referenced there by an entry that does not delete it.
// Everything runs on the call-control thread (the timers are armed there).

#include "kernel/OSLink.h"
#include "kernel/OSQueue.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"
#include "sip/siptransport/SIPTransportReceiver.h"

#include <cstdint>

class OSObj;
class OSQTrigger;
class OSTimerTrigger;
class SIPMessage;
class SIPTransactionServices;
class SIPTransactionUser;

class SIPTransaction : public OSListObj, public SIPTransportReceiver {
public:
    enum SIPTransType { Client = 0, Server = 1 };
    enum SIPTransState { Initial = 0, Calling, Proceeding, Completed, Terminated, Trying, Confirmed };
    enum SIPTransEvent {
        TimerAFires = 0, TimerBFires, TimerCFires, TimerDFires, TimerEFires, TimerFFires,
        TimerGFires, TimerHFires, TimerIFires, TimerJFires, TimerKFires,
        Recvd1xx, Recvd2xx, Recvd300To699, Recvd200To699, Recvd101To199FromTU,
        Recvd300To699FromTU, Recvd2xxFromTU, Recvd200To699FromTU, Recvd1xxFromTU,
        InviteReceived, RequestReceived, ACKReceived, TransportError,
    };
    enum Timer { A = 0, B, C, D, E, F, G, H, I, J, K, kTimers };

    // Timer values in ms.
    static constexpr uint32_t kT1 = 500;
    static constexpr uint32_t kT2 = 4000;
    static constexpr uint32_t kTimerB = 5000;
    static constexpr uint32_t kTimerC = 240000;
    static constexpr uint32_t kLong = 32000;  // D and J on UDP, F, H
    static constexpr uint32_t kShort = 5000;  // D and J reliable, I, K

    // A client transaction for type Client, a server transaction otherwise.
    // The first message (may be null) gives the keys; the caller hands it in.
    static SIPTransaction* Alloc(SIPTransType type, SIPTransactionServices* sip, SIPTransportType transport,
                                 SIPTransactionUser* tu, SIPMessage* first);
    SIPTransaction(const SIPTransaction&) = delete;
    SIPTransaction& operator=(const SIPTransaction&) = delete;
    ~SIPTransaction() override;

    // SIPTransportReceiver: a received message of this transaction, and a
    // message of it the transport could not send.
    void ReceiveFromTransport(SIPMessage* message) override;
    void ErrorFromTransport(int result) override;
    // A message the stack hands in (routed request, stray response, a
    // request the station injects).
    void ReceiveFromSIP(SIPMessage* message);
    // A message from the transaction user (its answer, or its request).
    void ReceiveFromTU(SIPMessage* message);
    void ActionMessage(SIPMessage* message);

    // Runs the handler of the current state; Timer C and every event of a
    // freed transaction are ignored.
    virtual void Event(SIPTransEvent event);
    // Tells the stack when a client transaction leaves waiting for its
    // final answer.
    void NewState(SIPTransState next);

    // Moves t from the stack's transactions to its freed list, once.
    static void Free(SIPTransaction* t);
    void RemoveQdMsg(SIPMessage* m);
    void RemoveQdTrans(SIPTransaction* t);

    // Arms a timer for ms (0 disarms); whether it is armed, and when it
    // expires (clock value), for the stack's statistics and for tests.
    void SetTimer(Timer timer, uint32_t ms);
    bool TimerArmed(Timer timer) const;
    uint32_t TimerExpiry(Timer timer) const;
    uint32_t TimerPeriod(Timer timer) const;
    // Changes the branch the stack finds this transaction by.
    void SetBranch(const SIPData& newBranch);

    static const char* TypeName(SIPTransType type);
    static const char* StateName(SIPTransState state);
    static const char* EventName(SIPTransEvent event);

    SIPData created;
    bool freed = false;
    uint32_t freedAt = 0;
    OSQueue msgQ{1};
    OSQTrigger* msgQTrigger = nullptr;
    SIPData sentBy;
    SIPData branch;
    SIPData methodText;
    SIPData requestLine;
    SIPData toTag;
    SIPData fromTag;
    SIPData callId;
    SIPData cseqText;
    SIPData viaText;
    SIPData tuToTag;
    uint32_t cseq = 0;
    SIPData ackTarget;
    int32_t intervalA = 0;
    int32_t intervalE = 0;
    int32_t intervalG = 0;
    SIPTransType type;
    SIPTransState state = Initial;
    SIPTransportType transport;
    SIPMethod method = SIP_NOMETHOD;
    SIPTransactionUser* tu;
    SIPTransactionServices* sip;
    SIPMessage* tuResponse = nullptr;
    SIPResponseCode tuResponseCode = RC_NoCode;
    SIPMessage* peerResponse = nullptr;
    SIPResponseCode peerResponseCode = RC_NoCode;
    SIPMessage* tuRequest = nullptr;
    SIPMessage* peerRequest = nullptr;
    // The order of allocation, which the stack's branch index keeps.
    uint64_t sequence = 0;

protected:
    SIPTransaction(SIPTransactionServices* sip, SIPTransType type, SIPTransportType transport, SIPTransactionUser* tu,
                   SIPMessage* first);

    virtual void ProcessInitialStateEvent(SIPTransEvent) {}
    virtual void ProcessCallingStateEvent(SIPTransEvent) {}
    virtual void ProcessProceedingStateEvent(SIPTransEvent) {}
    virtual void ProcessCompletedStateEvent(SIPTransEvent) {}
    virtual void ProcessTerminatedStateEvent(SIPTransEvent) {}
    virtual void ProcessTryingStateEvent(SIPTransEvent) {}
    virtual void ProcessConfirmedStateEvent(SIPTransEvent) {}

    // Shared steps of the state machines.
    bool Reliable() const { return transport != SIP_UDP; }
    // Queues a stored message to the transport; the transaction keeps it.
    void Queue(SIPMessage* message, const char* where);
    // Ends: Terminated, then the same event again for the Terminated handler.
    void End(SIPTransEvent event);
    // Tells the user of a time-out, or of a send that failed (TransportError).
    void Report(SIPTransEvent cause);
    // The Terminated handler of both kinds.
    void Terminate();

private:
    void ReceiveRequest(SIPMessage* message, bool fromTU);
    void ReceiveResponse(SIPMessage* message, bool fromTU);
    // Takes a stored message out of the transport's queue and the user's
    // queue and deletes it.
    void DropStored(SIPMessage*& stored);
    static void MessageQCallback(OSObj* self, void*, unsigned long);
    static void OnTimer(OSObj* self, void* timer, unsigned long);

    OSTimerTrigger* timers_[kTimers] = {};
};
