// AsyncSocket: connecting and accepting. Connect, Listen, ConnectAck and the
// resolver's answer run on the owner's thread; the monitor thread makes the
// outgoing connection of an asynchronous stream socket (StartConnect,
// FinishConnect) and accepts on an asynchronous listener (AcceptOne), and the
// accepted connections reach the owner through the accept queue and its
// trigger (DeliverAccepted).

#include "network/AsyncSocket.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "network/DNSEntry.h"
#include "network/PendingConnections.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <new>

namespace {

constexpr int kListenBacklog = 4;

unsigned Octet(unsigned long address, int shift) { return static_cast<unsigned>((address >> shift) & 0xFF); }

}  // namespace

// ---- On the owner's thread -----------------------------------------------------------

int AsyncSocket::Connect(SockAddr& address) { return Connect(address.Address(), address.Port()); }

int AsyncSocket::Connect(unsigned long address, unsigned short port) {
    SockAddr to(address, port);
    {
        CriticalSectionLock lock(socketLock);
        remote = to;
    }
    if (to.IsMulticast() && descriptor.load() >= 0)
        SetMulticastRoute();
    if (type == SOCK_STREAM)
        StartTask();
    else
        state.store(kConnected);
    return 0;
}

void AsyncSocket::SetMulticastRoute() {
    const int fd = descriptor.load();
    in_addr local{};
    local.s_addr = htonl(static_cast<uint32_t>(LookupIface(0xFFFFFFFFu)));
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0)
        os_print("%d AsyncSocket::Connect MULTICAST_IF failed with error %d", fd, errno);
    const unsigned char ttl = 64;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        os_print("%d AsyncSocket::Connect MULTICAST_TTL failed with error %d", fd, errno);
}

int AsyncSocket::Connect(const char* host, unsigned short port) {
    const char* text = host != nullptr ? host : "";
    unsigned long address = 0;
    const bool dotted = SockAddr::ParseDotted(text, &address);
    if (dotted && address != 0)
        return Connect(address, port);
    if (!dotted && *text != 0) {
        ConnectByName(text, port);
        return 0;
    }
    os_print("%d AsyncSocket: couldn't resolve host %s", descriptor.load(), text);
    CloseDescriptor();
    return -1;
}

void AsyncSocket::ConnectByName(const char* host, unsigned short port) {
    {
        CriticalSectionLock lock(socketLock);
        remote.SPort(port);
    }
    // A name the resolver knows connects at once; another when it answers.
    const unsigned long address = DNSEntry::Lookup(host, this);
    if (address != 0)
        DNSResult(host, address);
}

void AsyncSocket::DNSResult(const char* name, unsigned long address) {
    const int fd = descriptor.load();
    if (address != 0) {
        os_print("%d AsyncSocket::DNSResult - address for %s is %u.%u.%u.%u", fd, name, Octet(address, 24),
            Octet(address, 16), Octet(address, 8), Octet(address, 0));
        Connect(address, Remote().Port());
        return;
    }
    os_print("%d AsyncSocket::DNSResult - couldn't resolve host %s", fd, name);
    CloseDescriptor();
    QueueDisconnect(ReasonConnectFailed, 0);
}

int AsyncSocket::Listen(OSCallbackFn callback, void* argument) {
    if (listen(descriptor.load(), kListenBacklog) != 0)
        return errno;
    listenCallback = callback;
    listenArgument = argument;
    listening.store(true);
    StartTask();
    return 0;
}

int AsyncSocket::ConnectAck() {
    state.store(kConnected);
    ArmPendingTimer();
    StartTask();
    return 0;
}

// ---- Pending connections -------------------------------------------------------------

void AsyncSocket::LimitPending(std::shared_ptr<PendingConnections> limits) { pendingLimits = std::move(limits); }

void AsyncSocket::SettlePending() {
    if (pendingHeld.exchange(false) && pendingLimits)
        pendingLimits->Leave(pendingSource);
}

void AsyncSocket::LeavePending() { SettlePending(); }

void AsyncSocket::ArmPendingTimer() {
    // On the owner's thread, which the timer then runs on.
    if (!pendingHeld.load() || !pendingLimits || pendingTimer != nullptr)
        return;
    const uint32_t limit = pendingLimits->Limits().pendingTimeLimitMs;
    if (limit == 0)
        return;
    // Counted from the accept: a TLS handshake spent part of it already.
    const uint32_t spent = os_clock() - acceptedAt;
    const uint32_t left = spent < limit ? limit - spent : 1;
    pendingTimer = new OSTimerTrigger(left, 1);
    pendingTimer->SetCallback(_PendingExpired, reinterpret_cast<OSObj*>(this), nullptr, 0);
    pendingTimer->SetTimer(left);
}

void AsyncSocket::_PendingExpired(OSObj* self, void*, unsigned long) {
    reinterpret_cast<AsyncSocket*>(self)->PendingExpired();
}

