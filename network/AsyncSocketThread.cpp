// The own thread of a synchronous socket (AsyncSocket(false)): it connects a
// stream socket, reads into the socket's ring of buffers and hands what it
// reads, and the connection's coming and going, straight to the layer above
// on that thread; a synchronous listener's thread accepts and queues the
// connections for its owner. Every wait of the thread also watches the
// socket's wake event, so that Close ends it at once.

#include "network/AsyncSocket.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "network/RingBuffer.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace {

// How long the thread waits for a buffer to carry an event when the pools
// have none free.
constexpr int kEventRetryMs = 20;

}  // namespace

// ---- Starting and stopping, on the owner's thread ---------------------------------------

bool AsyncSocket::LetGoOfOldThread() {
    if (!threadJoinable.load())
        return true;
    if (pthread_equal(thread, pthread_self())) {
        // Restarted from a call of its own thread: the old run ends once
        // that call returns.
        pthread_detach(thread);
    } else if (aliveRun.load() != 0) {
        Trace("%d AsyncSocket::StartTask - thread %p still serving", descriptor.load(), reinterpret_cast<void*>(thread));
        return false;
    } else {
        // It ended by itself and touches nothing any more.
        pthread_join(thread, nullptr);
    }
    threadJoinable.store(false);
    return true;
}

void AsyncSocket::StartOwnThread() {
    const int fd = descriptor.load();
    if (threads_stopped.load()) {
        Trace("%d AsyncSocket::StartTask - the process is ending, no thread started", fd);
        return;
    }
    if (!LetGoOfOldThread())
        return;
    thread = pthread_t{};
    if (threadWake < 0)
        threadWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const uint32_t run = threadRun.fetch_add(1) + 1;
    if (!listening.load())
        reading.store(true);
    running.store(true);
    aliveRun.store(run);
    int err = threadWake < 0 ? errno : 0;
    if (err == 0)
        err = pthread_create(&thread, &std_thread_attr, listening.load() ? ListenMain : Main, this);
    if (err != 0) {
        aliveRun.store(0);
        os_print("%d AsyncSocket::StartTask failed, errno %d - retrying in %lums...", fd, err,
            static_cast<unsigned long>(retryDelay));
        ArmRetry();
        return;
    }
    threadJoinable.store(true);
    Trace("%d AsyncSocket::StartTask - thread %p", fd, reinterpret_cast<void*>(thread));
}

void AsyncSocket::ArmRetry() {
    if (retryTimer == nullptr) {
        retryTimer = new OSTimerTrigger(retryDelay, 1);
        retryTimer->SetCallback(StartRetry, reinterpret_cast<OSObj*>(this), nullptr, 0);
    }
    retryTimer->SetTimer(retryDelay);
}

void AsyncSocket::StartRetry(OSObj* self, void*, unsigned long) {
    auto* s = reinterpret_cast<AsyncSocket*>(self);
    if (s->running.load())
        s->StartTask();
}

void AsyncSocket::WakeOwnThread() {
    if (threadWake >= 0)
        eventfd_write(threadWake, 1);
}

void AsyncSocket::StopOwnThread() {
    // A newer run number ends the thread's run, whatever else it waits for.
    threadRun.fetch_add(1);
    WakeOwnThread();
    const pthread_t own = thread;
    if (!threadJoinable.exchange(false)) {
        // The process's end took the thread to join it; until its last touch
        // of the socket, nothing it uses may go.
        while (reaped.load() && aliveRun.load() != 0 && !pthread_equal(own, pthread_self()))
            sched_yield();
        return;
    }
    if (pthread_equal(own, pthread_self())) {
        // Closed from a call of its own thread, which ends when the call returns.
        pthread_detach(own);
        return;
    }
    Trace("%d AsyncSocket::Close - Waiting for thread %p to join...", descriptor.load(), reinterpret_cast<void*>(own));
    pthread_join(own, nullptr);
    Trace("%d AsyncSocket::Close - thread %p terminated", descriptor.load(), reinterpret_cast<void*>(own));
}

