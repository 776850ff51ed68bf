/*
 * Keeps one TPKT socket listening and turns what it accepts into sessions. The constructor calls
 * AttemptListen, which either sets listening or arms the retry timer; _Retry calls it again, so
 * the cycle goes on until a listen succeeds. The static callbacks only turn the OSObj pointer back
 * into the listener.
 */
#include "h323/H323Listener.h"

#include "h323/H323Session.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "network/TPKTSocket.h"

ListenerLimits H323Listener::limits{32, 8, 10000};

H323Listener::H323Listener(H323ClientListener* callListener, unsigned short listenPort)
    : socket(new TPKTSocket()), listener(callListener), port(listenPort),
      pending(std::make_shared<PendingConnections>("H323Listener", limits)) {
    socket->LimitPending(pending);
    retry = new OSTimerTrigger(kRetryMs, 1);
    // The timer has to exist before AttemptListen runs, since a failed first attempt arms it.
    retry->SetCallback(_Retry, reinterpret_cast<OSObj*>(this), nullptr, 0);
    AttemptListen();
}

H323Listener::~H323Listener() {
    // The timer's callback holds a plain pointer to this listener and works on its socket, so it
    // goes first.
    delete retry;
    AsyncSocket::Free(socket);
}

unsigned short H323Listener::GetPort() const { return listening ? socket->LocalPort() : 0; }

void H323Listener::_Retry(OSObj* self, void*, unsigned long) {
    auto* listener = reinterpret_cast<H323Listener*>(self);
    // Cancelled before the attempt, which may arm the same timer again; cancelling afterwards
    // would end the retries.
    listener->retry->Cancel();
    listener->AttemptListen();
}

void H323Listener::AttemptListen() {
    if (socket->descriptor.load() < 0) {
        if (socket->Create(SOCK_STREAM, port, 0, true) != 0) {
            socket->Close();
            os_print("H323Listener Create socket FAILED on port %d with %d", socket->LocalPort(), 1);
            retry->SetTimer(kRetryMs);
            return;
        }
    }
    int error = socket->Listen(_OnIncomingConnection, this);
    if (error != 0) {
        socket->Close();
        os_print("H323Listener listen FAILED on port %d with %d", port, error);
        retry->SetTimer(kRetryMs);
        return;
    }
    listening = true;
    os_print("H323Listener daemon started on port %d", socket->LocalPort());
}

void H323Listener::_OnIncomingConnection(OSObj* self, void* accepted, unsigned long) {
    reinterpret_cast<H323Listener*>(self)->OnIncomingConnection(static_cast<TPKTSocket*>(accepted));
}

void H323Listener::OnIncomingConnection(TPKTSocket* accepted) {
    if (accepted == nullptr)
        return;
    // The session binds itself to the socket before reception starts.
    new H323Session(accepted, listener);
    accepted->ConnectAck();
}
