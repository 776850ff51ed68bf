// AsyncSocket: creation and release, opening, the registry of live sockets,
// the process-wide start and end of the socket layer, and the settings and
// queries. All of it runs on the owner's thread, except where a comment says
// otherwise; the other parts of the class live in AsyncSocket<Part>.cpp.

#include "network/AsyncSocket.h"

#include "kernel/KernelCfg.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSShutdown.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocketMonitor.h"
#include "network/DNSEntry.h"
#include "network/PendingConnections.h"
#include "network/RingBuffer.h"
#include "network/SSLInfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace {

// The monitor and resolver threads use the registry lock until the process ends.
NoDestructor<CRITICAL_SECTION> registry_lock;

std::atomic<uint64_t> next_generation{1};
// Generations of the sockets not yet deleted. Its own lock, not the registry
// lock, which the monitor thread holds for whole rounds: a delivery loop asks
// after every buffer.
std::mutex* live_lock = new std::mutex();
std::unordered_set<uint64_t>* live = new std::unordered_set<uint64_t>();
std::mutex init_mutex;
unsigned char hardware_prefix[3];
bool hardware_prefix_set = false;

}  // namespace

CRITICAL_SECTION& AsyncSocket::cs = registry_lock.value;
OSIndirectList* AsyncSocket::sockets = nullptr;
pthread_t AsyncSocket::monitor_thread{};
std::atomic<bool> AsyncSocket::monitor_stop{true};
std::atomic<bool> AsyncSocket::AsyncInitDone{false};
std::atomic<bool> AsyncSocket::threads_stopped{false};
std::atomic<int> AsyncSocket::sigfd{-1};
std::atomic<int> AsyncSocket::sigpipefd{-1};
std::atomic<int> AsyncSocket::trace{0};
OSTimerTrigger* AsyncSocket::dnstrigger = nullptr;
std::atomic<unsigned long> AsyncSocket::local_ipaddr{0};
char AsyncSocket::local_ifname[32] = "";
std::atomic<bool> AsyncSocket::real_hardware{false};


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
    delete pendingTimer;
    LeavePending();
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
    ReleaseQueued();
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

void AsyncSocket::ReleaseQueued() {
    CriticalSectionLock lock(socketLock);
    while (auto* link = static_cast<SocketLink*>(acceptQueue.FirstObject())) {
        acceptQueue.Remove(link);
        close(link->descriptor);
        if (link->counted && pendingLimits)
            pendingLimits->Leave(ntohl(link->peer.sin_addr.s_addr));
        delete link;
    }
    for (OSQueue* received : {&batch, &receiveQueue}) {
        while (auto* buf = static_cast<OSBuf*>(received->FirstObject())) {
            received->Remove(buf);
            buf->Free();
        }
    }
    while (auto* buf = static_cast<OSBuf*>(sendList.FirstObject())) {
        sendList.Remove(buf);
        buf->Free();
    }
}

void AsyncSocket::Free(AsyncSocket* socket) {
    if (socket != nullptr)
        socket->Free();
}

void AsyncSocket::Free() {
    // A pending connection that goes makes room for the next at once.
    LeavePending();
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
    const int opened = OpenDescriptor(name, type, port, address, reuse);
    if (opened != 0)
        return opened;
    const int fd = descriptor.load();
    SockAddr local(address, port);
    {
        CriticalSectionLock lock(socketLock);
        local_sin = local;
    }
    SetOptions(realTime, reuse);
    if (bind(fd, local, sizeof(sockaddr_in)) != 0) {
        const int err = errno;
        os_print("%d AsyncSocket::%s  type=%d port=%d addr=%08lx resuse=%d - BIND failed %d", fd, name, type, port,
            address, reuse ? 1 : 0, err);
        return err;
    }
    ReadBoundAddress(name, port, address, reuse, realTime);
    state.store(kIdle);
    disconnected.store(false);
    connectError.store(0);
    if (this->type == SOCK_DGRAM && !realTime)
        StartTask();
    return 0;
}

int AsyncSocket::OpenDescriptor(const char* name, int type, unsigned short port, unsigned long address, bool reuse) {
    if (descriptor.load() >= 0)
        return 0;
    this->type = type;
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        os_print("%d AsyncSocket::%s  type=%d port=%d addr=%08lx resuse=%d - SOCKET failed %d", -1, name, type, port,
            address, reuse ? 1 : 0, err);
        return err;
    }
    descriptor.store(fd);
    return 0;
}

