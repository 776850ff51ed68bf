// AsyncSocket: the send path. DataIndication and DatagramIndication run on
// the caller's thread, whichever it is; a connected stream socket sends there,
// holding the send lock from its first byte to its last, and a failure comes
// back to the layer above as the in-band error event. Output given before the
// connection (or its TLS session) is up waits in the send list, which the
// first sender after the connect, or the monitor thread (FlushSendList),
// sends in order.

#include "network/AsyncSocket.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "network/SSLInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace {

// Queued output is packed into buffers of at most this many bytes.
constexpr unsigned short kPackLimit = 1400;
// A send that waits for room looks again this often.
constexpr int kSendStepMs = 100;
// The most a delivery round holds back before it lets the bytes go.
constexpr int kMostHeld = 16 * 1024;

}  // namespace

// ---- On the caller's thread ----------------------------------------------------------------

int AsyncSocket::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return kNotSent;
    if (state.load() == kClosing) {
        buf->Free();
        return kNotSent;
    }
    if (type == SOCK_DGRAM) {
        const sockaddr_in to = Remote().In();
        TraceSend("DataIndication", buf, to);
        return SendDatagram(buf, to, false);
    }
    if (trace.load() >= 2)
        TraceSend("DataIndication", buf, Remote().In());
    CriticalSectionLock send(sendLock);
    {
        CriticalSectionLock lock(socketLock);
        // Until the handshake is over, output waits for the session.
        if (state.load() != kConnected || tls_state.load() == kTlsHandshake) {
            if (trace.load() >= 2)
                Trace("AsyncSocket::DataIndication - Queuing buffer");
            QueueOutput(buf);
            return kSent;
        }
    }
    return SendQueuedThenBuffer(buf);
}

int AsyncSocket::DataExpeditedIndication(OSBuf* buf) { return DataIndication(buf); }

int AsyncSocket::UnsentBytes() {
    const int fd = descriptor.load();
    int unsent = 0;
    if (fd < 0 || type != SOCK_STREAM || ioctl(fd, TIOCOUTQ, &unsent) != 0)
        return 0;
    return unsent;
}

int AsyncSocket::DatagramIndication(OSBuf* buf, void*, void* to) {
    if (buf == nullptr)
        return kFailed;
    const bool connected = state.load() == kConnected;
    if (to == nullptr && !connected) {
        buf->Free();
        return kFailed;
    }
    // A SockAddr begins with its sockaddr_in, so either may be given.
    const sockaddr_in destination = !connected ? *static_cast<const sockaddr_in*>(to) : Remote().In();
    TraceSend("DatagramIndication", buf, destination);
    return SendDatagram(buf, destination, true);
}

void AsyncSocket::TraceSend(const char* how, const OSBuf* buf, const sockaddr_in& to) {
    if (trace.load() < 2)
        return;
    char toText[INET_ADDRSTRLEN], fromText[INET_ADDRSTRLEN];
    SockAddr d(reinterpret_cast<const sockaddr*>(&to)), l = Local();
    Trace("%d AsyncSocket::%s - Sending %d bytes to %s:%u from %s:%u", descriptor.load(), how, buf->length,
          d.AddressStr(toText), d.Port(), l.AddressStr(fromText), l.Port());
    OSBuf::print_area(buf->data, buf->length);
}

void AsyncSocket::QueueOutput(OSBuf* buf) {
    // The socket lock is held.
    auto* last = static_cast<OSBuf*>(sendList.LastObject());
    if (last != nullptr)
        buf = last->Compact(buf, kPackLimit);
    if (buf != nullptr)
        sendList.Append(buf);
}

int AsyncSocket::SendQueuedThenBuffer(OSBuf* buf) {
    // Output queued before the connection came up goes first, so that the
    // bytes keep their order whoever sends them.
    SendStart start;
    int error = 0;
    const bool sent = SendQueued(start, &error) && SendAll(buf, start, &error);
    buf->Free();
    if (sent)
        return kSent;
    state.store(kClosing);
    QueueDisconnect(ReasonError, error);
    return kFailed;
}

