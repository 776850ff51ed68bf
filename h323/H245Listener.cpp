/*
 * Opens a listening port for a call's separate H.245 connection and passes the accepted socket to
 * the H.245 session. The socket's callback checks who connected, then offers the connection to the
 * session. A stranger is turned away and the port stays open; once the call's peer has connected,
 * the port closes whether or not the session took the socket.
 */
#include "h323/H245Listener.h"

#include "h323/H245Session.h"
#include "h323/H323Call.h"
#include "network/SockAddr.h"
#include "network/TPKTSocket.h"

std::atomic<bool> H245Listener::anyPeer{false};

H245Listener::H245Listener(H245Session* owner, unsigned long address) : socket(new TPKTSocket()), session(owner) {
    int error = socket->Create(SOCK_STREAM, 0, address, false);
    if (error == 0)
        error = socket->Listen(_OnIncomingConnection, this);
    if (error != 0) {
        session->TraceError("H245Listener - cannot listen for the H.245 connection (%d)", error);
        StopListening();
        return;
    }
    // The system chose the port, so it can only be read back once the socket is set up.
    port = socket->LocalPort();
    session->Trace("H245Listener - listening on port %u", port);
}

H245Listener::~H245Listener() { StopListening(); }

// Also runs from the destructor, possibly a second time; the pointer is nulled so that the socket
// is not freed twice.
void H245Listener::StopListening() {
    AsyncSocket::Free(socket);
    socket = nullptr;
    port = 0;
}

void H245Listener::_OnIncomingConnection(OSObj* self, void* accepted, unsigned long) {
    reinterpret_cast<H245Listener*>(self)->OnIncomingConnection(static_cast<TPKTSocket*>(accepted));
}

bool H245Listener::FromCallPeer(TPKTSocket* accepted) const {
    if (anyPeer.load())
        return true;
    unsigned long peer = session->call != nullptr ? session->call->GetRemoteAddress() : 0;
    // An unknown peer address (0) matches nobody, so without a call the connection is refused
    // unless anyPeer is set.
    return peer != 0 && accepted->RemoteIP_h() == peer;
}

void H245Listener::OnIncomingConnection(TPKTSocket* accepted) {
    if (accepted == nullptr)
        return;
    // Read before the socket is handed over, since it belongs to the session once AttachSocket
    // succeeds.
    SockAddr from = accepted->Remote();
    char text[32];
    if (!FromCallPeer(accepted)) {
        session->TraceError("H245Listener - refused H.245 connection from %s:%u: not the call's peer",
                            from.AddressStr(text), from.Port());
        AsyncSocket::Free(accepted);
        return;
    }
    // On false the socket is still ours to free.
    if (!session->AttachSocket(accepted)) {
        session->TraceError("H245Listener - refused H.245 connection from %s:%u: the call has one",
                            from.AddressStr(text), from.Port());
        AsyncSocket::Free(accepted);
        StopListening();
        return;
    }
    session->Trace("H245Listener - H.245 connection from %s:%u", from.AddressStr(text), from.Port());
    // One connection per call: the port closes behind it.
    StopListening();
}
