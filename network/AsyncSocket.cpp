#include "network/AsyncSocket.h"

#include "kernel/KernelCfg.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocketMonitor.h"
#include "network/DNSEntry.h"
#include "network/RingBuffer.h"
#include "network/SSLInfo.h"
#include "platform/NetInterfaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <typeinfo>
#include <unordered_set>

namespace {

// The monitor and resolver threads use the registry lock until the process ends.
NoDestructor<CRITICAL_SECTION> registry_lock;

}  // namespace

CRITICAL_SECTION& AsyncSocket::cs = registry_lock.value;
OSIndirectList* AsyncSocket::sockets = nullptr;
pthread_t AsyncSocket::monitor_thread{};
std::atomic<bool> AsyncSocket::monitor_stop{true};
std::atomic<bool> AsyncSocket::AsyncInitDone{false};
std::atomic<int> AsyncSocket::sigfd{-1};
std::atomic<int> AsyncSocket::sigpipefd{-1};
std::atomic<int> AsyncSocket::trace{0};
OSTimerTrigger* AsyncSocket::dnstrigger = nullptr;
std::atomic<unsigned long> AsyncSocket::local_ipaddr{0};
char AsyncSocket::local_ifname[32] = "";
std::atomic<bool> AsyncSocket::real_hardware{false};

namespace {

// A read takes at most this much unless big buffers are set.
constexpr int kMaxRead = 1600;
// From this size on a big-buffer read takes a heap block, so that the pools
// need no buffer larger than their largest.
constexpr int kLargeRead = 1680;
// A buffer's length is 16 bits.
constexpr int kMaxBlock = 65535;
constexpr unsigned short kPackLimit = 1400;
constexpr int kStopReadingAt = 10;
constexpr int kResumeReadingAt = 2;
constexpr uint32_t kDeliveryBudgetMs = 100;
constexpr uint32_t kSendBudgetMs = 5000;
constexpr int kSendStepMs = 100;
// A socket whose read found no free buffer waits this long before it tries
// again; the bytes stay in the system's socket buffer meanwhile.
constexpr uint32_t kStallMs = 20;
// A listener whose accept fails (out of descriptors) waits this long.
constexpr uint32_t kAcceptBackoffMs = 100;
constexpr int kListenBacklog = 4;
constexpr int kSourceBytes = static_cast<int>(sizeof(sockaddr_in));
constexpr int kEventBytes = 6;

std::atomic<uint64_t> next_generation{1};
// Generations of the sockets not yet deleted. Its own lock, not the registry
// lock, which the monitor thread holds for whole rounds: a delivery loop asks
// after every buffer.
std::mutex* live_lock = new std::mutex();
std::unordered_set<uint64_t>* live = new std::unordered_set<uint64_t>();
std::mutex init_mutex;
unsigned char hardware_prefix[3];
bool hardware_prefix_set = false;
std::atomic<bool> mac_failure_logged{false};

unsigned Octet(unsigned long address, int shift) { return static_cast<unsigned>((address >> shift) & 0xFF); }

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

void FreeBlock(OSObj*, void* block, unsigned long) { delete[] static_cast<unsigned char*>(block); }

// Writes an in-band event into a buffer: its bytes lie at the data position,
// outside the counted length.
void WriteEvent(OSBuf* buf, unsigned char reason, int value) {
    buf->data = buf->area + buf->size - kEventBytes;
    buf->length = 0;
    buf->data[0] = reason == 0 ? 0 : 1;
    buf->data[1] = reason;
    const uint32_t v = static_cast<uint32_t>(value);
    buf->data[2] = static_cast<unsigned char>(v >> 24);
    buf->data[3] = static_cast<unsigned char>(v >> 16);
    buf->data[4] = static_cast<unsigned char>(v >> 8);
    buf->data[5] = static_cast<unsigned char>(v);
}

}  // namespace

// ---- Construction and release ----------------------------------------------------

AsyncSocket::AsyncSocket(bool async)
    : async(async), acceptQueue(0), receiveQueue(0), generation(next_generation.fetch_add(1)) {
    Init();
    InitializeCriticalSection(&socketLock);
    InitializeCriticalSection(&sendLock);
    OSObj* self = reinterpret_cast<OSObj*>(this);
    receiveTrigger = new OSQTrigger(&receiveQueue, 1, 0, 0);
    receiveTrigger->SetCallback(_QCallback, self, nullptr, 0);
    acceptTrigger = new OSQTrigger(&acceptQueue, 1, 0, 0);
    acceptTrigger->SetCallback(_ListenQCallback, self, nullptr, 0);
    // Period 0: it never expires and runs only when the resolver's answer fires it.
    dnsTrigger = new OSTimerTrigger(0, 1);
    dnsTrigger->SetCallback(_DNSCallback, self, nullptr, 0);
    dnsTrigger->Clear();
    {
        std::lock_guard<std::mutex> alive(*live_lock);
        live->insert(generation);
    }
    CriticalSectionLock lock(cs);
    sockets->Append(this);
}

AsyncSocket::~AsyncSocket() {
    if (async && !deleteAcknowledged.load())
        os_fatal("%d AsyncSocket::~AsyncSocket - %p, socket not Free'd first!", descriptor.load(),
                 static_cast<void*>(this));
    Trace("%d AsyncSocket::~AsyncSocket - %p, thread %p", descriptor.load(), static_cast<void*>(this),
          reinterpret_cast<void*>(thread));
    // The own thread goes first: it uses the queues and triggers below.
    running.store(false);
    StopOwnThread();
    delete retryTimer;
    {
        // From here on the resolver's delivery no longer fires this socket's trigger.
        std::lock_guard<std::mutex> alive(*live_lock);
        live->erase(generation);
    }
    {
        CriticalSectionLock lock(cs);
        sockets->Remove(this);
    }
    delete dnsTrigger;
    delete receiveTrigger;
    delete acceptTrigger;
    Close();
    {
        CriticalSectionLock lock(socketLock);
        while (auto* link = static_cast<SocketLink*>(acceptQueue.FirstObject())) {
            acceptQueue.Remove(link);
            close(link->descriptor);
            delete link;
        }
        while (auto* buf = static_cast<OSBuf*>(receiveQueue.FirstObject())) {
            receiveQueue.Remove(buf);
            buf->Free();
        }
        while (auto* buf = static_cast<OSBuf*>(sendList.FirstObject())) {
            sendList.Remove(buf);
            buf->Free();
        }
    }
    if (pendingReceive != nullptr)
        pendingReceive->Free();
    if (ring != nullptr) {
        ring->CancelWake();
        ring->Free();
    }
    if (threadWake >= 0)
        close(threadWake);
    DeleteCriticalSection(&sendLock);
    DeleteCriticalSection(&socketLock);
    Trace("%d AsyncSocket::~AsyncSocket Done", descriptor.load());
}