bool AsyncSocket::TakeOwnThread(pthread_t* handle) {
    threadRun.fetch_add(1);
    WakeOwnThread();
    if (!threadJoinable.exchange(false))
        return false;
    if (pthread_equal(thread, pthread_self())) {
        pthread_detach(thread);
        return false;
    }
    reaped.store(true);
    *handle = thread;
    return true;
}

// ---- Waiting, on the own thread -----------------------------------------------------------

int AsyncSocket::WaitOwn(short events, int ms) {
    pollfd fds[2] = {{threadWake, POLLIN, 0}, {descriptor.load(), events, 0}};
    const nfds_t count = events != 0 && fds[1].fd >= 0 ? 2 : 1;
    const int ready = poll(fds, count, ms);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if ((fds[0].revents & POLLIN) != 0) {
        eventfd_t signals;
        eventfd_read(threadWake, &signals);
        return 0;
    }
    return count == 2 && fds[1].revents != 0 ? 1 : 0;
}

void AsyncSocket::WaitForRingBuffer(uint32_t run) {
    // Reading stops until a buffer comes home: the bytes wait in the socket
    // meanwhile, and the thread sleeps instead of finding them again and again.
    while (MayRun(run) && ring->WakeOnPut(threadWake))
        WaitOwn(0, -1);
    ring->CancelWake();
}

void AsyncSocket::DeliverPendingEvent(uint32_t run) {
    while (HasPendingEvent() && threadRun.load() == run && !RetryPendingEvent())
        WaitOwn(0, kEventRetryMs);
}

// ---- Connecting, on the own thread ----------------------------------------------------------

int AsyncSocket::ConnectOnce(uint32_t run) {
    const int fd = descriptor.load();
    SockAddr to = Remote();
    // Made without blocking, so that Close need not wait for the system's
    // connect time-out.
    SetNonBlocking(fd, true);
    int err = connect(fd, to, sizeof(sockaddr_in)) == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
        int ready = 0;
        while (MayRun(run) && (ready = WaitOwn(POLLOUT, -1)) == 0) {
        }
        err = ECANCELED;
        if (ready > 0) {
            socklen_t length = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
                err = errno;
        } else if (ready < 0) {
            err = errno;
        }
    }
    SetNonBlocking(fd, false);
    return err;
}

bool AsyncSocket::ReopenStream() {
    // A descriptor whose connect failed is in no state the system promises
    // anything about; the retry goes out on a fresh one, bound as before.
    const SockAddr local = Local();
    int tos = 0;
    socklen_t length = sizeof tos;
    const bool hasTos = getsockopt(descriptor.load(), IPPROTO_IP, IP_TOS, &tos, &length) == 0;
    CloseDescriptor();
    Create(SOCK_STREAM, local.Port(), local.Address(), false);
    const int fd = descriptor.load();
    if (fd >= 0 && hasTos)
        setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    return fd >= 0;
}

bool AsyncSocket::ConnectOwn(uint32_t run) {
    for (int attempt = 0;; ++attempt) {
        state.store(kConnecting);
        const int err = ConnectOnce(run);
        if (err == 0)
            return true;
        if (!MayRun(run))
            return false;
        const int fd = descriptor.load();
        SockAddr to = Remote(), from = Local();
        char toText[INET_ADDRSTRLEN], fromText[INET_ADDRSTRLEN];
        to.AddressStr(toText);
        from.AddressStr(fromText);
        if (attempt == 0 && ReopenStream()) {
            os_print("%d AsyncSocket::Main connect() errno=%d to %s:%u from %s:%u RETRYING", fd, err, toText, to.Port(),
                fromText, from.Port());
            continue;
        }
        os_print("%d AsyncSocket::Main connect() errno=%d to %s:%u from %s:%u FAILED", fd, err, toText, to.Port(),
            fromText, from.Port());
        QueueDisconnect(ReasonConnectFailed, 0);
        return false;
    }
}

