// Echo through the socket layer against a plain blocking-socket echo, both on
// 127.0.0.1 in the same process, TCP and UDP: round-trip latency of a small
// message and throughput of a stream of large ones. The client is a plain
// blocking socket in both cases; only the echo differs. Ours is an
// AsyncSocket served by the monitor thread and delivered through its
// owner's trigger loop, as every protocol layer of the program is.

#include "bench/support/RatioReporter.h"
#include "kernel/KernelCfg.h"
#include "kernel/KernelEvent.h"
#include "kernel/OSBuf.h"
#include "kernel/OSIO.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned long kLoopback = 0x7F000001;
constexpr size_t kSmall = 64;
constexpr size_t kBlock = 64 * 1024;
constexpr size_t kChunk = 1400;
constexpr int kBurst = 16;
constexpr size_t kDatagram = 1200;

struct Ports {
    unsigned short tcp = 0;
    unsigned short udp = 0;
};

// Sends back whatever its socket delivers; frees the socket when the far end goes.
class Echo : public OSIO {
public:
    explicit Echo(AsyncSocket* socket) : socket_(socket) { socket_->Bind(this); }
    int DataIndication(OSBuf* buf) override { return socket_->DataIndication(buf); }
    int DatagramIndication(OSBuf* buf, void* from, void*) override {
        SockAddr to(reinterpret_cast<const sockaddr*>(static_cast<sockaddr_in*>(from)));
        return socket_->DatagramIndication(buf, nullptr, &to);
    }
    int DisconnectIndication(OSIOReason, int) override {
        socket_->UnBind();
        socket_->Free();
        delete this;
        return 0;
    }

private:
    AsyncSocket* socket_;
};

// Both echoes answer without Nagle's delay, so that the stream measures the
// sockets and not the acknowledgement timer.
void NoDelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void OnAccept(OSObj*, void* socket, unsigned long) {
    auto* accepted = static_cast<AsyncSocket*>(socket);
    NoDelay(accepted->descriptor.load());
    new Echo(accepted);
    accepted->ConnectAck();
}

// The echo of the socket layer: a thread with a dispatch list, as the
// call-control thread has, owning a listener and a datagram socket.
Ports StartOurEcho() {
    std::promise<Ports> started;
    std::thread([&started] {
        OSTrigger::TLSInitialise();
        auto* listener = new AsyncSocket(true);
        listener->Create(SOCK_STREAM, 0, 0, false);
        listener->Listen(OnAccept, nullptr);
        auto* udp = new AsyncSocket(true);
        new Echo(udp);
        udp->Create(SOCK_DGRAM, 0, 0, false);
        started.set_value(Ports{listener->LocalPort(), udp->LocalPort()});
        for (;;) {
            WaitForSingleObject(OSTrigger::TLSGetEvent(), INFINITE);
            OSTrigger::TLSPoll();
        }
    }).detach();
    return started.get_future().get();
}

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

int Bound(int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in local = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
}

