#pragma once
// SIPListener: the SIP transport's TCP listening socket on the SIP port. It
// retries every two seconds until it listens and hands each accepted socket
// to the transport. Owned by the transport; owns its socket and its retry
// timer. Call-control thread.

#include "kernel/OSIO.h"

class AsyncSocket;
class OSObj;
class OSTimerTrigger;
class SIPTransport;

class SIPListener : public OSIO {
public:
    static constexpr unsigned long kRetryMs = 2000;

    SIPListener(SIPTransport* transport, unsigned short port, unsigned long address);
    ~SIPListener() override;

    bool Listening() const { return socket_ != nullptr; }
    // The port listened on (the one the system gave for port 0).
    unsigned short Port() const { return port_; }

private:
    void AttemptListen();
    static void OnRetryTimer(OSObj* self, void*, unsigned long);
    static void OnIncomingConnection(OSObj* self, void* socket, unsigned long);

    SIPTransport* transport_;
    unsigned short port_;
    unsigned long address_;
    AsyncSocket* socket_ = nullptr;
    OSTimerTrigger* retry_;
};