void AsyncSocket::Free(AsyncSocket* socket) {
    if (socket != nullptr)
        socket->Free();
}

void AsyncSocket::Free() {
    if (async) {
        Trace("AsyncSocket::Free - delete of %p delayed...", static_cast<void*>(this));
        Close();
        deleteRequested.store(true);
        Trace("AsyncSocket::Free - waking monitor thread");
        if (!AsyncSocketMonitor::WaitForRelease(this)) {
            // No monitor thread any more (the layer was cleaned up): nobody else holds the socket.
            CriticalSectionLock lock(cs);
            sockets->Remove(this);
            deleteAcknowledged.store(true);
        }
    }
    Trace("AsyncSocket::Free - deleting %p", static_cast<void*>(this));
    delete this;
}

void AsyncSocket::Close() {
    Trace("%d AsyncSocket::Close - thread %p, running %d", descriptor.load(), reinterpret_cast<void*>(thread),
          running.load() ? 1 : 0);
    running.store(false);
    reading.store(false);
    state.store(kClosing);
    if (retryTimer != nullptr)
        retryTimer->Cancel();
    // The own thread has let go of the descriptor before it is closed, so that
    // it never reads from a new socket that is given the same number.
    StopOwnThread();
    const int fd = descriptor.load();
    {
        // The peer hears TLS's close notification while the descriptor is still open.
        CriticalSectionLock registry(cs);
        if (ssl_info != nullptr)
            ssl_info->Stop();
    }
    // Shutting down first wakes a sender that waits inside the descriptor;
    // the descriptor itself is closed only once the sender has left it.
    if (fd >= 0 && shutdown(fd, SHUT_RDWR) != 0)
        Trace("%d AsyncSocket::Close - shutdown returned %d", fd, errno);
    CloseDescriptor();
    tls_state.store(kTlsNone);
    state.store(kIdle);
}

void AsyncSocket::CloseDescriptor() {
    // The registry lock keeps the monitor thread out of the descriptor; the
    // send lock waits for a sender inside it, which the shutdown has woken.
    CriticalSectionLock registry(cs);
    CriticalSectionLock send(sendLock);
    if (ssl_info != nullptr) {
        Trace("%d AsyncSocket::Close - ssl_info %p", descriptor.load(), static_cast<void*>(ssl_info));
        delete ssl_info;
        ssl_info = nullptr;
    }
    if (tlsEvent != nullptr) {
        tlsEvent->Free();
        tlsEvent = nullptr;
    }
    const int fd = descriptor.exchange(-1);
    if (fd >= 0)
        close(fd);
}

