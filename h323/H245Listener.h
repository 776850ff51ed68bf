#pragma once
// H245Listener: the port a call announces in its h245Address when the far
// end does not tunnel, where the far end opens the call's separate H.245
// connection. It takes one connection, only from the call's signalling
// peer (any address when H245Listener::anyPeer is set, for gatekeeper-routed
// calls whose H.245 comes from elsewhere), hands it to the call's H.245
// session and stops listening; connections from elsewhere are closed and
// logged. Otherwise anyone reaching the port could take over the call's media.
//
// Owned by its call, on the call-control thread, where it is made, accepts
// and is deleted; it owns its listening socket.

#include <atomic>

class H245Session;
class OSObj;
class TPKTSocket;

class H245Listener {
public:
    // Listens at once on the address (host order) and a port the system chooses.
    H245Listener(H245Session* session, unsigned long address);
    ~H245Listener();
    H245Listener(const H245Listener&) = delete;
    H245Listener& operator=(const H245Listener&) = delete;

    // The port listened on; 0 when the socket could not listen, and once
    // the connection was taken.
    unsigned short GetPort() const { return port; }
    bool Listening() const { return socket != nullptr; }

    // Accept the H.245 connection from any address, not only from the call's
    // signalling peer; set for gatekeeper-routed set-ups.
    static std::atomic<bool> anyPeer;

private:
    static void _OnIncomingConnection(OSObj* self, void* socket, unsigned long);
    void OnIncomingConnection(TPKTSocket* accepted);
    // True when the connection may carry the call's H.245.
    bool FromCallPeer(TPKTSocket* accepted) const;
    void StopListening();

    TPKTSocket* socket;
    H245Session* session;
    unsigned short port = 0;
};