unsigned short PortOf(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// The reference: one blocking thread per echo, recv then send.
Ports StartBlockingEcho() {
    const int listener = Bound(SOCK_STREAM);
    listen(listener, 16);
    std::thread([listener] {
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            NoDelay(fd);
            std::thread([fd] {
                char bytes[4096];
                for (ssize_t n; (n = recv(fd, bytes, sizeof bytes, 0)) > 0;) {
                    for (ssize_t done = 0; done < n;) {
                        const ssize_t sent = send(fd, bytes + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                        if (sent <= 0)
                            break;
                        done += sent;
                    }
                }
                close(fd);
            }).detach();
        }
    }).detach();
    const int udp = Bound(SOCK_DGRAM);
    std::thread([udp] {
        char bytes[65536];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(udp, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0)
                sendto(udp, bytes, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }).detach();
    return Ports{PortOf(listener), PortOf(udp)};
}

// The kernel with the desktop program's pool counts, once for the process.
void StartKernel() {
    static KernelCfg cfg;
    cfg.bufCount[0] = 400;
    cfg.bufCount[1] = 25;
    cfg.bufCount[2] = 100;
    cfg.bufCount[3] = 400;
    os_startup(nullptr, 0, &cfg);
}

const Ports& Echoes(bool ours) {
    static std::once_flag once;
    static Ports tyxora, blocking;
    std::call_once(once, [] {
        StartKernel();
        AsyncSocket::SetPrimaryAddress(kLoopback);
        tyxora = StartOurEcho();
        blocking = StartBlockingEcho();
    });
    return ours ? tyxora : blocking;
}

class Client {
public:
    Client(int type, unsigned short port) : fd_(Bound(type)) {
        if (type == SOCK_STREAM)
            NoDelay(fd_);
        timeval timeout{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in to = Loopback(port);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Client() { close(fd_); }

    bool Send(const char* bytes, size_t n) {
        for (size_t done = 0; done < n;) {
            const ssize_t sent = send(fd_, bytes + done, n - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }
    bool Receive(char* bytes, size_t n) {
        for (size_t done = 0; done < n;) {
            const ssize_t got = recv(fd_, bytes + done, n - done, 0);
            if (got <= 0)
                return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }
    bool ReceiveDatagram(char* bytes, size_t n) { return recv(fd_, bytes, n, 0) == static_cast<ssize_t>(n); }
    bool connected() const { return connected_; }

private:
    int fd_;
    bool connected_ = false;
};

void TcpRoundTrip(benchmark::State& state, bool ours) {
    Client client(SOCK_STREAM, Echoes(ours).tcp);
    std::string out(kSmall, 'r'), in(kSmall, '\0');
    for (auto _ : state) {
        if (!client.Send(out.data(), kSmall) || !client.Receive(&in[0], kSmall)) {
            state.SkipWithError("the echo stopped answering");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmall));
}

void TcpStream(benchmark::State& state, bool ours) {
    Client client(SOCK_STREAM, Echoes(ours).tcp);
    std::string out(kBlock, 's'), in(kBlock, '\0');
    for (auto _ : state) {
        // Pieces of the size the protocol layers send; the echo's buffers
        // come back while the rest goes out.
        bool ok = true;
        for (size_t at = 0; ok && at < kBlock; at += kChunk)
            ok = client.Send(out.data() + at, std::min(kChunk, kBlock - at));
        if (!ok || !client.Receive(&in[0], kBlock)) {
            state.SkipWithError("the echo stopped answering");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void UdpRoundTrip(benchmark::State& state, bool ours) {
    Client client(SOCK_DGRAM, Echoes(ours).udp);
    std::string out(kSmall, 'u'), in(kSmall, '\0');
    for (auto _ : state) {
        if (!client.Send(out.data(), kSmall) || !client.ReceiveDatagram(&in[0], kSmall)) {
            state.SkipWithError("a datagram was lost");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmall));
}

void UdpBurst(benchmark::State& state, bool ours) {
    Client client(SOCK_DGRAM, Echoes(ours).udp);
    std::string out(kDatagram, 'b'), in(kDatagram, '\0');
    for (auto _ : state) {
        bool ok = true;
        for (int i = 0; ok && i < kBurst; ++i)
            ok = client.Send(out.data(), kDatagram);
        for (int i = 0; ok && i < kBurst; ++i)
            ok = client.ReceiveDatagram(&in[0], kDatagram);
        if (!ok) {
            state.SkipWithError("a datagram was lost");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBurst * kDatagram));
}

// Wall-clock time: the client mostly waits for the echo. Each runs several
// times, interleaved in random order with the others (see main), and the
// ratio is taken from the medians, so that the load of a shared machine
// weighs on both echoes alike.
constexpr int kEchoRuns = 5;
#define ECHO_BENCH(fn, name)                                                                           \
    BENCHMARK_CAPTURE(fn, name##_tyxora, true)->Name(#name "/tyxora")->UseRealTime()->Repetitions(kEchoRuns); \
    BENCHMARK_CAPTURE(fn, name##_blocking, false)->Name(#name "/blocking")->UseRealTime()->Repetitions(kEchoRuns)

ECHO_BENCH(TcpRoundTrip, tcp_rtt);
ECHO_BENCH(TcpStream, tcp_stream);
ECHO_BENCH(UdpRoundTrip, udp_rtt);
ECHO_BENCH(UdpBurst, udp_burst);

}  // namespace

int main(int argc, char** argv) { return RatioReporter::RunInterleaved(argc, argv); }
