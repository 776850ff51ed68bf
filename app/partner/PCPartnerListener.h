#pragma once
// PCPartnerListener: accepts the partner links of other stations on TCP
// port 5001 of the station's address, with TLS when the secure-partner
// setting is on, and makes one PCPartner per connection. With client
// certificates configured, a secure link is accepted only from a station
// whose certificate chains to the CA file. An accepted connection's TLS
// handshake runs on the socket monitor thread and ends at the TLS layer's
// time-out, so a silent connection never holds up the call-control thread.
// A port it cannot listen on is tried again every 2000 ms.
//
// Made and deleted on the call-control thread, where it and its links run.
// It owns its listening socket, its retry timer and the links it made that
// have not yet been deleted.

#include "kernel/OSLink.h"

class AsyncSocket;
class PhoneAppServices;
class OSObj;
class OSTimerTrigger;
class PCPartner;

class PCPartnerListener {
public:
    static constexpr unsigned long kRetryMs = 2000;

    PCPartnerListener(PhoneAppServices* app, int port, bool secure);
    // Deletes the links still alive.
    ~PCPartnerListener();
    PCPartnerListener(const PCPartnerListener&) = delete;
    PCPartnerListener& operator=(const PCPartnerListener&) = delete;

    bool Listening() const { return listening; }
    unsigned short LocalPort() const;
    // The links alive, for tests and diagnosis.
    int Links() const { return links.ListLength(); }
    OSListObj* FirstLink() { return links.FirstObject(); }
    // A link deleting itself leaves the list.
    void Forget(PCPartner* link);

private:
    void Listen();
    void OnIncomingConnection(AsyncSocket* accepted);
    static void _OnIncomingConnection(OSObj* self, void* socket, unsigned long);
    static void _Retry(OSObj* self, void*, unsigned long);

    PhoneAppServices* app;
    const int port;
    const bool secure;
    AsyncSocket* socket = nullptr;
    OSTimerTrigger* retryTimer = nullptr;
    bool listening = false;
    OSIndirectList links;
};