void AsyncSocket::PendingExpired() {
    if (!pendingHeld.load())
        return;
    char text[INET_ADDRSTRLEN];
    SockAddr from = Remote();
    os_print("%d %s - %s:%u showed nothing within %u ms: closing", descriptor.load(), pendingLimits->Name(),
             from.AddressStr(text), from.Port(), static_cast<unsigned>(pendingLimits->Limits().pendingTimeLimitMs));
    LeavePending();
    // The event is claimed first, so that the end of the stream that the
    // shutdown makes is not reported as the far end's orderly close.
    QueueDisconnect(ReasonError, ETIMEDOUT);
    Shutdown();
}

int AsyncSocket::Accept(AsyncSocket* socket, unsigned long* address, unsigned short* port) {
    if (socket == nullptr)
        return EINVAL;
    sockaddr_in peerAddress{};
    socklen_t length = sizeof peerAddress;
    const int fd = accept4(descriptor.load(), reinterpret_cast<sockaddr*>(&peerAddress), &length, SOCK_CLOEXEC);
    if (fd < 0)
        return errno;
    peerAddress.sin_family = AF_INET;
    socket->Create(type, fd);
    {
        CriticalSectionLock lock(socket->socketLock);
        socket->remote = reinterpret_cast<sockaddr*>(&peerAddress);
    }
    if (address != nullptr)
        *address = ntohl(peerAddress.sin_addr.s_addr);
    if (port != nullptr)
        *port = ntohs(peerAddress.sin_port);
    return 0;
}

AsyncSocket* AsyncSocket::GetNewSocket(int fd) {
    auto* accepted = new AsyncSocket(true);
    accepted->Create(type, fd);
    return accepted;
}

// ---- Connecting, on the monitor thread --------------------------------------------------

void AsyncSocket::StartConnect() {
    state.store(kConnecting);
    SockAddr to = Remote();
    const int fd = descriptor.load();
    char text[INET_ADDRSTRLEN];
    if (connect(fd, to, sizeof(sockaddr_in)) == 0 || errno == EINPROGRESS) {
        Trace("%d AsyncSocket::MonitorThread - connecting to %s:%u", fd, to.AddressStr(text), to.Port());
        return;
    }
    // Left for the write test, which finishes the connect with this error.
    connectError.store(errno);
    os_print("%d AsyncSocket::MonitorThread - connect() errno=%d to %s:%u", fd, connectError.load(), to.AddressStr(text),
        to.Port());
}

void AsyncSocket::FinishConnect() {
    const int fd = descriptor.load();
    const int err = ConnectResult(fd);
    if (err != 0) {
        char text[INET_ADDRSTRLEN];
        SockAddr to = Remote();
        os_print("%d AsyncSocket::MonitorThread - connect() errno=%d to %s:%u", fd, err, to.AddressStr(text), to.Port());
        // What the far end refused reads as closed: a read finds no bytes.
        QueueDisconnect(ReasonClosed, 0);
        return;
    }
    // The event's buffer is had first: without one the connection waits, still
    // connecting, and is finished in a later round.
    OSBuf* event = EventBuffer(0, 0);
    if (event == nullptr) {
        Stall(kStallMs);
        return;
    }
    ReportConnected(event);
}

int AsyncSocket::ConnectResult(int fd) {
    int err = connectError.exchange(0);
    if (err == 0) {
        socklen_t length = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
            err = errno;
    }
    sockaddr_in peerAddress{};
    socklen_t peerLength = sizeof peerAddress;
    if (err == 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength) != 0)
        err = errno == ENOTCONN ? ECONNREFUSED : errno;
    return err;
}

void AsyncSocket::ReportConnected(OSBuf* event) {
    const int fd = descriptor.load();
    SockAddr to = Remote();
    char text[INET_ADDRSTRLEN];
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    const bool named = getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
    if (!named)
        os_print("%d AsyncSocket::MonitorThread - getsockname() errno=%d to %s:%u", fd, errno, to.AddressStr(text),
            to.Port());
    {
        CriticalSectionLock lock(socketLock);
        if (named)
            local_sin = reinterpret_cast<sockaddr*>(&bound);
        // From the moment it is connected, a connection that asked for TLS
        // keeps what it is given until its session is up.
        if (tls_wanted)
            tls_state.store(kTlsHandshake);
        state.store(kConnected);
    }
    Trace("%d AsyncSocket::MonitorThread - connected to %s:%u", fd, to.AddressStr(text), to.Port());
    if (tls_wanted)
        StartClientTls(event);
    else
        ProcessData(event);
}

