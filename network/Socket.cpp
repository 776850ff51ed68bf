/*
 * Runs IPv4 stream and datagram sockets that exchange OSBuf messages. The constructors open and
 * bind a descriptor and then connect or listen, or adopt one from Accept; when a step after
 * opening goes wrong, Fail leaves kClosed behind. Sockets join a shared list on construction and
 * leave it on destruction, both under cs. Buffers handed to the sending methods become theirs and
 * must not be touched afterwards. A failed send or recv marks the socket kClosed but leaves the
 * descriptor open until Close or the destructor.
 */
#include "network/Socket.h"

#include "common/DottedIPv4.h"
#include "kernel/KernelCfg.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

NoDestructor<CRITICAL_SECTION> registry_lock;
NoDestructor<OSIndirectList> registry;
std::once_flag registry_once;

// Two threads may make their first socket at once.
void InitRegistry() {
    std::call_once(registry_once, [] { InitializeCriticalSection(&registry_lock.value); });
}

constexpr int kConnectMs = 2000;
constexpr int kPartMs = 10000;
constexpr int kSendTimeoutS = 5;

// The most one receive takes: the largest message buffer holds one byte
// less than its data size.
int MaxRead() { return static_cast<int>(KERNELCFG->bufSize[3]) - 1; }

}  // namespace

CRITICAL_SECTION& Socket::cs = registry_lock.value;
OSIndirectList& Socket::socket_list = registry.value;
std::atomic<unsigned long> Socket::local_ipaddr{0};

bool Socket::Init(unsigned long address) {
    if (address != 0)
        local_ipaddr.store(address);
    InitRegistry();
    return true;
}

// ---- Construction ---------------------------------------------------------------

void Socket::Register() {
    // A socket may be made before Init has run, so the lock is made ready here before it is taken.
    InitRegistry();
    CriticalSectionLock lock(cs);
    socket_list.Append(this);
}

bool Socket::Open(int kind, int protocol) {
    descriptor = socket(AF_INET, kind | SOCK_CLOEXEC, protocol);
    if (descriptor < 0) {
        os_print("Socket: socket() error %d", errno);
        return false;
    }
    return true;
}

// Must run before bind: SO_REUSEADDR then lets a port be taken again while old connections on it
// are still in TIME_WAIT.
void Socket::Options() {
    timeval timeout{kSendTimeoutS, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int on = 1;
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void Socket::Fail() {
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
    state = kClosed;
}

// Asks the system for the real binding, which fills in a port left as 0 at bind. On failure local
// keeps its earlier value.
bool Socket::ReadLocal(const char* who) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        os_print("%s getsockname() error %d", who, errno);
        return false;
    }
    local = reinterpret_cast<const sockaddr*>(&address);
    return true;
}

bool Socket::Resolve(const char* host) {
    unsigned long address = 0;
    if (host == nullptr)
        host = "";
    if (std::isdigit(static_cast<unsigned char>(host[0])) != 0) {
        // Never looked up by name, even when it is not a valid address.
        uint32_t parsed = 0;
        if (ReadDottedIPv4(host, &parsed))
            address = parsed;
    } else if (host[0] != '\0') {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = type == UDP ? SOCK_DGRAM : SOCK_STREAM;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
            address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
            hostName = found->ai_canonname != nullptr ? found->ai_canonname : host;
        }
        if (found != nullptr)
            freeaddrinfo(found);
    }
    if (address == 0) {
        os_print("Socket: couldn't resolve host %s", host);
        return false;
    }
    remote.SetAddress(address);
    return true;
}

// Starts the connection without blocking, so that poll bounds the wait instead of the system's own
// connect timeout. An immediate success leaves error at 0 and skips the poll.
void Socket::ConnectWithin2s() {
    const int flags = fcntl(descriptor, F_GETFL, 0);
    fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (connect(descriptor, remote, sizeof(sockaddr_in)) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd waiting{descriptor, POLLOUT, 0};
            int ready;
            do {
                ready = poll(&waiting, 1, kConnectMs);
            } while (ready < 0 && errno == EINTR);
            // Stands when poll returns 0. A writable descriptor says only that the attempt is
            // over, so SO_ERROR then tells how: 0 when connected, otherwise the cause, such as
            // ECONNREFUSED.
            error = ETIMEDOUT;
            if (ready > 0) {
                socklen_t length = sizeof error;
                if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            } else if (ready < 0) {
                error = errno;
            }
        }
    }
    // DataIndication takes EAGAIN for a lost connection and so counts on a blocking descriptor;
    // the old flags come back on success and failure alike.
    fcntl(descriptor, F_SETFL, flags);
    if (error != 0 && error != EISCONN) {
        ReadLocal("Socket:");
        os_print("Socket::Socket() connect() error %d to %08lx:%u from %08lx:%u", error, remote.Address(), remote.Port(),
            local.Address(), local.Port());
        Fail();
        return;
    }
    ReadLocal("Socket:");
    state = kConnected;
}

