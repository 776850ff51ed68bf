#pragma once
// AsyncSocketMonitor: the process's one monitor thread
// ("AsyncSocket::MonitorThread"), which serves every asynchronous socket. It
// waits in poll, without a time-out, on the sockets of the registry and on a
// wake pipe; makes outgoing connections, runs TLS handshakes a step at a
// time, accepts, reads, and flushes output queued before a connection (or its
// TLS session) came up. It never calls a layer above: what it
// receives goes to the socket's receive queue.
//
// A round prepares the poll set under the registry lock (letting go of freed
// sockets), polls without any lock, and serves what is ready under the
// registry lock. Started by AsyncSocket::Init; owns the wake pipe.

#include <poll.h>

#include <cstdint>

#include <vector>

class AsyncSocket;

class AsyncSocketMonitor {
public:
    // Makes the wake pipe and starts the thread; false when either fails.
    static bool Start();
    // Stops the thread and waits for it; closes the pipe.
    static void Stop();
    // Waits until the monitor thread has let go of a socket whose Free asked
    // for it; false (nothing waited for) when no monitor thread runs.
    static bool WaitForRelease(AsyncSocket* socket);

private:
    static void* Main(void*);
    // Fills the poll set under the registry lock; the poll time-out in ms,
    // -1 for none.
    int Prepare();
    // Lets go of a freed socket for good.
    void Release(AsyncSocket* s);
    // Whether the socket is served this round; a stalled one only bounds the
    // poll's time-out.
    bool Ready(AsyncSocket* s);
    void Watch(AsyncSocket* s);
    void WatchHandshake(AsyncSocket* s, int fd);
    // What the socket waits for: output to flush, a connect, input.
    short Wishes(AsyncSocket* s, int fd);
    void WaitAtMost(uint32_t ms);
    // The clock at the round's first look at it.
    uint32_t Now();
    // Connects, flushes and reads what poll found ready, under the registry lock.
    void Serve();
    void ServeOne(AsyncSocket* s, const pollfd& p);
    static void Drain(int fd);

    std::vector<pollfd> fds;
    std::vector<AsyncSocket*> watched;
    // The round being prepared.
    int timeout = -1;
    bool acknowledged = false;
    uint32_t now = 0;
    bool nowRead = false;
};
