#pragma once
// SIPTransportConnection: the transports' record of one peer: its address
// and port as texts, the transport, and the socket address they give. Owned
// by the transport's peer list; the I/O object is not owned. Call-control
// thread.

#include "kernel/OSLink.h"
#include "sip/sipdata/SIPData.h"
#include "sip/sipdata/SIPTables.h"

#include <netinet/in.h>

class OSIO;

class SIPTransportConnection : public OSListObj {
public:
    // The texts as passed; the socket address from a dotted address text
    // and the port text read as a number.
    SIPTransportConnection(OSIO* io, const SIPData& address, const SIPData& port, SIPTransportType type);
    // From a host-order address and port; the texts are made from them.
    SIPTransportConnection(OSIO* io, unsigned long address, unsigned short port, SIPTransportType type);
    SIPTransportConnection(OSIO* io, const sockaddr_in* address, SIPTransportType type);

    // False while the address text gave no address.
    bool Resolved() const { return socketAddress.sin_addr.s_addr != 0; }

    SIPData address;
    SIPData port;
    SIPData transportText;
    sockaddr_in socketAddress{};
    OSIO* io;
    SIPTransportType type;

private:
    void SetTexts();
};
