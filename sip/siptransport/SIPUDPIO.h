#pragma once
// SIPUDPIO: one UDP socket of the SIP transport, on one local port. It hands
// every datagram it receives, with its source, to the transport, and sends
// the transport's datagrams. Owned by the transport; owns its socket.
// Call-control thread (the socket delivers on the thread that made it).

#include "kernel/OSIO.h"

#include <netinet/in.h>

class AsyncSocket;
class SIPTransport;

class SIPUDPIO : public OSIO {
public:
    // Opens a datagram socket on port (0: any) of address (0: the primary
    // address), with large buffers; Opened() tells whether that worked.
    SIPUDPIO(SIPTransport* transport, unsigned short port, unsigned long address);
    ~SIPUDPIO() override;

    bool Opened() const { return opened_; }
    // The port asked for, or the one the system gave for port 0.
    unsigned short LocalPort() const { return port_; }
    // Sends one datagram to a socket address; the socket's result.
    int Send(OSBuf* buf, const sockaddr_in& to);

    int DatagramIndication(OSBuf* buf, void* from, void* to) override;

private:
    SIPTransport* transport_;
    AsyncSocket* socket_;
    unsigned short port_;
    bool opened_ = false;
};