// Binding to port 0 lets the system pick the port. Registration comes first, so a socket that
// fails later is still in the list and the destructor's Remove has its match.
Socket::Socket(Type t, const char* host, unsigned short port) : type(t), sendStream(1, 0) {
    Register();
    if (!Open(type == UDP ? SOCK_DGRAM : SOCK_STREAM, 0))
        return;
    Options();
    SockAddr bindTo(local_ipaddr.load(), 0);
    if (bind(descriptor, bindTo, sizeof(sockaddr_in)) != 0) {
        os_print("Socket: bind() error %d for %08lx", errno, local_ipaddr.load());
        Fail();
        return;
    }
    if (!Resolve(host)) {
        Fail();
        return;
    }
    remote.SPort(port);
    // A datagram socket only notes its peer in remote here. Without a later Connect, the send in
    // DataIndication has no destination; SendTo names its own.
    if (type == UDP)
        return;
    ConnectWithin2s();
}

Socket::Socket(Type t, unsigned short port, bool listening, unsigned long address)
    : type(t), sendStream(1, 0) {
    Register();
    const bool udp = type == UDP;
    if (!Open(udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP))
        return;
    local.Set(address != 0 ? address : local_ipaddr.load(), port);
    Options();
    if (bind(descriptor, local, sizeof(sockaddr_in)) != 0) {
        os_print("Socket: bind() error %d for port %d", errno, port);
        Fail();
        return;
    }
    ReadLocal("Socket:");
    if (listening && listen(descriptor, 4) != 0) {
        os_print("Socket: listen() error %d", errno);
        Fail();
        return;
    }
    state = kOpen;
}

// Takes over a connected descriptor and closes it in the end. A missing or too short peer leaves
// remote unfilled.
Socket::Socket(Type t, int fd, const sockaddr_in* peer, int length) : type(t), sendStream(1, 0) {
    Register();
    descriptor = fd;
    if (peer != nullptr && length >= static_cast<int>(sizeof(sockaddr_in)))
        remote = reinterpret_cast<const sockaddr*>(peer);
    state = kConnected;
}

Socket::~Socket() {
    Close();
    sendStream.Flush();
    // A thread that holds cs while it walks the list keeps this object from being freed under it,
    // though it may find it closed already.
    CriticalSectionLock lock(cs);
    socket_list.Remove(this);
}

// ---- Connections ------------------------------------------------------------------

Socket* Socket::Accept() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
        fd = accept4(descriptor, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        os_print("Socket::Accept: accept() %d", errno);
        return nullptr;
    }
    // The new socket owns fd and is the caller's to delete. A failed accept leaves this listener's
    // state alone.
    return new Socket(Accepted, fd, &peer, static_cast<int>(length));
}

// Uses a plain connect without the poll of ConnectWithin2s and returns the errno of a failure,
// after which the descriptor stays open. On a datagram socket it fixes the peer that send uses.
int Socket::Connect(unsigned long address, unsigned short port) {
    remote.Set(address, port);
    if (connect(descriptor, remote, sizeof(sockaddr_in)) != 0) {
        const int error = errno;
        ReadLocal("Socket:");
        os_print("Socket::Connect(addr,port) connect() error %d to %08lx:%u from %08lx:%u", error, remote.Address(),
            remote.Port(), local.Address(), local.Port());
        return error;
    }
    ReadLocal("Socket::Connect:");
    state = kConnected;
    return 0;
}

void Socket::Close() {
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
    state = kClosed;
}

// ---- Sending --------------------------------------------------------------------------

