#pragma once
// SIPSTUNReceiver: what the transport needs of a client registration that
// asked a STUN server for the station's public address: the server it
// asked (only that server's answer is read) and where the answer goes.
// Implemented by the registrations; never owned by the transport.
// Call-control thread.

#include "sip/sipdata/SIPData.h"

#include <netinet/in.h>

class SIPSTUNReceiver {
public:
    virtual ~SIPSTUNReceiver() = default;
    // The STUN server's address and port, as the request was sent to it.
    virtual sockaddr_in STUNServer() const = 0;
    // The public address (dotted text) and port the server saw.
    virtual void STUNResult(const SIPData& address, unsigned short port) = 0;
};
