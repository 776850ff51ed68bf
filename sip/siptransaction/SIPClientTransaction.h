#pragma once
// SIPClientTransaction: sends one request of this station and collects its
// responses: the INVITE and the non-INVITE client machines, with request
// retransmission on UDP (Timers A and E), the time-outs that are reported to
// the transaction user (B and F), the absorbing of retransmitted final
// responses (D and K) and the ACK of a non-2xx final response to an INVITE.
// Made by SIPTransaction::Alloc; owned and deleted as its base says.
// Call-control thread.

#include "sip/siptransaction/SIPTransaction.h"

class SIPClientTransaction : public SIPTransaction {
public:
    SIPClientTransaction(SIPTransactionServices* sip, SIPTransportType transport, SIPTransactionUser* tu,
                         SIPMessage* first);
    ~SIPClientTransaction() override;

    // Acknowledges the final non-2xx response (peerResponse) to the INVITE
    // (tuRequest); a 481 is not acknowledged.
    void SendACK();

protected:
    void ProcessInitialStateEvent(SIPTransEvent event) override;
    void ProcessCallingStateEvent(SIPTransEvent event) override;
    void ProcessProceedingStateEvent(SIPTransEvent event) override;
    void ProcessCompletedStateEvent(SIPTransEvent event) override;
    void ProcessTerminatedStateEvent(SIPTransEvent event) override;
    void ProcessTryingStateEvent(SIPTransEvent event) override;

private:
    bool Invite() const { return method == SIP_INVITE; }
    // Hands peerResponse to the user, with this transaction as the current
    // one (or with none).
    void TakeResponse(bool withTransaction);
    // The non-INVITE machine of Trying and Proceeding.
    void NonInviteEvent(SIPTransEvent event, const char* handler);
    void CompleteInvite();
};