int Socket::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    // A partial send goes on with the rest: a reply must never be cut.
    const unsigned char* p = buf->data;
    size_t left = buf->length;
    while (left > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE result instead of a SIGPIPE, which by
        // default ends the process. If 600 of 1000 bytes are taken, the next round offers the
        // remaining 400.
        const ssize_t sent = send(descriptor, p, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            os_print("Socket::DataIndication: send() error %d to %08lx:%u from %08lx:%u", sent < 0 ? errno : 0,
                remote.Address(), remote.Port(), local.Address(), local.Port());
            state = kClosed;
            buf->Free();
            return 2;
        }
        p += sent;
        left -= static_cast<size_t>(sent);
    }
    buf->Free();
    return 0;
}

int Socket::DataExpeditedIndication(OSBuf* buf) {
    if (buf != nullptr)
        buf->Free();
    return 0;
}

int Socket::DatagramIndication(OSBuf* buf, void*, void*) { return DataExpeditedIndication(buf); }

int Socket::SendTo(OSBuf* buf, unsigned long address, unsigned short port) {
    if (buf == nullptr)
        return 0;
    SockAddr to(address, port);
    ssize_t sent;
    do {
        sent = sendto(descriptor, buf->data, buf->length, MSG_NOSIGNAL, to, sizeof(sockaddr_in));
    } while (sent < 0 && errno == EINTR);
    buf->Free();
    if (sent < 0) {
        os_print("Socket::SendTo: sendto() error %d to %08lx:%u from %08lx:%u", errno, address, port, local.Address(),
            local.Port());
        state = kClosed;
        return 2;
    }
    return 0;
}

int Socket::Queue(OSBuf* buf) {
    // The buffer waits here until FlushQueue; nothing is sent yet.
    if (buf != nullptr)
        sendStream.OSQueue::Append(buf);
    return 0;
}

int Socket::FlushQueue(bool trace) {
    if (trace) {
        unsigned long queued = 0;
        OSListIterator it(&sendStream);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            queued += static_cast<OSBuf*>(o)->length;
        os_print("Socket::FlushQueue() size=%d to %s", static_cast<int>(queued), RemoteIPText());
    }
    while (OSListObj* first = sendStream.FirstObject()) {
        auto* buf = static_cast<OSBuf*>(first);
        // Unlinked first, because DataIndication frees the buffer and the list would be left
        // pointing at it.
        sendStream.OSQueue::Remove(buf);
        DataIndication(buf);
    }
    return 0;
}

// ---- Receiving ----------------------------------------------------------------------------

