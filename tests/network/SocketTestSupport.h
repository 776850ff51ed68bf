#pragma once
// What the socket tests share: a layer that records what a socket delivers,
// plain blocking sockets for the far end, and a bounded wait.

#include "kernel/OSIO.h"
#include "network/AsyncSocket.h"
#include "network/DNSEntry.h"
#include "tests/support/TriggerThread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

constexpr unsigned long kLoopback = 0x7F000001;

// The free buffers of all four pools together.
int FreeBuffers();
// n bytes that repeat only every 251.
std::string Pattern(size_t n);
// A pooled buffer holding the bytes.
OSBuf* Buffer(const std::string& bytes);
// A buffer holding the bytes, of any size up to 65535, with room for headers
// in front: pooled when it fits, otherwise over a heap block freed with it.
OSBuf* MessageBuffer(const std::string& bytes);
// The message behind its TPKT header.
std::string TPKTFrame(const std::string& message);

// Waits at most ms of real time, polling, until done() holds; its last answer.
// The default is a guard against a hang on a busy machine: only a failure
// waits that long.
bool WaitUntil(const std::function<bool()>& done, int ms = 60000);

// A layer bound to one socket. It runs on the socket's owner thread and may be
// read from any thread. By default it keeps the bytes of what it receives and
// releases the buffers; onData and onDatagram, when set, take the buffer
// instead; onDisconnect runs after the event is recorded.
class Recorder : public OSIO {
public:
    struct Datagram {
        std::string bytes;
        SockAddr from;
    };

    int DataIndication(OSBuf* buf) override;
    int DatagramIndication(OSBuf* buf, void* from, void* to) override;
    int ConnectIndication(OSIOAddress* addr) override;
    int DisconnectIndication(OSIOReason reason, int value) override;

    std::string Bytes();
    std::vector<std::string> Events();
    std::vector<Datagram> Datagrams();
    size_t Buffers();
    // The events as one text, "connect", "disconnect 5 0" and so on, comma-separated.
    std::string EventText();

    std::function<void(OSBuf*)> onData;
    std::function<void(OSBuf*, const SockAddr&)> onDatagram;
    std::function<void()> onDisconnect;

private:
    std::mutex mutex_;
    std::string bytes_;
    size_t buffers_ = 0;
    std::vector<std::string> events_;
    std::vector<Datagram> datagrams_;
};

// A blocking socket of the test's own on 127.0.0.1, closed with the object.
class PlainSocket {
public:
    explicit PlainSocket(int type);
    ~PlainSocket();
    PlainSocket(PlainSocket&& other) noexcept;
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    // A stream socket listening on a free port; with receiveBuffer set, the
    // connections it accepts take in at most about that much unread.
    static PlainSocket Listener(int receiveBuffer = 0);
    int fd() const { return fd_; }
    unsigned short Port() const;
    bool Connect(unsigned short port);
    // From another address of the loopback range (host order), as a second
    // station on the same machine would.
    bool ConnectFrom(unsigned long source, unsigned short port);
    PlainSocket Accept();
    bool SendTo(const std::string& bytes, unsigned short port);
    bool SendAll(const std::string& bytes);
    // Everything until the far end closes, or until ms of quiet.
    std::string ReadAll(int ms);
    // Up to max bytes, waiting at most ms; "" on time-out or close.
    std::string Read(size_t max, int ms);
    // n bytes, or fewer when ms pass or the far end closes first.
    std::string ReadExactly(size_t n, int ms);
    void SetReceiveBuffer(int bytes);
    void SetSendBuffer(int bytes);

private:
    explicit PlainSocket(int fd, bool) : fd_(fd) {}
    int fd_ = -1;
};

// A listen callback that runs a function with each accepted socket:
// Listen(AcceptFunction::Callback, AcceptFunction::Argument(&f)).
struct AcceptFunction {
    std::function<void(AsyncSocket*)> run;

    static void Callback(OSObj* self, void* socket, unsigned long) {
        reinterpret_cast<AcceptFunction*>(self)->run(static_cast<AsyncSocket*>(socket));
    }
    static void* Argument(AcceptFunction* f) { return f; }
};

// A port of 127.0.0.1 where nothing listens.
unsigned short UnusedPort();

// Puts a host lookup of the test's own in the resolver for the scope of the
// object: names in the table answer their address (host order), others 0.
// With hold set, every lookup waits until Release.
class ScopedHostLookup {
public:
    explicit ScopedHostLookup(std::vector<std::pair<std::string, unsigned long>> table, bool hold = false);
    ~ScopedHostLookup();
    // Lookups from now on wait until Release.
    void Hold();
    void Release();
    // Lookups the resolver has started so far.
    int Started();
    std::vector<std::string> Asked();

private:
    static unsigned long Lookup(const char* name);
};

// Frees every pooled buffer it takes; used to empty the pools.
class PoolDrain {
public:
    PoolDrain();
    ~PoolDrain();
    void Release();

private:
    std::vector<OSBuf*> taken_;
};

// Sockets are made, driven and freed on their owner's thread, a thread with a
// dispatch list as the program's protocol threads have; the test thread plays
// the far end with plain sockets. Every buffer must be back in its pool when
// the test ends.
class SocketFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // On the owner thread: a socket bound to the layer, freed at the end.
    AsyncSocket* Make(OSIO* layer);
    // The same for a socket made by the caller (a synchronous one, or one of
    // a derived class).
    template <class Socket>
    Socket* Adopt(Socket* s, OSIO* layer) {
        s->Bind(layer);
        sockets.push_back(s);
        return s;
    }
    // No longer freed at the end (the test freed it).
    void Forget(AsyncSocket* s);
    // A layer that lives until the end of the test, after its sockets.
    Recorder& NewLayer();
    // On the owner thread: the stream socket, bound to a layer of its own,
    // listens on 127.0.0.1, and every connection it accepts (kept in echoes)
    // sends back what it receives. Its port.
    unsigned short ListenEcho(AsyncSocket* listener);
    // On the owner thread: a UDP socket on 127.0.0.1 that sends every
    // datagram back where it came from.
    AsyncSocket* MakeUdpEcho(Recorder* layer);
    // From the test thread: a UDP socket on 127.0.0.1 bound to the layer,
    // and its port.
    AsyncSocket* OpenDatagram(Recorder& layer, unsigned short* port);
    // The buffers waiting in a socket's receive queue.
    static int Queued(AsyncSocket* s);
    // Holds the owner thread, as a busy protocol thread would, until the
    // promise is kept.
    std::promise<void> Stall();
    // What a check that nothing (more) came waits for, instead of a moment
    // of real time. MonitorPass sends a datagram to a probe socket made now,
    // after every socket of the test, on a thread of its own, and waits
    // until it has come and the monitor's round that read it is over: in
    // that round or before, the monitor served every socket of the test
    // whose descriptor was ready when the datagram went out. OwnerPass then
    // waits until the owner has run what that round queued for it. Either
    // works while the owner is stalled; OwnerPass not before the release.
    void MonitorPass();
    void OwnerPass();

    std::mutex layersMutex;
    std::vector<std::unique_ptr<Recorder>> layers;
    TriggerThread owner;
    std::vector<AsyncSocket*> sockets;
    // The probes of MonitorPass and the thread they belong to.
    TriggerThread probeOwner;
    std::vector<AsyncSocket*> probes;
    std::vector<AsyncSocket*> echoes;
    AcceptFunction echoAccept;
    int freeAtStart = 0;
};
