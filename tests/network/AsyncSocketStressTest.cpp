#include "network/AsyncSocket.h"

#include "kernel/OSBuf.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/ThreadState.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using StressTest = SocketFixture;

// On the owner thread: a stream socket connected to a plain listener.
AsyncSocket* ConnectTo(AsyncSocket* s, unsigned short port) {
    EXPECT_EQ(s->Create(SOCK_STREAM, 0, 0, false), 0);
    s->Connect(kLoopback, port);
    return s;
}

// A frame larger than any pooled buffer, lent to a pool-0 buffer as the
// protocol layers lend their encoded messages.
OSBuf* LentFrame(size_t n, char letter) {
    auto* block = new unsigned char[n];
    std::memset(block, letter, n);
    OSBuf* buf = OSBuf::Alloc(0);
    buf->data = block;
    buf->length = static_cast<unsigned short>(n);
    buf->AddCallback(OSCallback::Alloc(
        nullptr, [](OSObj*, void* p, unsigned long) { delete[] static_cast<unsigned char*>(p); }, nullptr, block, 0));
    return buf;
}

// The calls a sender waits in for a socket to become writable.
const std::initializer_list<long> kPollCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};

void SmallSendBuffer(AsyncSocket* s) {
    const int bytes = 4096;
    setsockopt(s->descriptor.load(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

TEST_F(StressTest, ElevenHundredOpenSocketsAreAllServed) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_max, 1300u) << "the test needs descriptors above 1023";
    if (files.rlim_cur < 1300) {
        files.rlim_cur = files.rlim_max < 4096 ? files.rlim_max : 4096;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    constexpr int kSockets = 1100;
    Recorder& layer = NewLayer();
    std::vector<unsigned short> ports;
    owner.Run([&] {
        for (int i = 0; i < kSockets; ++i) {
            AsyncSocket* s = Make(&layer);
            ASSERT_EQ(s->Create(SOCK_DGRAM, 0, 0, false), 0);
            ports.push_back(s->LocalPort());
        }
    });
    PlainSocket sender(SOCK_DGRAM);
    for (unsigned short port : ports)
        ASSERT_TRUE(sender.SendTo("to " + std::to_string(port), port));
    // Far more datagrams than the pools hold buffers: reads wait for
    // buffers to come back, and every one arrives. Only the test's own
    // count: other programs on the loopback may send to a port it took over.
    auto ownArrived = [&] {
        std::set<std::string> texts;
        for (const auto& datagram : layer.Datagrams())
            texts.insert(datagram.bytes);
        size_t own = 0;
        for (unsigned short port : ports)
            own += texts.count("to " + std::to_string(port));
        return own;
    };
    ASSERT_TRUE(WaitUntil([&] { return ownArrived() == ports.size(); })) << ownArrived() << " of " << ports.size();

    // A connection whose descriptors lie above 1023 is served as well.
    Recorder& client = NewLayer();
    PlainSocket server = PlainSocket::Listener();
    AsyncSocket* socket = nullptr;
    owner.Run([&] {
        socket = ConnectTo(Make(&client), server.Port());
        socket->DataIndication(Buffer("high"));
    });
    EXPECT_GT(socket->descriptor.load(), 1023);
    PlainSocket peer = server.Accept();
    EXPECT_EQ(peer.ReadExactly(4, 60000), "high");
    ASSERT_TRUE(peer.SendAll("above"));
    EXPECT_TRUE(WaitUntil([&] { return client.Bytes() == "above"; }));
}

TEST_F(StressTest, ASocketFreedWhileAnotherThreadSendsNeverLetsItsBytesReachASuccessor) {
    PlainSocket stuck = PlainSocket::Listener(4096);
    PlainSocket fresh = PlainSocket::Listener();
    Recorder& first = NewLayer();
    Recorder& second = NewLayer();
    AsyncSocket* a = nullptr;
    owner.Run([&] { a = ConnectTo(Make(&first), stuck.Port()); });
    PlainSocket neverReads = stuck.Accept();
    ASSERT_TRUE(WaitUntil([&] { return first.EventText() == "connect"; }));
    SmallSendBuffer(a);
    const int number = a->descriptor.load();

    // The far end reads nothing, so the sender soon waits for the socket to
    // take more.
    std::atomic<int> sent{0};
    std::atomic<int> last{-1};
    std::atomic<pid_t> senderId{0};
    std::thread sender([&] {
        senderId = CurrentThreadId();
        for (;;) {
            const int rc = a->DataIndication(Buffer(std::string(1000, 'A')));
            ++sent;
            if (rc != 0) {
                last = rc;
                return;
            }
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return senderId.load() != 0 && ThreadSleepsIn(senderId.load(), kPollCalls); }));

    AsyncSocket* b = nullptr;
    owner.Run([&] {
        Forget(a);
        a->Free();
    });
    // The number comes free once no thread holds the freed socket any more.
    ASSERT_TRUE(WaitUntil([&] { return fcntl(number, F_GETFD) < 0; }));
    owner.Run([&] {
        b = Make(&second);
        ASSERT_EQ(b->Create(SOCK_STREAM, 0, 0, false), 0);
        // The successor takes the freed number, the lowest free one; moved
        // there when a lower one came free meanwhile.
        const int fd = b->descriptor.load();
        if (fd != number && fcntl(number, F_GETFD) < 0 && dup2(fd, number) == number) {
            close(fd);
            b->descriptor.store(number);
        }
        b->Connect(kLoopback, fresh.Port());
        b->DataIndication(Buffer(std::string(100, 'B')));
    });
    sender.join();
    EXPECT_EQ(last.load(), 1) << "the send that was cut off reports the failure";
    ASSERT_EQ(b->descriptor.load(), number) << "the successor reuses the number";
    PlainSocket peer = fresh.Accept();
    // A marker behind the successor's bytes: what comes before it is all
    // that reached the new connection.
    owner.Run([&] { b->DataIndication(Buffer("end")); });
    EXPECT_EQ(peer.ReadExactly(103, 60000), std::string(100, 'B') + "end") << "nothing but the successor's own bytes";
}

TEST_F(StressTest, FramesSentFromTwoThreadsNeverInterleave) {
    PlainSocket slow = PlainSocket::Listener(8192);
    Recorder& layer = NewLayer();
    AsyncSocket* s = nullptr;
    owner.Run([&] { s = ConnectTo(Make(&layer), slow.Port()); });
    PlainSocket peer = slow.Accept();
    ASSERT_TRUE(WaitUntil([&] { return layer.EventText() == "connect"; }));
    SmallSendBuffer(s);

    // Frames this large are sent in several pieces.
    constexpr int kFrames = 20;
    constexpr size_t kFrame = 30000;
    auto send = [s](char letter) {
        for (int i = 0; i < kFrames; ++i)
            ASSERT_EQ(s->DataIndication(LentFrame(kFrame, letter)), 0);
    };
    std::thread x(send, 'x'), y(send, 'y');
    std::string got;
    WaitUntil(
        [&] {
            got += peer.Read(8192, 50);
            return got.size() >= 2 * kFrames * kFrame;
        });
    x.join();
    y.join();
    ASSERT_EQ(got.size(), 2 * kFrames * kFrame);
    int frames[2] = {0, 0};
    for (size_t at = 0; at < got.size(); at += kFrame) {
        const std::string frame = got.substr(at, kFrame);
        ASSERT_EQ(frame.find_first_not_of(frame[0]), std::string::npos) << "frame " << at / kFrame << " is mixed";
        ++frames[frame[0] == 'x' ? 0 : 1];
    }
    EXPECT_EQ(frames[0], kFrames);
    EXPECT_EQ(frames[1], kFrames);
}

TEST_F(StressTest, AFloodAtAStalledOwnerLeavesTheProcessAliveAndThePoolsWhole) {
    Recorder& layer = NewLayer();
    AsyncSocket* s = nullptr;
    unsigned short port = 0;
    s = OpenDatagram(layer, &port);
    auto queued = [s] { return Queued(s); };
    auto release = Stall();
    PlainSocket flood(SOCK_DGRAM);
    flood.SetSendBuffer(1 << 20);
    int maxQueued = 0;
    for (int i = 0; i < 20000; ++i) {
        // Now and then one larger than a pooled read.
        flood.SendTo(std::string(i % 50 == 0 ? 3000 : 200, static_cast<char>('a' + i % 26)), port);
        if (i % 1000 == 0)
            maxQueued = std::max(maxQueued, queued());
    }
    ASSERT_TRUE(WaitUntil([&] { return queued() >= 10; }));
    // Ten, and what the wake of the monitor thread that reached them read on
    // to its budget of 32 datagrams.
    EXPECT_LE(std::max(maxQueued, queued()), 9 + 32) << "a stalled owner holds a bounded number of buffers";
    release.set_value();
    // Once the socket has read all that the system kept of the flood, a last
    // datagram cannot be dropped; when it has arrived, everything before it has.
    ASSERT_TRUE(WaitUntil(
        [&] {
            int next = 0;
            return ioctl(s->descriptor.load(), FIONREAD, &next) == 0 && next == 0;
        }));
    ASSERT_TRUE(flood.SendTo("end", port));
    ASSERT_TRUE(WaitUntil([&] {
        const auto got = layer.Datagrams();
        return !got.empty() && got.back().bytes == "end";
    }));
    const auto got = layer.Datagrams();
    EXPECT_GT(got.size(), 1u);
    for (size_t i = 0; i + 1 < got.size(); ++i)
        ASSERT_TRUE(got[i].bytes.size() == 200 || got[i].bytes.size() == 3000) << got[i].bytes.size();
}

TEST_F(StressTest, WithThePoolsEmptyReadsAndConnectsWaitAndNothingIsLost) {
    PlainSocket server = PlainSocket::Listener();
    Recorder& datagrams = NewLayer();
    Recorder& stream = NewLayer();
    AsyncSocket* client = nullptr;
    unsigned short port = 0;
    owner.Run([&] {
        AsyncSocket* s = Make(&datagrams);
        ASSERT_EQ(s->Create(SOCK_DGRAM, 0, 0, false), 0);
        port = s->LocalPort();
        client = Make(&stream);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
    });
    PoolDrain drain;
    PlainSocket sender(SOCK_DGRAM);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(sender.SendTo("d" + std::to_string(i), port));
    owner.Run([&] { client->Connect(kLoopback, server.Port()); });
    PlainSocket peer = server.Accept();
    // With no buffer at all, nothing can be delivered. No probe can pass
    // through the monitor while the pools are empty, but every try for a
    // buffer is counted: once both sockets have tried again and again, a
    // wrong delivery would have shown.
    const uint64_t before = OSBuf::Refusals();
    ASSERT_TRUE(WaitUntil([&] { return OSBuf::Refusals() >= before + 8; }))
        << "the sockets never asked for a buffer again";
    EXPECT_EQ(datagrams.Datagrams().size(), 0u);
    EXPECT_EQ(stream.EventText(), "") << "the connection waits for a buffer for its event";
    drain.Release();
    ASSERT_TRUE(WaitUntil([&] { return datagrams.Datagrams().size() == 5; }));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(datagrams.Datagrams()[i].bytes, "d" + std::to_string(i));
    EXPECT_TRUE(WaitUntil([&] { return stream.EventText() == "connect"; }));
}

}  // namespace
