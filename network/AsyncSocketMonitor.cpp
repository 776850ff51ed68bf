#include "network/AsyncSocketMonitor.h"

#include "kernel/KernelCfg.h"
#include "kernel/NoDestructor.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "network/AsyncSocket.h"
#include "network/SSLInfo.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// How long a socket whose event found no buffer waits before the next try.
constexpr uint32_t kRetryMs = 20;

std::atomic<bool> running{false};
// Free waits here for the monitor's acknowledgement. Never destroyed: a
// thread may wait on it at any end of the process, and a child made by fork
// inherits the waiters of threads it does not have, which a destruction of
// the condition would wait for for ever.
NoDestructor<std::mutex> release_lock;
NoDestructor<std::condition_variable> release_signal;
std::mutex& release_mutex = release_lock.value;
std::condition_variable& released = release_signal.value;

bool Tracing() { return AsyncSocket::trace.load() >= 1; }

void Trace(const char* text) {
    if (Tracing())
        os_print("%s", text);
}

}  // namespace

bool AsyncSocketMonitor::Start() {
    // The pipe outlives every monitor thread: a waker on another thread may
    // hold its number at any time, so it is never closed and reused.
    if (AsyncSocket::sigfd.load() < 0) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
            os_print("AsyncSocket::MonitorThread - pipe failed (errno %d)", errno);
            return false;
        }
        AsyncSocket::sigfd.store(pipeFds[0]);
        AsyncSocket::sigpipefd.store(pipeFds[1]);
    }
    AsyncSocket::monitor_stop.store(false);
    const int err = pthread_create(&AsyncSocket::monitor_thread, &std_thread_attr, Main, nullptr);
    if (err != 0) {
        os_print("AsyncSocket::MonitorThread - thread create failed %d", err);
        return false;
    }
    running.store(true);
    return true;
}

void AsyncSocketMonitor::Stop() {
    if (!running.exchange(false))
        return;
    AsyncSocket::monitor_stop.store(true);
    AsyncSocket::WakeMonitorThread();
    pthread_join(AsyncSocket::monitor_thread, nullptr);
    // Whoever still waits in Free finds the monitor gone and lets go itself.
    std::lock_guard<std::mutex> lock(release_mutex);
    released.notify_all();
}

bool AsyncSocketMonitor::WaitForRelease(AsyncSocket* socket) {
    if (!running.load())
        return false;
    AsyncSocket::WakeMonitorThread();
    std::unique_lock<std::mutex> lock(release_mutex);
    while (!socket->deleteAcknowledged.load()) {
        if (!running.load())
            return socket->deleteAcknowledged.load();
        released.wait_for(lock, std::chrono::milliseconds(100));
    }
    return true;
}

void* AsyncSocketMonitor::Main(void*) {
    pthread_setname_np(pthread_self(), "SocketMonitor");
    Trace("AsyncSocket::MonitorThread - started");
    AsyncSocketMonitor monitor;
    while (!AsyncSocket::monitor_stop.load()) {
        const int timeout = monitor.Prepare();
        const int ready = poll(monitor.fds.data(), monitor.fds.size(), timeout);
        if (ready < 0) {
            if (errno != EINTR && errno != EBADF)
                os_print("AsyncSocket::MonitorThread - select error %d", errno);
            continue;
        }
        if ((monitor.fds[0].revents & POLLIN) != 0) {
            // The set of sockets or their wishes changed; whatever else is
            // ready is still ready in the next round.
            Trace("AsyncSocket::MonitorThread - select woken by signal pipe");
            Drain(monitor.fds[0].fd);
            continue;
        }
        if (ready > 0)
            monitor.Serve();
    }
    Trace("AsyncSocket::MonitorThread - exiting");
    return nullptr;
}

void AsyncSocketMonitor::Drain(int fd) {
    unsigned char bytes[100];
    while (read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
    }
}

int AsyncSocketMonitor::Prepare() {
    fds.clear();
    watched.clear();
    fds.push_back(pollfd{AsyncSocket::sigfd.load(), POLLIN, 0});
    watched.push_back(nullptr);
    timeout = -1;
    acknowledged = false;
    nowRead = false;
    {
        CriticalSectionLock lock(AsyncSocket::cs);
        OSListIterator it(AsyncSocket::sockets);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* s = static_cast<AsyncSocket*>(o);
            if (s->deleteRequested.load())
                Release(s);
            else if (s->async && Ready(s))
                Watch(s);
        }
    }
    if (acknowledged) {
        std::lock_guard<std::mutex> lock(release_mutex);
        released.notify_all();
    }
    return timeout;
}

