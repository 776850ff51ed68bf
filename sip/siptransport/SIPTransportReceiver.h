#pragma once
// SIPTransportReceiver: what the transport needs of a SIP transaction: the answer
// to a message it asked the transport to send when that failed, and the
// received messages that match it. The transactions implement it; the
// transport never owns one. Call-control thread.

class SIPMessage;

class SIPTransportReceiver {
public:
    virtual ~SIPTransportReceiver() = default;
    // A message of this transaction could not be sent; result is one of
    // SIPTransport's send results (never 0).
    virtual void ErrorFromTransport(int result) = 0;
    // A received message that matches this transaction; the transaction owns it.
    virtual void ReceiveFromTransport(SIPMessage* message) = 0;
};