bool AsyncSocket::ConnectedOwn(uint32_t run) {
    const int fd = descriptor.load();
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    const bool named = getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
    if (!named) {
        SockAddr to = Remote();
        char text[INET_ADDRSTRLEN];
        os_print("%d AsyncSocket::Main getsockname() errno=%d to %s:%u", fd, errno, to.AddressStr(text), to.Port());
    }
    {
        CriticalSectionLock lock(socketLock);
        if (named)
            local_sin = reinterpret_cast<const sockaddr*>(&bound);
        state.store(kConnected);
    }
    if (tls_wanted) {
        // The monitor thread steps TLS handshakes, and it serves asynchronous
        // sockets only; a connection that asked for TLS never carries data in clear.
        os_print("%d AsyncSocket::Main - start SSL: TLS runs on asynchronous sockets only", fd);
        Shutdown();
        QueueDisconnect(ReasonError, 0);
        return false;
    }
    return ReportConnectedOwn(run) && ForwardQueuedOwn();
}

bool AsyncSocket::ReportConnectedOwn(uint32_t run) {
    OSBuf* event = EventBuffer(0, 0);
    while (event == nullptr && MayRun(run)) {
        WaitOwn(0, kEventRetryMs);
        event = EventBuffer(0, 0);
    }
    if (event == nullptr)
        return false;
    ProcessData(event);
    return MayRun(run);
}

bool AsyncSocket::ForwardQueuedOwn() {
    Trace("AsyncSocket::Main - Forwarding queued data");
    int error = 0;
    {
        CriticalSectionLock send(sendLock);
        SendStart start;
        if (SendQueued(start, &error))
            return true;
    }
    // The send logged why; the connection is of no more use.
    state.store(kClosing);
    QueueDisconnect(ReasonError, error);
    return false;
}

// ---- The thread bodies ---------------------------------------------------------------------

void* AsyncSocket::Main(void* self) {
    auto* s = static_cast<AsyncSocket*>(self);
    // Its run was fixed before it started; a Close meanwhile has moved threadRun on.
    const uint32_t run = s->aliveRun.load();
    pthread_setname_np(pthread_self(), "SocketReceive");
    s->Trace("%d AsyncSocket::Main - Started receive thread", s->descriptor.load());
    bool serve = true;
    if (s->type == SOCK_STREAM && s->state.load() == kIdle)
        serve = s->ConnectOwn(run) && s->ConnectedOwn(run);
    if (serve && s->ring == nullptr)
        s->ring = new RingBuffer(RingBuffer::kSocketRing);
    while (serve && s->MayRun(run)) {
        if (s->ringMissed.exchange(false)) {
            s->WaitForRingBuffer(run);
            continue;
        }
        s->Poll();
    }
    s->DeliverPendingEvent(run);
    s->Trace("%d AsyncSocket::Main - Stopped receive thead", s->descriptor.load());
    // The last touch of the socket.
    uint32_t alive = run;
    s->aliveRun.compare_exchange_strong(alive, 0);
    return nullptr;
}

void* AsyncSocket::ListenMain(void* self) {
    auto* s = static_cast<AsyncSocket*>(self);
    // Its run was fixed before it started; a Close meanwhile has moved threadRun on.
    const uint32_t run = s->aliveRun.load();
    pthread_setname_np(pthread_self(), "SocketListen");
    s->Trace("%d AsyncSocket::ListenMain - Started listen thead", s->descriptor.load());
    // A connection that goes again between the wake and the accept must not
    // leave the thread blocked in accept.
    SetNonBlocking(s->descriptor.load(), true);
    while (s->MayRun(run)) {
        if (s->WaitOwn(POLLIN, -1) <= 0)
            continue;
        s->AcceptOne();
        if (s->stalled.exchange(false))
            s->WaitOwn(0, static_cast<int>(kAcceptBackoffMs));
    }
    s->Trace("%d AsyncSocket::ListenMain - Stopped listen thead", s->descriptor.load());
    uint32_t alive = run;
    s->aliveRun.compare_exchange_strong(alive, 0);
    return nullptr;
}
