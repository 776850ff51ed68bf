#pragma once
// SIPTransMsg: one entry of the transport's send queue: the message to send,
// the transaction that sent it (told of a failure; may be null) and whether
// the transport deletes the message once it is sent. The entry does not own
// the message: deleting the entry keeps it. Owned by the queue that holds it.
// Call-control thread.

#include "kernel/OSLink.h"

class SIPMessage;
class SIPTransportReceiver;

class SIPTransMsg : public OSLinkListObj {
public:
    SIPTransMsg(SIPMessage* message, SIPTransportReceiver* transaction, bool deleteAfter)
        : message_(message), transaction_(transaction), deleteAfter_(deleteAfter) {}

    SIPMessage* GetSIPMsg() const { return message_; }
    void SetSIPMsg(SIPMessage* message) { message_ = message; }
    SIPTransportReceiver* GetTransaction() const { return transaction_; }
    bool DeleteAfter() const { return deleteAfter_; }

private:
    SIPMessage* message_;
    SIPTransportReceiver* transaction_;
    bool deleteAfter_;
};