void AsyncSocket::StartClientTls(OSBuf* event) {
    os_print("%d AsyncSocket::MonitorThread - start SSL", descriptor.load());
    const int started = StartSSL(false, 0, tls_peer_name.empty() ? nullptr : tls_peer_name.c_str());
    if (started == 0) {
        ProcessData(event);
        return;
    }
    // The connected event waits for the handshake's end, and a connection
    // that asked for TLS never carries data in clear.
    event->Free();
    if (started == kTlsUnderWay)
        return;
    Shutdown();
    QueueDisconnect(ReasonError, 0);
}

// ---- Accepting, on the serving thread ------------------------------------------------------

void AsyncSocket::AcceptOne() {
    sockaddr_in peerAddress{};
    socklen_t length = sizeof peerAddress;
    const int listener = descriptor.load();
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peerAddress), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (WouldBlock(err) || err == EINTR || err == ECONNABORTED)
            return;
        os_print("%d AsyncSocket::ListenMain - accept error %d", listener, err);
        Stall(kAcceptBackoffMs);
        return;
    }
    peerAddress.sin_family = AF_INET;
    SockAddr from(reinterpret_cast<const sockaddr*>(&peerAddress));
    char text[INET_ADDRSTRLEN];
    Trace("%d AsyncSocket::ListenMain - new connection %d from %s, %u", listener, fd, from.AddressStr(text),
          from.Port());
    // Beyond the caps nothing is made for the connection: it is closed here.
    const uint32_t source = ntohl(peerAddress.sin_addr.s_addr);
    const bool counted = pendingLimits != nullptr;
    if (counted && !pendingLimits->Admit(source)) {
        close(fd);
        return;
    }
    auto* link = new (std::nothrow) SocketLink(fd, peerAddress);
    if (link == nullptr) {
        close(fd);
        if (counted)
            pendingLimits->Leave(source);
        return;
    }
    link->counted = counted;
    link->acceptedAt = os_clock();
    CriticalSectionLock lock(socketLock);
    acceptQueue.Append(link);
}

// ---- Delivery of accepted connections, on the owner's thread ------------------------------

void AsyncSocket::_ListenQCallback(OSObj* self, void*, unsigned long) {
    reinterpret_cast<AsyncSocket*>(self)->DeliverAccepted();
}

void AsyncSocket::DeliverAccepted() {
    const uint64_t me = generation;
    {
        CriticalSectionLock lock(socketLock);
        acceptTrigger->Clear();
    }
    while (SocketLink* link = TakeAccepted()) {
        HandAccepted(link);
        // The listen callback may have released the listener.
        if (!IsRegistered(me))
            return;
    }
}

SocketLink* AsyncSocket::TakeAccepted() {
    CriticalSectionLock lock(socketLock);
    auto* link = static_cast<SocketLink*>(acceptQueue.FirstObject());
    if (link != nullptr)
        acceptQueue.Remove(link);
    return link;
}

void AsyncSocket::HandAccepted(SocketLink* link) {
    const uint32_t source = ntohl(link->peer.sin_addr.s_addr);
    AsyncSocket* accepted = GetNewSocket(link->descriptor);
    if (accepted == nullptr) {
        close(link->descriptor);
        if (link->counted && pendingLimits)
            pendingLimits->Leave(source);
        delete link;
        return;
    }
    {
        CriticalSectionLock lock(accepted->socketLock);
        accepted->remote = reinterpret_cast<const sockaddr*>(&link->peer);
    }
    if (link->counted) {
        // The count passes to the accepted socket, which gives it back when
        // its owner settles it or it goes.
        accepted->pendingLimits = pendingLimits;
        accepted->pendingSource = source;
        accepted->acceptedAt = link->acceptedAt;
        accepted->pendingHeld.store(true);
    }
    delete link;
    if (tls_wanted && !SecureAccepted(accepted))
        return;
    if (listenCallback != nullptr)
        listenCallback(reinterpret_cast<OSObj*>(listenArgument), accepted, 0);
    else
        accepted->Free();
}

// ---- The resolver's answer ----------------------------------------------------------------

void AsyncSocket::_DNSCallback(OSObj* self, void*, unsigned long) {
    reinterpret_cast<AsyncSocket*>(self)->DeliverResolved();
}

void AsyncSocket::PostResolved(const std::string& name, unsigned long address) {
    // On the resolver's thread; the answer runs on the owner's.
    {
        CriticalSectionLock lock(socketLock);
        resolvedName = name;
        resolvedAddress = address;
        resolvedReady = true;
    }
    dnsTrigger->Fire();
}

void AsyncSocket::DeliverResolved() {
    // Re-armed before the answer is taken: one stored while this runs fires it again.
    dnsTrigger->Clear();
    std::string name;
    unsigned long address;
    {
        CriticalSectionLock lock(socketLock);
        if (!resolvedReady)
            return;
        resolvedReady = false;
        name.swap(resolvedName);
        address = resolvedAddress;
    }
    DNSResult(name.c_str(), address);
}