bool AsyncSocket::SendQueued(SendStart& start, int* error) {
    for (;;) {
        OSBuf* queued;
        {
            CriticalSectionLock lock(socketLock);
            queued = static_cast<OSBuf*>(sendList.FirstObject());
            if (queued == nullptr)
                return true;
            sendList.Remove(queued);
        }
        const bool sent = SendAll(queued, start, error);
        queued->Free();
        if (!sent)
            return false;
    }
}

bool AsyncSocket::SendAll(OSBuf* buf, SendStart& start, int* error) {
    // The send lock is held, so the descriptor cannot be closed under us. A
    // TLS session waits for room the same way, bounded, inside its own write.
    if (tls_state.load() != kTlsEstablished)
        return SendPlain(buf, start, error);
    *error = 0;
    return ssl_info != nullptr && ssl_info->Write(buf->data, buf->length) == 0;
}

bool AsyncSocket::SendPlain(OSBuf* buf, SendStart& start, int* error) {
    // Each send is tried at once; only a full socket makes it wait.
    while (buf->length > 0) {
        const int fd = descriptor.load();
        if (fd < 0 || tls_state.load() != kTlsNone) {
            *error = 0;
            return false;
        }
        const bool hold = HoldOutput(buf->length);
        const ssize_t sent = send(fd, buf->data, buf->length, MSG_NOSIGNAL | MSG_DONTWAIT | (hold ? MSG_MORE : 0));
        if (sent >= 0) {
            // A send without MSG_MORE pushes out everything held before it.
            const int held = heldBytes.load(std::memory_order_relaxed);
            heldBytes.store(hold ? held + static_cast<int>(sent) : 0, std::memory_order_relaxed);
            buf->data += sent;
            buf->length = static_cast<unsigned short>(buf->length - sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (!WouldBlock(errno)) {
            *error = errno;
            char to[INET_ADDRSTRLEN], from[INET_ADDRSTRLEN];
            SockAddr r = Remote(), l = Local();
            os_print("%d AsyncSocket::DataIndication: send() errno=%d to %s:%u from %s:%u", fd, *error, r.AddressStr(to),
                r.Port(), l.AddressStr(from), l.Port());
            return false;
        }
        if (!WaitWritable(fd, start, error))
            return false;
    }
    return true;
}

bool AsyncSocket::HoldOutput(int more) const {
    // The send lock is held.
    return type == SOCK_STREAM && deliveringOn.load(std::memory_order_relaxed) == os_thread_id() &&
           moreToDeliver.load(std::memory_order_relaxed) &&
           heldBytes.load(std::memory_order_relaxed) + more <= kMostHeld;
}

void AsyncSocket::PushHeldOutput() {
    // On the owner's thread at the end of its delivery round.
    if (heldBytes.exchange(0, std::memory_order_relaxed) == 0)
        return;
    CriticalSectionLock send(sendLock);
    const int fd = descriptor.load();
    // Taking the cork off a stream sends what waits in it at once.
    const int off = 0;
    if (fd >= 0 && setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off) != 0)
        Trace("%d AsyncSocket::PushHeldOutput - setsockopt returned %d", fd, errno);
}

uint32_t AsyncSocket::SendStart::At() {
    if (!taken) {
        at = os_clock();
        taken = true;
    }
    return at;
}

bool AsyncSocket::WaitWritable(int fd, SendStart& start, int* error) {
    const uint32_t since = start.At();
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, kSendStepMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            os_print("%d AsyncSocket::DataIndication: select() error %d", fd, *error);
            return false;
        }
        if (ready > 0) {
            if ((p.revents & POLLNVAL) == 0)
                return true;
            os_print("%d AsyncSocket::DataIndication: select() error on socket", fd);
            *error = 0;
            return false;
        }
        if (os_expired(since, kSendBudgetMs)) {
            os_print("%d AsyncSocket::DataIndication: select() timeout, disconnecting", fd);
            *error = 0;
            return false;
        }
    }
}

