#pragma once
// H323Listener: accepts incoming H.225.0 call-signalling connections. Each
// accepted connection becomes an H323Session whose new calls go to the
// listener's H323ClientListener. A listener that cannot create or listen
// tries again every 2000 ms, without limit.
//
// Owned by the call listener on the call-control thread, where it is made,
// accepts and is deleted; it owns its listening socket.

#include <cstdint>

class H323ClientListener;
class OSObj;
class OSTimerTrigger;
class TPKTSocket;

class H323Listener {
public:
    static constexpr unsigned long kRetryMs = 2000;

    // Port 0 lets the system choose. Listens at once.
    H323Listener(H323ClientListener* listener, unsigned short port);
    ~H323Listener();
    H323Listener(const H323Listener&) = delete;
    H323Listener& operator=(const H323Listener&) = delete;

    // The port listened on; 0 until listening.
    unsigned short GetPort() const;
    bool Listening() const { return listening; }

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
};
