#pragma once
// SIPServerTransaction: receives one request, hands it to its transaction
// user and sends the user's responses: the INVITE and the non-INVITE server
// machines, resending the last response on each retransmitted request and,
// for an INVITE answered with 300-699, on UDP until the ACK arrives (Timer
// G), reporting a missing ACK (H), absorbing retransmitted ACKs (I) and
// requests (J). A server transaction the user never answers ends after
// 32 s. Made by SIPTransaction::Alloc; owned and deleted as its base says.
// Call-control thread.

#include "sip/siptransaction/SIPTransaction.h"

class SIPServerTransaction : public SIPTransaction {
public:
    // How long a request waits for the user's final answer.
    static constexpr uint32_t kUnansweredMs = 32000;

    SIPServerTransaction(SIPTransactionServices* sip, SIPTransportType transport, SIPTransactionUser* tu,
                         SIPMessage* first);
    ~SIPServerTransaction() override;

    // Sends a 100 Trying for request at once (it is not stored).
    void Send100Trying(SIPMessage* request);

protected:
    void ProcessInitialStateEvent(SIPTransEvent event) override;
    void ProcessProceedingStateEvent(SIPTransEvent event) override;
    void ProcessCompletedStateEvent(SIPTransEvent event) override;
    void ProcessTerminatedStateEvent(SIPTransEvent event) override;
    void ProcessTryingStateEvent(SIPTransEvent event) override;
    void ProcessConfirmedStateEvent(SIPTransEvent event) override;

private:
    bool Invite() const { return method == SIP_INVITE; }
    // Takes peerRequest out, moves to next and gives it to the user.
    void HandOver(SIPTransState next);
    void CompleteNonInvite(const char* where);
};
