#pragma once
// H323Listener: accepts incoming H.225.0 call-signalling connections. Each
// accepted connection becomes an H323Session whose new calls go to the
// listener's H323ClientListener. A listener that cannot create or listen
// tries again every 2000 ms, without limit.
//
// Connections that have not yet sent a whole message are capped (limits):
// beyond the caps a connection is refused at accept, and one that sends no
// whole message within the time limit is closed.
//
// Owned by the call listener on the call-control thread, where it is made,
// accepts and is deleted; it owns its listening socket.

#include "network/PendingConnections.h"

#include <cstdint>
#include <memory>

class H323ClientListener;
class OSObj;
class OSTimerTrigger;
class TPKTSocket;

class H323Listener {
public:
    static constexpr unsigned long kRetryMs = 2000;
    // Settings, read when a listener is made: 32 connections without a
    // message at once, 8 of them from one address (a PBX that routes calls
    // opens several at once, each sending its Setup at once), and 10 s for
    // the first whole message, which a caller sends as soon as it is
    // connected.
    static ListenerLimits limits;

    // Port 0 lets the system choose. Listens at once.
    H323Listener(H323ClientListener* listener, unsigned short port);
    ~H323Listener();
    H323Listener(const H323Listener&) = delete;
    H323Listener& operator=(const H323Listener&) = delete;

    // The port listened on; 0 until listening.
    unsigned short GetPort() const;
    bool Listening() const { return listening; }
    // The connections that have not yet sent a whole message.
    int Pending() const { return pending->Pending(); }

private:
    void AttemptListen();
    void OnIncomingConnection(TPKTSocket* socket);
    static void _Retry(OSObj* self, void*, unsigned long);
    static void _OnIncomingConnection(OSObj* self, void* socket, unsigned long);

    TPKTSocket* socket;
    H323ClientListener* listener;
    unsigned short port;
    OSTimerTrigger* retry;
    bool listening = false;
    std::shared_ptr<PendingConnections> pending;
};