int AsyncSocket::SendDatagram(OSBuf* buf, const sockaddr_in& to, bool datagramCall) {
    CriticalSectionLock send(sendLock);
    const int fd = descriptor.load();
    const int length = buf->length;
    const ssize_t sent =
        fd < 0 ? -1 : sendto(fd, buf->data, buf->length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int err = fd < 0 ? EBADF : errno;
    if (sent < 0) {
        LogDatagramFailure(buf, to, err, datagramCall);
        buf->Free();
        return kNotSent;
    }
    if (sent != length)
        os_print("%d AsyncSocket::DataIndication: sent %d bytes of %d", fd, static_cast<int>(sent), length);
    buf->Free();
    return kSent;
}

void AsyncSocket::LogDatagramFailure(const OSBuf* buf, const sockaddr_in& to, int err, bool datagramCall) {
    const int fd = descriptor.load();
    char toText[INET_ADDRSTRLEN], fromText[INET_ADDRSTRLEN];
    SockAddr destination(reinterpret_cast<const sockaddr*>(&to)), l = Local();
    destination.AddressStr(toText);
    l.AddressStr(fromText);
    if (!datagramCall) {
        os_print("%d AsyncSocket::DataIndication: sendto() errno=%d to %s:%u from %s:%u", fd, err, toText,
            destination.Port(), fromText, l.Port());
        return;
    }
    os_print("%d AsyncSocket::DatagramIndication: sendto() errno=%d, to %s:%u from %s:%u", fd, err, toText,
        destination.Port(), fromText, l.Port());
    os_print("    sendto(socket=%d, buffer=%p, length=%d, flags=%d, dest_addr=%p (%s:%u), dest_len=%d", fd,
        static_cast<const void*>(buf->data), buf->length, MSG_NOSIGNAL, static_cast<const void*>(&to), toText,
        destination.Port(), static_cast<int>(sizeof to));
}

// ---- The send list, on the monitor thread ---------------------------------------------------

void AsyncSocket::FlushSendList() {
    // A sender on another thread holds the lock: it sends the list itself first.
    if (!TryEnterCriticalSection(&sendLock))
        return;
    const int fd = descriptor.load();
    while (fd >= 0 && FlushOne(fd)) {
    }
    LeaveCriticalSection(&sendLock);
}

bool AsyncSocket::FlushOne(int fd) {
    OSBuf* buf;
    {
        CriticalSectionLock lock(socketLock);
        buf = static_cast<OSBuf*>(sendList.FirstObject());
    }
    if (buf == nullptr)
        return false;
    const int length = buf->length;
    const ssize_t sent = SendSome(fd, buf);
    char to[INET_ADDRSTRLEN], from[INET_ADDRSTRLEN];
    if (sent < 0) {
        if (errno == EINTR)
            return true;
        if (WouldBlock(errno))
            return false;
        SockAddr r = Remote(), l = Local();
        os_print("%d AsyncSocket::MonitorThread - send() errno=%d to %s:%u from %s:%u", fd, errno, r.AddressStr(to),
            r.Port(), l.AddressStr(from), l.Port());
        state.store(kClosing);
        return false;
    }
    if (sent == length) {
        CriticalSectionLock lock(socketLock);
        sendList.Remove(buf);
        buf->Free();
        return true;
    }
    SockAddr r = Remote(), l = Local();
    os_print("%d AsyncSocket::MonitorThread - partial send (%d/%d) to %s:%u from %s:%u", fd, static_cast<int>(sent),
        length, r.AddressStr(to), r.Port(), l.AddressStr(from), l.Port());
    buf->data += sent;
    buf->length = static_cast<unsigned short>(length - sent);
    return false;
}

ssize_t AsyncSocket::SendSome(int fd, OSBuf* buf) {
    if (tls_state.load() != kTlsEstablished)
        return send(fd, buf->data, buf->length, MSG_NOSIGNAL | MSG_DONTWAIT);
    bool wantRead = false;
    const int sent = ssl_info != nullptr ? ssl_info->TryWrite(buf->data, buf->length, &wantRead) : -1;
    if (sent <= 0)
        errno = sent == 0 ? EAGAIN : EPIPE;
    return sent > 0 ? sent : -1;
}
