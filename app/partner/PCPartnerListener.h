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
// Connections that have not logged in yet are capped (limits): beyond the
// caps a connection is refused at accept, and one that has not logged in
// within the time limit (its TLS handshake included) is closed. Failed
// logins are slowed through the listener's PartnerLoginGate.
//
// Made and deleted on the call-control thread, where it and its links run.
// It owns its listening socket, its retry timer and the links it made that
// have not yet been deleted.

#include "app/partner/PartnerLoginGate.h"
#include "kernel/OSLink.h"
#include "network/PendingConnections.h"

#include <memory>

class AsyncSocket;
class PhoneAppServices;
class OSObj;
class OSTimerTrigger;
class PCPartner;

class PCPartnerListener {
public:
    static constexpr unsigned long kRetryMs = 2000;
    // Settings, read when a listener is made: 16 connections not logged in
    // at once, 4 of them from one address (a station makes one link, and a
    // few more only while it reconnects), and 30 s from the accept to the
    // login: a station logs in as soon as it is connected, and the TLS
    // handshake has 10 s of it.
    static ListenerLimits limits;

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
    PartnerLoginGate& LoginGate() { return gate; }
    // The connections not logged in yet.
    int Pending() const { return pending->Pending(); }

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
    std::shared_ptr<PendingConnections> pending;
    PartnerLoginGate gate;
};
