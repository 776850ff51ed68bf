// A process that ends while its threads are busy: asynchronous sockets that
// bounce datagrams between them on the monitor thread, a synchronous socket
// that answers on its own thread, a task that makes and frees sockets one
// after the other (each Free waits for the monitor to let go), the resolver
// in the middle of a look-up and a speaker playing into ALSA's null device. Once every one of them has
// been seen working, the process ends the way its argument says:
//   return  main returns
//   exit    exit() from the middle of main
//   fork    a child made by fork (no exec) calls exit(); the process waits
//           for it and passes its status on
// ProcessEndTest runs it many times; its status is 0 when it ended cleanly
// (a sanitizer's report makes it non-zero).

#include "kernel/KernelCfg.h"
#include "kernel/OSTask.h"
#include "kernel/OSTrigger.h"
#include "media/SpeakerDevice.h"
#include "network/AsyncSocket.h"
#include "network/DNSEntry.h"
#include "platform/AudioBackend.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/TriggerThread.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

pid_t started_as = getpid();

}  // namespace

// LeakSanitizer's question at exit. A child made by fork has none of the
// threads whose thread-local records it inherited, so what only those held
// looks lost there; it is not this process's leak.
extern "C" int __lsan_is_turned_off() { return getpid() != started_as; }

namespace {

constexpr int kInFlight = 8;     // datagrams bouncing between each pair
constexpr int kBusyRounds = 50;  // rounds seen on each path before the end

std::atomic<int> async_answers{0};
std::atomic<int> own_answers{0};
std::atomic<int> lookups{0};

// A host look-up that takes a while: the resolver is inside it most of the time.
unsigned long SlowLookup(const char*) {
    lookups.fetch_add(1);
    for (int i = 0; i < 2000; ++i)
        sched_yield();
    return kLoopback;
}

// Sends each datagram that comes back out again, and asks the resolver anew.
void Bounce(Recorder& layer, AsyncSocket* socket, std::atomic<int>& answers) {
    layer.onDatagram = [socket, &answers](OSBuf* buf, const SockAddr& from) {
        answers.fetch_add(1);
        SockAddr to = from;
        socket->DatagramIndication(buf, nullptr, &to);
        DNSEntry::Clear("busy.test");
        DNSEntry::Lookup("busy.test", nullptr);
    };
}

// A protocol thread as the program's are: a task with a trigger loop of its
// own, which makes a socket, sends from it and frees it, over and over.
class Churn : public OSTask {
public:
    explicit Churn(unsigned short to) : OSTask(3, 0), to_(to) { LeaveCriticalSection(&taskLock); }
    ~Churn() override {
        _LockDelete();
        stop_.store(true);
        Kill();
    }
    void Main() override {
        OSTrigger::TLSInitialise();
        while (!stop_.load()) {
            auto* socket = new AsyncSocket();
            socket->Attach(&layer_);
            if (socket->Create(SOCK_DGRAM, 0, 0, false) == 0) {
                socket->Connect(kLoopback, to_);
                socket->DataIndication(Buffer("churn"));
            }
            socket->Free();
            OSTrigger::TLSPoll();
            rounds.fetch_add(1);
        }
        OSTrigger::TLSUninitialise();
    }

    std::atomic<int> rounds{0};

private:
    Recorder layer_;
    unsigned short to_;
    std::atomic<bool> stop_{false};
};

Churn* churn = nullptr;

bool Busy() {
    return async_answers.load() >= kBusyRounds && own_answers.load() >= kBusyRounds && lookups.load() >= 2 &&
           churn->rounds.load() >= kBusyRounds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "return") != 0 && std::strcmp(argv[1], "exit") != 0 &&
                      std::strcmp(argv[1], "fork") != 0)) {
        std::fprintf(stderr, "usage: %s return|exit|fork\n", argv[0]);
        return 2;
    }
    os_startup(nullptr, 0, nullptr);
    AsyncSocket::SetPrimaryAddress(kLoopback);
    DNSEntry::host_lookup.store(SlowLookup);
    // The sockets' owner; never deleted, as the program's interface thread is not.
    auto* owner = new TriggerThread();
    owner->Run([] { AsyncSocket::Init(); });

    // Kept to the end: the process ends with the sockets open. On the heap,
    // as the program's own objects are: a static made after the kernel's
    // start would be destroyed before the exit handler stops the threads.
    auto& echoLayer = *new Recorder();
    auto& clientLayer = *new Recorder();
    auto& ownLayer = *new Recorder();
    auto& pingLayer = *new Recorder();
    unsigned short sinkPort = 0;
    owner->Run([&] {
        auto* echo = new AsyncSocket();
        echo->Attach(&echoLayer);
        auto* client = new AsyncSocket();
        client->Attach(&clientLayer);
        auto* own = new AsyncSocket(false);
        own->Attach(&ownLayer);
        auto* ping = new AsyncSocket();
        ping->Attach(&pingLayer);
        if (echo->Create(SOCK_DGRAM, 0, 0, false) != 0 || client->Create(SOCK_DGRAM, 0, 0, false) != 0 ||
            own->Create(SOCK_DGRAM, 0, 0, false) != 0 || ping->Create(SOCK_DGRAM, 0, 0, false) != 0) {
            std::fprintf(stderr, "a socket could not be made\n");
            std::_Exit(3);
        }
        Bounce(echoLayer, echo, async_answers);
        Bounce(clientLayer, client, async_answers);
        Bounce(ownLayer, own, own_answers);
        Bounce(pingLayer, ping, own_answers);
        client->Connect(kLoopback, echo->LocalPort());
        // What the churn sends ends here: sent back, it would reach ports
        // that other programs may have taken over since.
        auto* sink = new AsyncSocket();
        sink->Attach(new Recorder());
        if (sink->Create(SOCK_DGRAM, 0, 0, false) != 0) {
            std::fprintf(stderr, "a socket could not be made\n");
            std::_Exit(3);
        }
        sinkPort = sink->LocalPort();
        ping->Connect(kLoopback, own->LocalPort());
        for (int i = 0; i < kInFlight; ++i) {
            client->DataIndication(Buffer("bounce"));
            ping->DataIndication(Buffer("bounce"));
        }
    });

    churn = new Churn(sinkPort);

    // A speaker playing silence into the null device, on the stream's thread.
    platform::SetAudio(platform::NewAlsaAudioBackend("pcm.default { type null }\n").release());
    auto* speaker = new SpeakerDevice(0);
    speaker->Open();

    while (!Busy())
        sched_yield();

    if (std::strcmp(argv[1], "exit") == 0)
        std::exit(0);
    if (std::strcmp(argv[1], "fork") == 0) {
        const pid_t child = fork();
        if (child < 0)
            return 4;
        if (child == 0)
            std::exit(0);
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return 5;
        return WEXITSTATUS(status);
    }
    return 0;
}
