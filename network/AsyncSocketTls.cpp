// AsyncSocket: TLS over a connected stream socket. StartSSL runs on the
// monitor thread after an outgoing connect and on the listener's owner thread
// for an accepted socket; the handshake then goes on, one step each time the
// descriptor is ready, on the monitor thread (StepHandshake, EndHandshake),
// which also reads the decrypted data (ReadSecure). An accepted socket comes
// back to its listener's thread when its handshake has ended.

#include "network/AsyncSocket.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "network/SSLInfo.h"

#include <arpa/inet.h>
#include <poll.h>

// ---- Starting and stopping -----------------------------------------------------------

int AsyncSocket::StartSSL(bool server, unsigned long options, const char* peerName) {
    if (type != SOCK_STREAM)
        return NotStarted("StartSSL: not a stream socket");
    if (!SSLInfo::Initialised())
        return NotStarted("SSL/TLS not initialised");
    if (trace.load() >= 2)
        Trace("starting TLS, AsyncSocket state = %d opts = %lu", state.load(), options);
    if (!server)
        WaitForConnect();
    if (!server && state.load() != kConnected)
        return NotStarted("StartSSL: underlying transport not connected");
    OSBuf* event = EventBuffer(0, 0);
    if (event == nullptr)
        return NotStarted("StartSSL: no buffer for the handshake's end");
    auto* session = new SSLInfo(descriptor.load(), server);
    if (session->Setup(options, peerName) != 0) {
        delete session;
        event->Free();
        return NotStarted("StartSSL: no TLS context");
    }
    return BeginHandshake(session, event, server);
}

int AsyncSocket::NotStarted(const char* why) {
    os_print("%s", why);
    tls_state.store(kTlsNone);
    return kTlsNotStarted;
}

void AsyncSocket::WaitForConnect() {
    // Only the monitor thread connects: another caller may wait for it, a while.
    if (pthread_equal(pthread_self(), monitor_thread))
        return;
    const uint32_t start = os_clock();
    while (state.load() == kIdle || state.load() == kConnecting) {
        if (os_expired(start, kSendBudgetMs))
            return;
        Sleep(10);
    }
}

int AsyncSocket::BeginHandshake(SSLInfo* session, OSBuf* event, bool server) {
    CriticalSectionLock registry(cs);
    {
        CriticalSectionLock send(sendLock);
        delete ssl_info;
        ssl_info = session;
        if (tlsEvent != nullptr)
            tlsEvent->Free();
        tlsEvent = event;
        tls_state.store(kTlsHandshake);
    }
    // The first step at once: a client's hello goes out without waiting for
    // a round of the monitor thread.
    const int step = session->HandshakeStep();
    if (step == SSLInfo::kFailed || step == SSLInfo::kDone) {
        tlsEvent->Free();
        tlsEvent = nullptr;
        if (step == SSLInfo::kDone) {
            tls_state.store(kTlsEstablished);
            return 0;
        }
        StopSSL();
        return kTlsFailed;
    }
    tlsStep.store(step);
    if (server) {
        // An accepted socket is served for its handshake before its owner takes it.
        state.store(kConnected);
        running.store(true);
    }
    WakeMonitorThread();
    return kTlsUnderWay;
}

int AsyncSocket::StopSSL() {
    os_print("AsyncSocket::StopSSL");
    {
        CriticalSectionLock registry(cs);
        if (ssl_info != nullptr)
            ssl_info->Stop();
    }
    tls_state.store(kTlsNone);
    return 0;
}

// ---- The handshake, on the monitor thread under the registry lock -------------------------

void AsyncSocket::StepHandshake() {
    const int step = ssl_info != nullptr ? ssl_info->HandshakeStep() : SSLInfo::kFailed;
    if (step == SSLInfo::kDone || step == SSLInfo::kFailed)
        EndHandshake(step == SSLInfo::kDone);
    else
        tlsStep.store(step);
}

short AsyncSocket::HandshakeEvents() {
    if (ssl_info == nullptr || ssl_info->HandshakeExpired()) {
        EndHandshake(false);
        return 0;
    }
    return tlsStep.load() == SSLInfo::kWantWrite ? POLLOUT : POLLIN;
}

int AsyncSocket::HandshakeMsLeft() { return ssl_info != nullptr ? ssl_info->HandshakeMsLeft() : 0; }

void AsyncSocket::EndHandshake(bool established) {
    OSBuf* event = tlsEvent;
    tlsEvent = nullptr;
    if (event == nullptr)
        return;
    if (established) {
        {
            // Output given from now on goes through the session, after what was queued.
            CriticalSectionLock lock(socketLock);
            tls_state.store(kTlsEstablished);
        }
        // An accepted socket waits for its owner's ConnectAck before it is read.
        if (pendingAccept.waiting)
            running.store(false);
        ProcessData(event);
        return;
    }
    StopSSL();
    Shutdown();
    if (!ClaimDisconnect()) {
        event->Free();
        return;
    }
    WriteEvent(event, ReasonError, 0);
    ProcessData(event);
}

// ---- Reading, on the serving thread -------------------------------------------------------

void AsyncSocket::ReadSecure() {
    // Everything the session has decrypted is taken, even past the point
    // where reading stops: no readiness of the descriptor would announce it.
    for (;;) {
        OSBuf* buf = nullptr;
        const int code = ssl_info->Recv(&buf);
        if (code != 0) {
            char r[INET_ADDRSTRLEN];
            SockAddr rs = Remote();
            Trace("%d AsyncSocket::Poll SSL error %d for %s:%u", descriptor.load(), code, rs.AddressStr(r), rs.Port());
            QueueDisconnect(ReasonError, code);
            return;
        }
        if (buf == nullptr) {
            // Without a buffer the rest waits; the monitor comes back for it.
            if (ssl_info->Pending())
                Stall(kStallMs);
            return;
        }
        PassReceived(buf, nullptr);
        if (dont_read.load() && !ssl_info->Pending())
            return;
    }
}

// ---- Accepted sockets, on the listener's owner thread --------------------------------------

bool AsyncSocket::SecureAccepted(AsyncSocket* accepted) {
    os_print("%d AsyncSocket::_ListenQCallback - start SSL", accepted->descriptor.load());
    // Set before the handshake starts: the monitor thread may end it at once.
    accepted->pendingAccept = PendingAccept{true, generation, listenCallback, listenArgument};
    const int started = accepted->StartSSL(true, tls_accept_options, nullptr);
    // Under way, the socket comes back to this thread when its handshake ends.
    if (started == kTlsUnderWay)
        return false;
    accepted->pendingAccept = PendingAccept{};
    if (started == 0)
        return true;
    // No connection that asked for TLS carries data in clear.
    accepted->Close();
    accepted->Free();
    return false;
}

void AsyncSocket::HandOverAccepted(OSBuf* event) {
    const bool established = event->data[0] == 0;
    event->Free();
    const PendingAccept accept = pendingAccept;
    pendingAccept = PendingAccept{};
    // The listener may have been released while the handshake ran.
    if (established && accept.callback != nullptr && IsRegistered(accept.listener)) {
        accept.callback(reinterpret_cast<OSObj*>(accept.argument), this, 0);
        return;
    }
    Close();
    Free();
}