int Socket::WaitReadable(int milliseconds) {
    // Answers 1 for readable or hung up, 0 when the time ran out, -1 when poll failed, -2 for
    // urgent data or an error with nothing to read, and -3 for a missing or unusable descriptor.
    // State is left to the two RecWait methods.
    if (descriptor < 0)
        return -3;
    pollfd waiting{descriptor, POLLIN | POLLPRI, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return 0;
    if (ready < 0) {
        os_print("Socket::RecWait: select() %d", errno);
        return -1;
    }
    // A closed or reset peer reads as readable: recv then tells which.
    if ((waiting.revents & (POLLIN | POLLHUP)) != 0)
        return 1;
    if ((waiting.revents & (POLLPRI | POLLERR)) != 0)
        return -2;
    return -3;
}

// Returns one buffer of what has arrived, or null. Null alone does not mean the connection ended:
// after a timeout, a failed poll or a failed allocation state stays as it was, otherwise it turns
// kClosed.
OSBuf* Socket::RecWait(int milliseconds) {
    const int ready = WaitReadable(milliseconds);
    if (ready == 0 || ready == -1)
        return nullptr;
    if (ready == -2) {
        os_print("Socket::RecWait: exception condition on socket");
        state = kClosed;
        return nullptr;
    }
    if (ready == -3) {
        os_print("Socket::RecWait: socket not ready");
        state = kClosed;
        return nullptr;
    }
    int available = 0;
    if (ioctl(descriptor, FIONREAD, &available) != 0) {
        os_print("Socket::RecWait: ioctlsocket(FIONREAD) %d", errno);
        state = kClosed;
        return nullptr;
    }
    // A stream that polls readable with nothing to read has been closed by its peer.
    if (available <= 0) {
        state = kClosed;
        return nullptr;
    }
    const int want = available < MaxRead() ? available : MaxRead();
    OSBuf* buf = OSBuf::TryAlloc(want);
    if (buf == nullptr)
        return nullptr;  // the bytes stay queued in the socket; TryAlloc logged the drop
    // Places the data at the end of the area, leaving the free room in front: with size 2048 and
    // want 100 it starts at offset 1948.
    buf->data = buf->area + (buf->size - want);
    ssize_t got;
    do {
        // For a datagram MSG_TRUNC makes recv return the full length even when less was copied,
        // which is how the cut below is noticed. On a TCP stream the flag would throw the bytes
        // away.
        got = recv(descriptor, buf->data, static_cast<size_t>(want), type == UDP ? MSG_TRUNC : 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        os_print("Socket::RecWait: recv %d", errno);
        buf->Free();
        state = kClosed;
        return nullptr;
    }
    if (got > want) {
        // Only a datagram can be longer than what was taken.
        os_print("Socket::RecWait: datagram of %d bytes cut to %d", static_cast<int>(got), want);
        got = want;
    } else if (got < want) {
        os_print("Socket::RecWait: expected %d, got %d", want, static_cast<int>(got));
    }
    buf->length = static_cast<unsigned short>(got);
    return buf;
}

// Zero or less switches the deadline off. Reads do not restart it, so several fixed-length reads
// in a row share one allowance.
void Socket::SetDeadline(int milliseconds) {
    deadlineMs = milliseconds > 0 ? milliseconds : 0;
    deadlineStart = os_clock();
}

// Gives -1 when no deadline is set and 0 once it has passed.
int Socket::DeadlineLeft() const {
    if (deadlineMs == 0)
        return -1;
    // Unsigned 32-bit subtraction survives a wrap of the clock: from 0xFFFFFF00 to 0x00000100 it
    // gives 512.
    const uint32_t elapsed = os_clock() - deadlineStart;
    return elapsed >= static_cast<uint32_t>(deadlineMs) ? 0 : deadlineMs - static_cast<int>(elapsed);
}

// Leaves state alone, so the connection still counts as open. Bytes read before the timeout are
// gone from the socket, and their number is not returned.
int Socket::TimeOut() {
    timedOut = true;
    return kReadTimeout;
}

int Socket::RecWait(unsigned char* buffer, int length) {
    timedOut = false;
    if (length <= 0)
        return kReadDone;
    int got = 0;
    while (got < length) {
        if (DeadlineLeft() == 0)
            return TimeOut();
        // Whatever is queued already is taken without a wait.
        const ssize_t n = recv(descriptor, buffer + got, static_cast<size_t>(length - got), MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            state = kClosed;
            return kReadError;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            os_print("Socket::RecWait: recv %d", errno);
            state = kClosed;
            return kReadError;
        }
        const int left = DeadlineLeft();
        const int ready = WaitReadable(left >= 0 && left < kPartMs ? left : kPartMs);
        if (ready == 0) {
            // With 3000 ms left the wait is 3000, and an empty result goes back to the deadline
            // check, which ends the read. With 25000 left, or no deadline, the wait is kPartMs and
            // that much silence is itself the timeout.
            if (left < 0 || left >= kPartMs)
                return TimeOut();
            continue;  // the deadline is looked at again
        }
        if (ready == -2) {
            os_print("Socket::RecWait: exception condition on socket");
            state = kClosed;
            return kReadException;
        }
        if (ready != 1) {
            os_print("Socket::RecWait: socket not ready");
            state = kClosed;
            return kReadNotReady;
        }
    }
    // Bytes that came in after the deadline are late all the same.
    if (DeadlineLeft() == 0)
        return TimeOut();
    return kReadDone;
}

// ---- Addresses ------------------------------------------------------------------------------

const char* Socket::RemoteIPText() { return remote.AddressStr(nullptr); }

// Null unless Resolve looked a name up; an address given in digits leaves hostName empty.
const char* Socket::RemoteHostname() const { return hostName.empty() ? nullptr : hostName.c_str(); }

unsigned long Socket::LocalIP_n() {
    // A socket bound to no particular address may read 0 until it is connected, so while local is
    // 0 the system is asked again.
    if (local.Address() == 0 && descriptor >= 0)
        ReadLocal("Socket::LocalIP_n:");
    return local.AddressNet();
}

unsigned long Socket::LocalIP_h() { return ntohl(static_cast<uint32_t>(LocalIP_n())); }