void AsyncSocket::SetOptions(bool realTime, bool reuse) {
    const int fd = descriptor.load();
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (type == SOCK_STREAM || reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (async)
        SetNonBlocking(fd, true);
    if (!realTime) {
        timeval timeout{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
}

void AsyncSocket::ReadBoundAddress(const char* name, unsigned short port, unsigned long address, bool reuse,
                                   bool realTime) {
    const int fd = descriptor.load();
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        os_print("%d AsyncSocket::%s  type=%d port=%d addr=%08lx resuse=%d - getsockname() %s %d", fd, name, type, port,
            address, reuse ? 1 : 0, realTime ? "failed" : "error", errno);
        return;
    }
    CriticalSectionLock lock(socketLock);
    local_sin = reinterpret_cast<sockaddr*>(&bound);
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

// ---- The layer above ---------------------------------------------------------------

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

// ---- The registry of live sockets ------------------------------------------------------

bool AsyncSocket::IsRegistered(uint64_t generation) {
    std::lock_guard<std::mutex> alive(*live_lock);
    return live->count(generation) != 0;
}

void AsyncSocket::TellResolved(AsyncSocket* socket, uint64_t generation, const std::string& name,
                               unsigned long address) {
    // Held through the hand-over, on the resolver's thread: the socket cannot
    // be deleted meanwhile.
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

int AsyncSocket::SetNoDelay(bool on) {
    const int value = on ? 1 : 0;
    const int result = setsockopt(descriptor.load(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
    if (result != 0)
        os_print("%d AsyncSocket::SetNoDelay - setsockopt error %d", descriptor.load(), errno);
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

// ---- Process-wide ---------------------------------------------------------------------

namespace {

void StartSocketLayer() {
    AsyncSocket::threads_stopped.store(false);
    OSShutdown::Register(AsyncSocket::StopThreads);
    InitializeCriticalSection(&AsyncSocket::cs);
    if (AsyncSocket::sockets == nullptr)
        AsyncSocket::sockets = new OSIndirectList();
    AsyncSocket::monitor_stop.store(false);
    RingBuffer::Initialise();
    AsyncSocketMonitor::Start();
    unsigned char mac[6];
    AsyncSocket::LookupInterfaceMac(mac);
    AsyncSocket::real_hardware.store(hardware_prefix_set && std::memcmp(mac, hardware_prefix, 3) == 0);
    AsyncSocket::AsyncInitDone.store(true);
}

void StartResolver() {
    InitializeCriticalSection(&DNSEntry::cs);
    AsyncSocket::dnstrigger = new OSTimerTrigger(0, 1);
    AsyncSocket::dnstrigger->SetCallback(DNSEntry::Callback, nullptr, nullptr, 0);
    AsyncSocket::dnstrigger->Clear();
    DNSEntry::StartThread();
    DNSEntry::csinit.store(true);
}

}  // namespace

bool AsyncSocket::Init() {
    if (AsyncInitDone.load() && DNSEntry::csinit.load())
        return true;
    std::lock_guard<std::mutex> guard(init_mutex);
    // The process is ending: no layer comes up again.
    if (OSShutdown::Begun())
        return AsyncInitDone.load();
    if (!AsyncInitDone.load())
        StartSocketLayer();
    if (!DNSEntry::csinit.load())
        StartResolver();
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

void AsyncSocket::StopThreads() {
    std::lock_guard<std::mutex> guard(init_mutex);
    threads_stopped.store(true);
    if (AsyncInitDone.load()) {
        AsyncSocketMonitor::Stop();
        // The own threads are told to end under the registry lock and joined
        // outside it: a thread on its way out may still take it.
        std::vector<pthread_t> joining;
        {
            CriticalSectionLock lock(cs);
            OSListIterator it(sockets);
            for (OSListObj* o; (o = it.Next()) != nullptr;) {
                pthread_t handle;
                if (static_cast<AsyncSocket*>(o)->TakeOwnThread(&handle))
                    joining.push_back(handle);
            }
        }
        for (pthread_t handle : joining)
            pthread_join(handle, nullptr);
    }
    if (DNSEntry::csinit.load()) {
        DNSEntry::StopThread();
        // The trigger belongs to the thread that started the layer; it is
        // only disarmed here.
        if (dnstrigger != nullptr)
            dnstrigger->Cancel();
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


void AsyncSocket::SetHardwarePrefix(const unsigned char* prefix) {
    hardware_prefix_set = prefix != nullptr;
    if (prefix != nullptr)
        std::memcpy(hardware_prefix, prefix, 3);
}