void AsyncSocketMonitor::WaitAtMost(uint32_t ms) {
    const int bounded = static_cast<int>(std::max<uint32_t>(ms, 1));
    timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
}

uint32_t AsyncSocketMonitor::Now() {
    // Read once a round, and only in a round that has a stalled socket.
    if (!nowRead) {
        now = os_clock();
        nowRead = true;
    }
    return now;
}

void AsyncSocketMonitor::Release(AsyncSocket* s) {
    if (Tracing())
        os_print("AsyncSocket::MonitorThread - delayed deletion of %p", static_cast<void*>(s));
    AsyncSocket::sockets->Remove(s);
    s->deleteAcknowledged.store(true);
    acknowledged = true;
}

bool AsyncSocketMonitor::Ready(AsyncSocket* s) {
    if (s->stalled.load()) {
        const int32_t left = static_cast<int32_t>(s->stalledUntil.load() - Now());
        if (left > 0) {
            WaitAtMost(static_cast<uint32_t>(left));
            return false;
        }
        s->stalled.store(false);
    }
    if (s->HasPendingEvent() && !s->RetryPendingEvent()) {
        s->Stall(kRetryMs);
        WaitAtMost(kRetryMs);
        return false;
    }
    return s->running.load() && s->descriptor.load() >= 0;
}

void AsyncSocketMonitor::Watch(AsyncSocket* s) {
    const int fd = s->descriptor.load();
    if (s->type == SOCK_STREAM && !s->listening.load() && s->state.load() == AsyncSocket::kIdle)
        s->StartConnect();
    if (s->tls_state.load() == AsyncSocket::kTlsHandshake) {
        WatchHandshake(s, fd);
        return;
    }
    // Decrypted data that a read without a buffer left in the session is not
    // announced by the descriptor: it is fetched here.
    if (s->tls_state.load() == AsyncSocket::kTlsEstablished && s->reading.load() && !s->dont_read.load() &&
        s->ssl_info->Pending())
        s->Poll();
    const short events = Wishes(s, fd);
    // A socket that wants nothing is left out: a hang-up it cannot act on yet
    // would wake every round.
    if (events == 0)
        return;
    fds.push_back(pollfd{fd, events, 0});
    watched.push_back(s);
}

void AsyncSocketMonitor::WatchHandshake(AsyncSocket* s, int fd) {
    os_print("%d AsyncSocket::MonitorThread - SSL Handshake", fd);
    // Watched for what its next step needs, until its time is up.
    const short events = s->HandshakeEvents();
    if (events == 0)
        return;
    fds.push_back(pollfd{fd, events, 0});
    watched.push_back(s);
    WaitAtMost(static_cast<uint32_t>(s->HandshakeMsLeft()));
}

short AsyncSocketMonitor::Wishes(AsyncSocket* s, int fd) {
    const bool stream = s->type == SOCK_STREAM;
    const int state = s->state.load();
    bool output = false;
    if (stream && state == AsyncSocket::kConnected) {
        CriticalSectionLock socketLock(s->socketLock);
        output = s->sendList.count > 0;
    }
    short events = 0;
    if (stream && (state == AsyncSocket::kConnecting || (state == AsyncSocket::kConnected && output)))
        events |= POLLOUT;
    if (!s->dont_read.load())
        events |= POLLIN;
    else if (Tracing())
        os_print("%d AsyncSocket::MonitorThread - dont_read set", fd);
    return events;
}

void AsyncSocketMonitor::Serve() {
    CriticalSectionLock lock(AsyncSocket::cs);
    for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
            continue;
        // Sockets are released only in Prepare, so s is alive; its descriptor
        // may have been closed (or reopened) since the poll, though.
        AsyncSocket* s = watched[i];
        if (s->deleteRequested.load() || !s->running.load() || s->descriptor.load() != fds[i].fd)
            continue;
        ServeOne(s, fds[i]);
    }
}

void AsyncSocketMonitor::ServeOne(AsyncSocket* s, const pollfd& p) {
    if (s->tls_state.load() == AsyncSocket::kTlsHandshake) {
        s->StepHandshake();
        return;
    }
    const int state = s->state.load();
    if ((p.events & POLLOUT) != 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        if (state == AsyncSocket::kConnecting)
            s->FinishConnect();
        else if (state == AsyncSocket::kConnected)
            s->FlushSendList();
    }
    if ((p.events & POLLIN) != 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && s->running.load()) {
        if (Tracing())
            os_print("%d AsyncSocket::MonitorThread - read, calling Poll, running %d", p.fd, 1);
        s->Poll();
    }
}