void AsyncSocket::Shutdown() {
    const int fd = descriptor.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

// ---- Opening -------------------------------------------------------------------------

void AsyncSocket::SetNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return;
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

int AsyncSocket::Create(int type, unsigned short port, unsigned long address, bool reuse) {
    return Open("Create", type, port, address, reuse, false);
}

int AsyncSocket::CreateRealTime(int type, unsigned short port, unsigned long address, bool reuse) {
    Trace("%d AsyncSocket::CreateRealTime(%d,%d,%08lx,%d)", descriptor.load(), type, port, address, reuse ? 1 : 0);
    const int result = Open("CreateRealTime", type, port, address, reuse, true);
    if (result == 0) {
        const SockAddr bound = Local();
        Trace("%d AsyncSocket::CreateRealTime() local_sin %d %08lx", descriptor.load(), bound.Port(),
              bound.Address());
    }
    return result;
}

int AsyncSocket::Open(const char* name, int type, unsigned short port, unsigned long address, bool reuse,
                      bool realTime) {
    if (address == 0)
        address = local_ipaddr.load();
    if (descriptor.load() < 0) {
        this->type = type;
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            const int err = errno;
            os_print("%d AsyncSocket::%s  type=%d port=%d addr=%08lx resuse=%d - SOCKET failed %d", -1, name, type,
                     port, address, reuse ? 1 : 0, err);
            return err;
        }
        descriptor.store(fd);
    }
    const int fd = descriptor.load();
    SockAddr local(address, port);
    {
        CriticalSectionLock lock(socketLock);
        local_sin = local;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (this->type == SOCK_STREAM || reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (async)
        SetNonBlocking(fd, true);
    if (!realTime) {
        timeval timeout{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    if (bind(fd, local, sizeof(sockaddr_in)) != 0) {
        const int err = errno;
        os_print("%d AsyncSocket::%s  type=%d port=%d addr=%08lx resuse=%d - BIND failed %d", fd, name, type, port,
            address, reuse ? 1 : 0, err);
        return err;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        os_print("%d AsyncSocket::%s  type=%d port=%d addr=%08lx resuse=%d - getsockname() %s %d", fd, name, type, port,
            address, reuse ? 1 : 0, realTime ? "failed" : "error", errno);
    } else {
        CriticalSectionLock lock(socketLock);
        local_sin = reinterpret_cast<sockaddr*>(&bound);
    }
    state.store(kIdle);
    disconnected.store(false);
    connectError.store(0);
    if (this->type == SOCK_DGRAM && !realTime)
        StartTask();
    return 0;
}

int AsyncSocket::Create(int type, int fd) {
    this->type = type;
    descriptor.store(fd);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        os_print("%d AsyncSocket::Create(skt) - getsockname() error %d", fd, errno);
    } else {
        CriticalSectionLock lock(socketLock);
        local_sin = reinterpret_cast<sockaddr*>(&bound);
    }
    if (async)
        SetNonBlocking(fd, true);
    state.store(kIdle);
    disconnected.store(false);
    return 0;
}

int AsyncSocket::CreateMulticast(SockAddr& group, MulticastFlags flags, SockAddr* interface) {
    return OpenMulticast("CreateMulticast", group, flags, interface, false);
}

int AsyncSocket::CreateMulticastRealTime(SockAddr& group, MulticastFlags flags, SockAddr* interface) {
    return OpenMulticast("CreateMulticastRealTime", group, flags, interface, true);
}

int AsyncSocket::OpenMulticast(const char* name, SockAddr& group, MulticastFlags flags, SockAddr* interface,
                               bool realTime) {
    type = SOCK_DGRAM;
    if (descriptor.load() < 0)
        descriptor.store(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = descriptor.load();
    Trace("%d AsyncSocket::%s(%d,%08lx,%d)", fd, name, group.Port(), group.Address(), static_cast<int>(flags));
    if (fd < 0) {
        os_print("%d AsyncSocket::%s - %s error %d", -1, name, realTime ? "WSASocket" : "SOCKET", errno);
        return -1;
    }
    disconnected.store(false);
    connectError.store(0);
    if (flags == MulticastSend) {
        // Sent from whatever port the system gives at the first send; a
        // sender neither binds nor joins, so it never receives.
        {
            CriticalSectionLock lock(socketLock);
            local_sin = SockAddr(local_ipaddr.load(), 0);
        }
        Connect(group.Address(), group.Port());
    } else {
        {
            CriticalSectionLock lock(socketLock);
            local_sin = group;
            if (flags == MulticastReceive)
                remote = SockAddr();
        }
        if (flags == MulticastSendReceive)
            Connect(group.Address(), group.Port());
        // Others on this host may listen to the same group and port.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, group, sizeof(sockaddr_in)) != 0)
            os_print("%d AsyncSocket::%s Bind failed with %d", fd, name, errno);
        const int err = JoinGroup(name, group, interface);
        if (err != 0)
            return err;
    }
    if (async)
        SetNonBlocking(fd, true);
    if (realTime)
        return 0;
    state.store(kConnected);
    if (flags != MulticastSend)
        StartTask();
    return 0;
}

int AsyncSocket::JoinGroup(const char* name, const SockAddr& group, SockAddr* interface) {
    const int fd = descriptor.load();
    const unsigned long ifaddr = interface != nullptr ? interface->Address() : LookupIface(0xFFFFFFFFu);
    if (!real_hardware.load()) {
        os_print("%d AsyncSocket::%s IP_ADD_MEMBERSHIP %08lx %08lx", fd, name, group.Address(), ifaddr);
        Trace("%d AsyncSocket::%s ADD_MEMBERSHIP on %08lx", fd, name, ifaddr);
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = static_cast<in_addr_t>(group.AddressNet());
        membership.imr_interface.s_addr = htonl(static_cast<uint32_t>(ifaddr));
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0)
            return 0;
        const int err = errno;
        os_print("%d AsyncSocket::%s ADD_MEMBERSHIP failed with %d", fd, name, err);
        return err;
    }
    // The desk phones join by interface index. A system interface's address
    // carries no port, so one given with a port matches none (index 0).
    const unsigned short port = interface != nullptr ? interface->Port() : 0;
    const unsigned index = port == 0 ? platform::InterfaceIndex(platform::InterfaceWithAddress(
                                           static_cast<uint32_t>(ifaddr)))
                                     : 0;
    os_print("%d AsyncSocket::%s MCAST_JOIN_GROUP %08lx, iface %u", fd, name, group.Address(), index);
    group_req request{};
    request.gr_interface = index;
    std::memcpy(&request.gr_group, &group.In(), sizeof(sockaddr_in));
    if (setsockopt(fd, IPPROTO_IP, MCAST_JOIN_GROUP, &request, sizeof request) == 0)
        return 0;
    const int err = errno;
    os_print("%d AsyncSocket::%s MCAST_JOIN_GROUP failed with %d", fd, name, err);
    return err;
}

int AsyncSocket::Connect(SockAddr& address) { return Connect(address.Address(), address.Port()); }

int AsyncSocket::Connect(unsigned long address, unsigned short port) {
    SockAddr to(address, port);
    {
        CriticalSectionLock lock(socketLock);
        remote = to;
    }
    const int fd = descriptor.load();
    if (to.IsMulticast() && fd >= 0) {
        in_addr local{};
        local.s_addr = htonl(static_cast<uint32_t>(LookupIface(0xFFFFFFFFu)));
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0)
            os_print("%d AsyncSocket::Connect MULTICAST_IF failed with error %d", fd, errno);
        const unsigned char ttl = 64;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
            os_print("%d AsyncSocket::Connect MULTICAST_TTL failed with error %d", fd, errno);
    }
    if (type == SOCK_STREAM)
        StartTask();
    else
        state.store(kConnected);
    return 0;
}

int AsyncSocket::Connect(const char* host, unsigned short port) {
    const char* text = host != nullptr ? host : "";
    unsigned long address = 0;
    const bool dotted = SockAddr::ParseDotted(text, &address);
    if (dotted && address != 0)
        return Connect(address, port);
    if (!dotted && *text != 0) {
        {
            CriticalSectionLock lock(socketLock);
            remote.SPort(port);
        }
        const unsigned long address = DNSEntry::Lookup(text, this);
        if (address != 0)
            DNSResult(text, address);
        return 0;
    }
    os_print("%d AsyncSocket: couldn't resolve host %s", descriptor.load(), text);
    CloseDescriptor();
    return -1;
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
    StartTask();
    return 0;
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

void AsyncSocket::StartTask() {
    // A synchronous socket's thread is started without the registry lock: an
    // old thread that has ended is joined first.
    if (!async) {
        StartOwnThread();
        return;
    }
    CriticalSectionLock lock(cs);
    if (!listening.load())
        reading.store(true);
    running.store(true);
    WakeMonitorThread();
}

// ---- Sending ----------------------------------------------------------------------------

int AsyncSocket::DataIndication(OSBuf* buf) {
    if (buf == nullptr)
        return kNotSent;
    if (state.load() == kClosing) {
        buf->Free();
        return kNotSent;
    }
    if (trace.load() >= 2) {
        char to[INET_ADDRSTRLEN], from[INET_ADDRSTRLEN];
        SockAddr r = Remote(), l = Local();
        Trace("%d AsyncSocket::DataIndication - Sending %d bytes to %s:%u from %s:%u", descriptor.load(), buf->length,
              r.AddressStr(to), r.Port(), l.AddressStr(from), l.Port());
        OSBuf::print_area(buf->data, buf->length);
    }
    if (type == SOCK_DGRAM)
        return SendDatagram(buf, Remote().In(), false);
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

void AsyncSocket::QueueOutput(OSBuf* buf) {
    // The socket lock is held.
    auto* last = static_cast<OSBuf*>(sendList.LastObject());
    if (last != nullptr)
        buf = last->Compact(buf, kPackLimit);
    if (buf != nullptr)
        sendList.Append(buf);
}

bool AsyncSocket::SendAll(OSBuf* buf, uint32_t start, int* error) {
    // The send lock is held, so the descriptor cannot be closed under us.
    // Each send is tried at once; only a full socket makes it wait. A TLS
    // session waits the same way, bounded, inside its own write.
    if (tls_state.load() == kTlsEstablished) {
        *error = 0;
        return ssl_info != nullptr && ssl_info->Write(buf->data, buf->length) == 0;
    }
    while (buf->length > 0) {
        const int fd = descriptor.load();
        if (fd < 0 || tls_state.load() != kTlsNone) {
            *error = 0;
            return false;
        }
        const ssize_t sent = send(fd, buf->data, buf->length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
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

bool AsyncSocket::WaitWritable(int fd, uint32_t start, int* error) {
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
        if (os_expired(start, kSendBudgetMs)) {
            os_print("%d AsyncSocket::DataIndication: select() timeout, disconnecting", fd);
            *error = 0;
            return false;
        }
    }
}

bool AsyncSocket::SendQueued(uint32_t start, int* error) {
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

int AsyncSocket::SendQueuedThenBuffer(OSBuf* buf) {
    // Output queued before the connection came up goes first, so that the
    // bytes keep their order whoever sends them.
    const uint32_t start = os_clock();
    int error = 0;
    const bool sent = SendQueued(start, &error) && SendAll(buf, start, &error);
    buf->Free();
    if (sent)
        return kSent;
    state.store(kClosing);
    QueueDisconnect(ReasonError, error);
    return kFailed;
}

int AsyncSocket::SendDatagram(OSBuf* buf, const sockaddr_in& to, bool datagramCall) {
    CriticalSectionLock send(sendLock);
    const int fd = descriptor.load();
    const int length = buf->length;
    const ssize_t sent =
        fd < 0 ? -1 : sendto(fd, buf->data, buf->length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int err = fd < 0 ? EBADF : errno;
    if (sent < 0) {
        char toText[INET_ADDRSTRLEN], fromText[INET_ADDRSTRLEN];
        SockAddr destination(reinterpret_cast<const sockaddr*>(&to)), l = Local();
        destination.AddressStr(toText);
        l.AddressStr(fromText);
        if (datagramCall) {
            os_print("%d AsyncSocket::DatagramIndication: sendto() errno=%d, to %s:%u from %s:%u", fd, err, toText,
                destination.Port(), fromText, l.Port());
            os_print("    sendto(socket=%d, buffer=%p, length=%d, flags=%d, dest_addr=%p (%s:%u), dest_len=%d", fd,
                static_cast<void*>(buf->data), length, MSG_NOSIGNAL, static_cast<const void*>(&to), toText,
                destination.Port(), static_cast<int>(sizeof to));
        } else {
            os_print("%d AsyncSocket::DataIndication: sendto() errno=%d to %s:%u from %s:%u", fd, err, toText,
                destination.Port(), fromText, l.Port());
        }
        buf->Free();
        return kNotSent;
    }
    if (sent != length)
        os_print("%d AsyncSocket::DataIndication: sent %d bytes of %d", fd, static_cast<int>(sent), length);
    buf->Free();
    return kSent;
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
    if (trace.load() >= 2) {
        char toText[INET_ADDRSTRLEN], fromText[INET_ADDRSTRLEN];
        SockAddr d(reinterpret_cast<const sockaddr*>(&destination)), l = Local();
        Trace("%d AsyncSocket::DatagramIndication - Sending %d bytes to %s:%u from %s:%u", descriptor.load(),
              buf->length, d.AddressStr(toText), d.Port(), l.AddressStr(fromText), l.Port());
        OSBuf::print_area(buf->data, buf->length);
    }
    return SendDatagram(buf, destination, true);
}

int AsyncSocket::ConnectIndication(OSIOAddress*) { return 0; }

int AsyncSocket::DisconnectIndication(OSIOReason, int) {
    Shutdown();
    return 0;
}

void AsyncSocket::Bind(OSIO* other) {
    CriticalSectionLock lock(socketLock);
    OSIO::Bind(other);
}

void AsyncSocket::UnBind() {
    CriticalSectionLock lock(socketLock);
    OSIO::UnBind();
}

void AsyncSocket::Attach(OSIO* other) {
    CriticalSectionLock lock(socketLock);
    OSIO::Attach(other);
}

void AsyncSocket::Detach() {
    CriticalSectionLock lock(socketLock);
    OSIO::Detach();
}

// ---- In-band events -------------------------------------------------------------------

OSBuf* AsyncSocket::EventBuffer(unsigned char reason, int value) {
    OSBuf* buf = OSBuf::TryAlloc(kReceiveRoom + kEventBytes);
    if (buf != nullptr)
        WriteEvent(buf, reason, value);
    return buf;
}

bool AsyncSocket::ClaimDisconnect() {
    if (disconnected.exchange(true))
        return false;
    // Nothing is read after the disconnected event, so it comes after all data.
    running.store(false);
    state.store(kClosing);
    return true;
}

void AsyncSocket::QueueDisconnect(unsigned char reason, int value) {
    if (!ClaimDisconnect())
        return;
    OSBuf* buf = EventBuffer(reason, value);
    if (buf != nullptr) {
        ProcessData(buf);
        return;
    }
    pendingValue.store(value);
    pendingReason.store(reason);
    WakeMonitorThread();
}

bool AsyncSocket::RetryPendingEvent() {
    const unsigned char reason = pendingReason.load();
    if (reason == 0)
        return true;
    OSBuf* buf = EventBuffer(reason, pendingValue.load());
    if (buf == nullptr)
        return false;
    pendingReason.store(0);
    ProcessData(buf);
    return true;
}

void AsyncSocket::Stall(uint32_t ms) {
    stalledUntil.store(os_clock() + ms);
    stalled.store(true);
}

// ---- Serving on the monitor thread ---------------------------------------------------

void AsyncSocket::StartConnect() {
    state.store(kConnecting);
    SockAddr to = Remote();
    const int fd = descriptor.load();
    if (connect(fd, to, sizeof(sockaddr_in)) == 0 || errno == EINPROGRESS) {
        char text[INET_ADDRSTRLEN];
        Trace("%d AsyncSocket::MonitorThread - connecting to %s:%u", fd, to.AddressStr(text), to.Port());
        return;
    }
    connectError.store(errno);
    char text[INET_ADDRSTRLEN];
    os_print("%d AsyncSocket::MonitorThread - connect() errno=%d to %s:%u", fd, connectError.load(), to.AddressStr(text),
        to.Port());
}

void AsyncSocket::FinishConnect() {
    const int fd = descriptor.load();
    SockAddr to = Remote();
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
    char text[INET_ADDRSTRLEN];
    if (err != 0) {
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
    if (tls_wanted) {
        os_print("%d AsyncSocket::MonitorThread - start SSL", fd);
        const int started = StartSSL(false, 0, nullptr);
        if (started != 0) {
            // The connected event waits for the handshake's end, and a
            // connection that asked for TLS never carries data in clear.
            event->Free();
            if (started == kTlsUnderWay)
                return;
            Shutdown();
            QueueDisconnect(ReasonError, 0);
            return;
        }
    }
    ProcessData(event);
}

void AsyncSocket::FlushSendList() {
    // A sender on another thread holds the lock: it sends the list itself first.
    if (!TryEnterCriticalSection(&sendLock))
        return;
    const int fd = descriptor.load();
    while (fd >= 0) {
        OSBuf* buf;
        {
            CriticalSectionLock lock(socketLock);
            buf = static_cast<OSBuf*>(sendList.FirstObject());
        }
        if (buf == nullptr)
            break;
        const int length = buf->length;
        const ssize_t sent = SendSome(fd, buf);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (WouldBlock(errno))
                break;
            char to[INET_ADDRSTRLEN], from[INET_ADDRSTRLEN];
            SockAddr r = Remote(), l = Local();
            os_print("%d AsyncSocket::MonitorThread - send() errno=%d to %s:%u from %s:%u", fd, errno, r.AddressStr(to),
                r.Port(), l.AddressStr(from), l.Port());
            state.store(kClosing);
            break;
        }
        if (sent == length) {
            CriticalSectionLock lock(socketLock);
            sendList.Remove(buf);
            buf->Free();
            continue;
        }
        char to[INET_ADDRSTRLEN], from[INET_ADDRSTRLEN];
        SockAddr r = Remote(), l = Local();
        os_print("%d AsyncSocket::MonitorThread - partial send (%d/%d) to %s:%u from %s:%u", fd, static_cast<int>(sent),
            length, r.AddressStr(to), r.Port(), l.AddressStr(from), l.Port());
        buf->data += sent;
        buf->length = static_cast<unsigned short>(length - sent);
        break;
    }
    LeaveCriticalSection(&sendLock);
}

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
    auto* link = new (std::nothrow) SocketLink(fd, peerAddress);
    if (link == nullptr) {
        close(fd);
        return;
    }
    CriticalSectionLock lock(socketLock);
    acceptQueue.Append(link);
}

OSBuf* AsyncSocket::AllocBuffer(int size) {
    if (async || ring == nullptr)
        return OSBuf::TryAlloc(size + kReceiveRoom);
    OSBuf* buf = ring->Get();
    if (buf == nullptr) {
        ringMisses.fetch_add(1);
        ringMissed.store(true);
    }
    return buf;
}

OSBuf* AsyncSocket::AllocLarge(int size) {
    OSBuf* buf = OSBuf::TryAlloc(0);
    if (buf == nullptr)
        return nullptr;
    auto* block = new (std::nothrow) unsigned char[static_cast<size_t>(size) + kReceiveRoom];
    OSCallback* release = block != nullptr ? OSCallback::Alloc(nullptr, FreeBlock, nullptr, block, 0) : nullptr;
    if (release == nullptr) {
        delete[] block;
        buf->Free();
        return nullptr;
    }
    buf->AddCallback(release, true);
    buf->area = block;
    buf->size = size + kReceiveRoom;
    buf->data = block + buf->size;
    buf->length = 0;
    return buf;
}

void AsyncSocket::Poll() {
    if (listening.load()) {
        AcceptOne();
        return;
    }
    const int fd = descriptor.load();
    if (!reading.load() || tls_state.load() == kTlsHandshake || fd < 0)
        return;
    if (tls_state.load() == kTlsEstablished) {
        ReadSecure();
        return;
    }
    // The monitor thread has just seen the descriptor ready; a thread of
    // the socket's own waits for it, up to a second, or until it is woken.
    if (!async && WaitOwn(POLLIN, 1000) <= 0)
        return;
    ReadOne();
}

void AsyncSocket::ReadOne() {
    const int fd = descriptor.load();
    const bool datagram = type == SOCK_DGRAM;
    // A plain stream read takes what fits in one pooled read; only a datagram
    // or a big-buffer read needs to know first how much is waiting.
    int count = kMaxRead;
    char rText[INET_ADDRSTRLEN], lText[INET_ADDRSTRLEN];
    if ((datagram || bigBuffers.load()) && ioctl(fd, FIONREAD, &count) != 0) {
        SockAddr rs = Remote(), ls = Local();
        Trace("%d AsyncSocket::Poll ioctl() errno=%d for %s:%u on %s:%u", fd, errno, rs.AddressStr(rText), rs.Port(),
              ls.AddressStr(lText), ls.Port());
        return;
    }
    // With nothing readable a stream is at its end or broken; a buffer is
    // still taken, to become the event.
    int want = count > 0 ? count : kEventBytes;
    OSBuf* buf;
    if (datagram) {
        // A datagram is read whole: one larger than a pooled read goes into a
        // heap block of its own rather than being cut.
        want = std::min(want, kMaxBlock);
        buf = want > kMaxRead ? AllocLarge(want) : AllocBuffer(want);
    } else if (!bigBuffers.load()) {
        want = std::min(want, kMaxRead);
        buf = AllocBuffer(want);
    } else {
        want = std::min(want, kMaxBlock);
        buf = want < kLargeRead ? AllocBuffer(want) : AllocLarge(want);
        if (buf != nullptr && want >= kLargeRead) {
            SockAddr rs = Remote(), ls = Local();
            Trace("%d AsyncSocket::Poll recvfrom() LargeBuffer Used %d for %s:%u on %s:%u", fd, want,
                  rs.AddressStr(rText), rs.Port(), ls.AddressStr(lText), ls.Port());
        }
    }
    if (buf == nullptr) {
        // No buffer: the bytes stay in the system's buffer and are read later.
        Stall(kStallMs);
        return;
    }
    pendingReceive = buf;
    unsigned char* into = buf->area + buf->size - want;
    sockaddr_in source{};
    socklen_t sourceLength = sizeof source;
    const ssize_t got = datagram ? recvfrom(fd, into, static_cast<size_t>(want), MSG_TRUNC,
                                            reinterpret_cast<sockaddr*>(&source), &sourceLength)
                                 : recv(fd, into, static_cast<size_t>(want), 0);
    const int err = errno;
    pendingReceive = nullptr;
    if (got < 0) {
        SockAddr rs = Remote(), ls = Local();
        rs.AddressStr(rText);
        ls.AddressStr(lText);
        if (err == EINTR) {
            // Interrupted before anything was read: the bytes are still there
            // and the next round reads them.
            os_print("%d AsyncSocket::Poll - EINTR", fd);
            buf->Free();
            return;
        }
        if (WouldBlock(err)) {
            Trace("%d AsyncSocket::Poll recvfrom() errno=%d(EAGAIN recoverable) for %s:%u on %s:%u", fd, err, rText,
                  rs.Port(), lText, ls.Port());
            buf->Free();
            return;
        }
        Trace("%d AsyncSocket::Poll recvfrom() errno=%d for %s:%u on %s:%u", fd, err, rText, rs.Port(), lText,
              ls.Port());
        if (!ClaimDisconnect()) {
            buf->Free();
            return;
        }
        WriteEvent(buf, ReasonError, err);
        ProcessData(buf);
        return;
    }
    if (datagram && got > want) {
        SockAddr from(reinterpret_cast<const sockaddr*>(&source));
        os_print("%d AsyncSocket::Poll - datagram of %d bytes from %s:%u dropped: no room to read it whole", fd,
            static_cast<int>(got), from.AddressStr(rText), from.Port());
        buf->Free();
        return;
    }
    if (got == 0) {
        if (datagram || !ClaimDisconnect()) {
            buf->Free();
            return;
        }
        Trace("%d AsyncSocket::Poll - recvfrom returned zero - normal close", fd);
        WriteEvent(buf, ReasonClosed, 0);
        ProcessData(buf);
        return;
    }
    buf->data = into;
    buf->length = static_cast<unsigned short>(got);
    SockAddr from = Remote();
    if (datagram) {
        source.sin_family = AF_INET;
        std::memcpy(into - kSourceBytes, &source, kSourceBytes);
        from = reinterpret_cast<const sockaddr*>(&source);
    }
    if (trace.load() >= 2) {
        Trace("%d AsyncSocket::Poll - Received %d bytes from %s:%u", fd, buf->length, from.AddressStr(rText),
              from.Port());
        OSBuf::print_area(buf->data, buf->length);
    }
    ProcessData(buf);
}

void AsyncSocket::ProcessData(OSBuf* buf) {
    if (!async) {
        Receive(buf);
        return;
    }
    CriticalSectionLock lock(socketLock);
    receiveQueue.Append(buf);
    if (static_cast<int>(receiveQueue.count) >= kStopReadingAt)
        dont_read.store(true);
}

// ---- Delivery on the owner's thread --------------------------------------------------

void AsyncSocket::Receive(OSBuf* buf) {
    OSIO* up;
    SockAddr local, far;
    {
        CriticalSectionLock lock(socketLock);
        up = peer;
        local = local_sin;
        far = remote;
    }
    if (buf->length == 0) {
        // An in-band event (a datagram of no bytes is never queued).
        const unsigned char code = buf->data[0];
        const auto reason = static_cast<OSIOReason>(buf->data[1]);
        int value = 0;
        if (code == 1 && reason == ReasonError)
            value = static_cast<int>(static_cast<uint32_t>(buf->data[2]) << 24 |
                                     static_cast<uint32_t>(buf->data[3]) << 16 |
                                     static_cast<uint32_t>(buf->data[4]) << 8 | buf->data[5]);
        buf->Free();
        if (code == 0)
            up->ConnectIndication(nullptr);
        else if (code == 1)
            up->DisconnectIndication(reason, value);
        return;
    }
    // The layer's class names the holder in a buffer dump.
    buf->owner = reinterpret_cast<uintptr_t>(&typeid(*up));
    buf->localAddress = static_cast<uint32_t>(local.AddressNet());
    buf->localPort = local.PortNet();
    if (type == SOCK_DGRAM) {
        SockAddr source(reinterpret_cast<const sockaddr*>(buf->data - kSourceBytes));
        buf->remoteAddress = static_cast<uint32_t>(source.AddressNet());
        buf->remotePort = source.PortNet();
        up->DatagramIndication(buf, &source, &source);
        return;
    }
    buf->remoteAddress = static_cast<uint32_t>(far.AddressNet());
    buf->remotePort = far.PortNet();
    up->DataIndication(buf);
}

void AsyncSocket::_QCallback(OSObj* self, void*, unsigned long) {
    reinterpret_cast<AsyncSocket*>(self)->DeliverReceived();
}

void AsyncSocket::DeliverReceived() {
    const uint64_t me = generation;
    const uint32_t start = os_clock();
    int queued;
    {
        CriticalSectionLock lock(socketLock);
        receiveTrigger->Clear();
        queued = static_cast<int>(receiveQueue.count);
    }
    for (int i = 0; i < queued; ++i) {
        if (i > 0 && os_expired(start, kDeliveryBudgetMs))
            return;  // the re-armed trigger fires again for the rest
        OSBuf* buf;
        bool wake = false;
        {
            CriticalSectionLock lock(socketLock);
            buf = static_cast<OSBuf*>(receiveQueue.FirstObject());
            if (buf == nullptr)
                return;
            receiveQueue.Remove(buf);
            if (dont_read.load() && static_cast<int>(receiveQueue.count) <= kResumeReadingAt) {
                dont_read.store(false);
                wake = true;
            }
        }
        if (wake) {
            Trace("AsyncSocket::_QCallback - waking monitor thread");
            WakeMonitorThread();
        }
        if (pendingAccept.waiting) {
            // The end of an accepted socket's handshake, for its listener.
            HandOverAccepted(buf);
            return;
        }
        Receive(buf);
        // The layer above may have released the socket.
        if (!IsRegistered(me))
            return;
    }
}

void AsyncSocket::_ListenQCallback(OSObj* self, void*, unsigned long) {
    reinterpret_cast<AsyncSocket*>(self)->DeliverAccepted();
}

void AsyncSocket::DeliverAccepted() {
    const uint64_t me = generation;
    {
        CriticalSectionLock lock(socketLock);
        acceptTrigger->Clear();
    }
    for (;;) {
        SocketLink* link;
        {
            CriticalSectionLock lock(socketLock);
            link = static_cast<SocketLink*>(acceptQueue.FirstObject());
            if (link == nullptr)
                return;
            acceptQueue.Remove(link);
        }
        AsyncSocket* accepted = GetNewSocket(link->descriptor);
        if (accepted == nullptr) {
            close(link->descriptor);
            delete link;
            continue;
        }
        {
            CriticalSectionLock lock(accepted->socketLock);
            accepted->remote = reinterpret_cast<const sockaddr*>(&link->peer);
        }
        delete link;
        if (tls_wanted) {
            os_print("%d AsyncSocket::_ListenQCallback - start SSL", accepted->descriptor.load());
            // Set before the handshake starts: the monitor thread may end it at once.
            accepted->pendingAccept = PendingAccept{true, generation, listenCallback, listenArgument};
            const int started = accepted->StartSSL(true, 0, nullptr);
            // Under way, the socket comes back to this thread when its handshake ends.
            if (started == kTlsUnderWay)
                continue;
            accepted->pendingAccept = PendingAccept{};
            if (started != 0) {
                // No connection that asked for TLS carries data in clear.
                accepted->Close();
                accepted->Free();
                continue;
            }
        }
        if (listenCallback != nullptr)
            listenCallback(reinterpret_cast<OSObj*>(listenArgument), accepted, 0);
        else
            accepted->Free();
        if (!IsRegistered(me))
            return;
    }
}

AsyncSocket* AsyncSocket::GetNewSocket(int fd) {
    auto* accepted = new AsyncSocket(true);
    accepted->Create(type, fd);
    return accepted;
}

void AsyncSocket::_DNSCallback(OSObj* self, void*, unsigned long) {
    reinterpret_cast<AsyncSocket*>(self)->DeliverResolved();
}

void AsyncSocket::PostResolved(const std::string& name, unsigned long address) {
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

bool AsyncSocket::IsRegistered(uint64_t generation) {
    std::lock_guard<std::mutex> alive(*live_lock);
    return live->count(generation) != 0;
}

void AsyncSocket::TellResolved(AsyncSocket* socket, uint64_t generation, const std::string& name,
                               unsigned long address) {
    // Held through the hand-over: the socket cannot be deleted meanwhile.
    std::lock_guard<std::mutex> alive(*live_lock);
    if (live->count(generation) != 0)
        socket->PostResolved(name, address);
}

// ---- Settings and queries ------------------------------------------------------------

int AsyncSocket::SetDiffServ(unsigned char tos) {
    const int value = tos;
    const int result = setsockopt(descriptor.load(), IPPROTO_IP, IP_TOS, &value, sizeof value);
    if (result != 0)
        os_print("AsyncSocket::SetDiffServ - setsockopt error %d", errno);
    return result;
}

SockAddr AsyncSocket::Remote() {
    CriticalSectionLock lock(socketLock);
    return remote;
}

SockAddr AsyncSocket::Local() {
    CriticalSectionLock lock(socketLock);
    return local_sin;
}

const char* AsyncSocket::RemoteIPText() {
    CriticalSectionLock lock(socketLock);
    return remote.AddressStr(nullptr);
}

unsigned long AsyncSocket::RemoteIP_n() { return Remote().AddressNet(); }
unsigned long AsyncSocket::RemoteIP_h() { return Remote().Address(); }
unsigned short AsyncSocket::RemotePort() { return Remote().Port(); }

void AsyncSocket::ReadLocalAddress() {
    const int fd = descriptor.load();
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        os_print("%d AsyncSocket::LocalIP_n: getsockname() error %d", fd, errno);
        return;
    }
    CriticalSectionLock lock(socketLock);
    local_sin = reinterpret_cast<const sockaddr*>(&bound);
}

unsigned long AsyncSocket::LocalIP_n() {
    if (Local().AddressNet() == 0)
        ReadLocalAddress();
    return Local().AddressNet();
}

unsigned long AsyncSocket::LocalIP_h() { return ntohl(static_cast<uint32_t>(LocalIP_n())); }

unsigned short AsyncSocket::LocalPort() {
    if (Local().Port() == 0)
        ReadLocalAddress();
    return Local().Port();
}

// ---- TLS ----------------------------------------------------------------------------

int AsyncSocket::StartSSL(bool server, unsigned long options, const char* peerName) {
    auto notStarted = [this](const char* why) {
        os_print("%s", why);
        tls_state.store(kTlsNone);
        return kTlsNotStarted;
    };
    if (type != SOCK_STREAM)
        return notStarted("StartSSL: not a stream socket");
    if (!SSLInfo::Initialised())
        return notStarted("SSL/TLS not initialised");
    if (trace.load() >= 2)
        Trace("starting TLS, AsyncSocket state = %d opts = %lu", state.load(), options);
    if (!server && !pthread_equal(pthread_self(), monitor_thread)) {
        // Only the monitor thread connects: another caller may wait for it, a while.
        const uint32_t start = os_clock();
        while (state.load() == kIdle || state.load() == kConnecting) {
            if (os_expired(start, kSendBudgetMs))
                break;
            Sleep(10);
        }
    }
    if (!server && state.load() != kConnected)
        return notStarted("StartSSL: underlying transport not connected");
    OSBuf* event = EventBuffer(0, 0);
    if (event == nullptr)
        return notStarted("StartSSL: no buffer for the handshake's end");
    auto* session = new SSLInfo(descriptor.load(), server);
    if (session->Setup(options, peerName) != 0) {
        delete session;
        event->Free();
        return notStarted("StartSSL: no TLS context");
    }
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
    // On the monitor thread, under the registry lock.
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
        if (trace.load() >= 2) {
            char r[INET_ADDRSTRLEN];
            SockAddr rs = Remote();
            Trace("%d AsyncSocket::Poll - Received %d bytes from %s:%u", descriptor.load(), buf->length,
                  rs.AddressStr(r), rs.Port());
            OSBuf::print_area(buf->data, buf->length);
        }
        ProcessData(buf);
        if (dont_read.load() && !ssl_info->Pending())
            return;
    }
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

// ---- Process-wide ---------------------------------------------------------------------

bool AsyncSocket::Init() {
    if (AsyncInitDone.load() && DNSEntry::csinit.load())
        return true;
    std::lock_guard<std::mutex> guard(init_mutex);
    if (!AsyncInitDone.load()) {
        InitializeCriticalSection(&cs);
        if (sockets == nullptr)
            sockets = new OSIndirectList();
        monitor_stop.store(false);
        RingBuffer::Initialise();
        AsyncSocketMonitor::Start();
        unsigned char mac[6];
        LookupInterfaceMac(mac);
        real_hardware.store(hardware_prefix_set && std::memcmp(mac, hardware_prefix, 3) == 0);
        AsyncInitDone.store(true);
    }
    if (!DNSEntry::csinit.load()) {
        InitializeCriticalSection(&DNSEntry::cs);
        dnstrigger = new OSTimerTrigger(0, 1);
        dnstrigger->SetCallback(DNSEntry::Callback, nullptr, nullptr, 0);
        dnstrigger->Clear();
        DNSEntry::StartThread();
        DNSEntry::csinit.store(true);
    }
    return true;
}

void AsyncSocket::Cleanup() {
    std::lock_guard<std::mutex> guard(init_mutex);
    if (AsyncInitDone.load()) {
        AsyncSocketMonitor::Stop();
        RingBuffer::UnInitialise();
        CriticalSectionLock lock(cs);
        sockets->Flush();
        AsyncInitDone.store(false);
    }
    if (DNSEntry::csinit.load()) {
        DNSEntry::StopThread();
        delete dnstrigger;
        dnstrigger = nullptr;
        DNSEntry::csinit.store(false);
    }
}

void AsyncSocket::WakeMonitorThread() {
    const int fd = sigpipefd.load();
    if (fd < 0)
        return;
    const unsigned char zero = 0;
    // A full pipe already holds a wake.
    ssize_t ignored = write(fd, &zero, 1);
    (void)ignored;
}

void AsyncSocket::Trace(const char* fmt, ...) {
    if (trace.load() < 1 || Console == nullptr)
        return;
    va_list args;
    va_start(args, fmt);
    Console->vPrint(fmt, args);
    va_end(args);
}

// ---- Interfaces and the primary address ------------------------------------------------

unsigned long AsyncSocket::LookupIface(unsigned long destination) {
    Init();
    const unsigned long primary = local_ipaddr.load();
    if (primary != 0)
        return primary;
    if (real_hardware.load()) {
        if (local_ifname[0] != 0) {
            const unsigned long address = platform::InterfaceAddress(local_ifname);
            if (address != 0)
                return address;
        }
        return platform::InterfaceAddress(platform::PrimaryInterface(std::string()));
    }
    if (destination == 0x7F000001u || destination == 0)
        destination = 0xFFFFFFFFu;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    SockAddr any(0ul, 0), to(destination, 4000);
    if (bind(fd, any, sizeof(sockaddr_in)) != 0) {
        std::fprintf(stderr, "AsyncSocket::LookupIface - bind error %d\n", errno);
        return 0;
    }
    // A connected datagram socket only fixes the route: nothing is sent.
    if (connect(fd, to, sizeof(sockaddr_in)) != 0) {
        std::fprintf(stderr, "AsyncSocket::LookupIface - conect error %d\n", errno);
        return 0;
    }
    sockaddr_in chosen{};
    socklen_t length = sizeof chosen;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&chosen), &length) != 0) {
        std::fprintf(stderr, "AsyncSocket::LookupIface - getsockname error %d\n", errno);
        return 0;
    }
    return ntohl(chosen.sin_addr.s_addr);
}

bool AsyncSocket::LookupInterfaceMac(unsigned char* mac, bool) {
    std::memset(mac, 0, 6);
    std::string name = platform::PrimaryInterface(local_ifname);
    // A default route through a tunnel has no MAC address; the station's own
    // interface still has one.
    if (!name.empty() && platform::InterfaceMac(name, mac))
        return true;
    const std::string fallback = local_ifname[0] == 0 ? platform::FirstInterfaceWithMac() : std::string();
    if (!fallback.empty() && platform::InterfaceMac(fallback, mac))
        return true;
    std::memset(mac, 0, 6);
    if (!mac_failure_logged.exchange(true))
        os_print("AsyncSocket::LookupInterfaceMac - no MAC address for the primary interface '%s'", name.c_str());
    return false;
}

bool AsyncSocket::CheckForLocalIP(unsigned long address) {
    const unsigned long primary = local_ipaddr.load();
    if (primary != 0)
        return address == primary;
    return platform::IsLocalAddress(static_cast<uint32_t>(address));
}

void AsyncSocket::SetPrimaryAddress(unsigned long address) { local_ipaddr.store(address); }

void AsyncSocket::SetPrimaryInterfaces(const char* name) {
    std::snprintf(local_ifname, sizeof local_ifname, "%s", name != nullptr ? name : "");
}

void AsyncSocket::SetHardwarePrefix(const unsigned char* prefix) {
    hardware_prefix_set = prefix != nullptr;
    if (prefix != nullptr)
        std::memcpy(hardware_prefix, prefix, 3);
}
