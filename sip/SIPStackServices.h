#pragma once
// SIPStackServices: what the message parser and the transport need of the
// SIP stack object, which is built after the message layer: answering a bad
// request through the stack, sending the parser's own answer texts through
// the stack's transport, and taking the received messages (to the matching
// transaction or to the stack itself) and STUN answers. The stack installs its implementation when it starts; until
// then the parser answers nothing. Call-control thread; the installer owns
// the object and uninstalls it before deleting it.

#include "sip/SIPData.h"
#include "sip/SIPTables.h"

class SIPMessage;
class SIPSTUNReceiver;
class SIPTransportReceiver;

class SIPStackServices {
public:
    virtual ~SIPStackServices();
    // Answers a received request with the error code stored in it; the
    // caller keeps the request.
    virtual void FormErrorResponse(SIPMessage* request) = 0;
    // Sends a ready text to host and port; 0 on success.
    virtual int SendMessage(const SIPData& text, const SIPData& host, const SIPData& port,
                            SIPTransportType transport) = 0;

    // The transaction a received message belongs to, or null.
    virtual SIPTransportReceiver* MatchTransaction(SIPMessage* message) = 0;
    // A received message that no transaction takes; the stack owns it.
    virtual void ReceiveFromTransport(SIPMessage* message) = 0;
    // The registration whose STUN request carried this 16-byte transaction
    // identifier, or null.
    virtual SIPSTUNReceiver* FindSTUNRegistration(const unsigned char* transactionId) = 0;
    // The name of the trunk whose registrar lies in the address's subnet,
    // for traces; empty when none does.
    virtual SIPData TrunkName(const SIPData& address) = 0;

    // The installed services, or null.
    static SIPStackServices* Installed();
    static void Install(SIPStackServices* services);
};
