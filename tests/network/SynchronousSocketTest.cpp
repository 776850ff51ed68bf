#include "network/AsyncSocket.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "network/RingBuffer.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/ThreadState.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string Numbered(uint32_t n) {
    std::string bytes(160, 'r');
    std::memcpy(&bytes[0], &n, sizeof n);
    return bytes;
}

// The system's name of the socket behind a descriptor ("socket:[inode]"):
// a new socket never has the name of the one before, even on its number.
std::string SocketIdentity(int fd) {
    char link[64] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = fd >= 0 ? readlink(path.c_str(), link, sizeof link - 1) : -1;
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

uint32_t NumberOf(const std::string& bytes) {
    uint32_t n = 0;
    std::memcpy(&n, bytes.data(), sizeof n);
    return n;
}

// A layer that keeps the buffers it is given until the test lets them go,
// as a jitter buffer above a media socket does.
struct Holder {
    void Keep(OSBuf* buf) {
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(buf);
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return held.size();
    }
    void ReleaseAll() {
        std::vector<OSBuf*> out;
        {
            std::lock_guard<std::mutex> lock(mutex);
            out.swap(held);
        }
        for (OSBuf* buf : out)
            buf->Free();
    }

    std::mutex mutex;
    std::vector<OSBuf*> held;
};

class SynchronousSocketTest : public SocketFixture {
protected:
    void TearDown() override {
        // Every socket's thread has ended before the layer lets its buffers
        // go: one still running could hand the layer more (datagrams that
        // waited for a buffer), which it would keep past the test, leaving
        // the ring on the clean-up list for the rest of the program and its
        // reports in the tests that follow.
        owner.Run([this] {
            for (AsyncSocket* s : sockets)
                s->Close();
        });
        holder.ReleaseAll();
        SocketFixture::TearDown();
        OSClockSeam::Reset();
    }

    // On the owner thread: a synchronous UDP socket on 127.0.0.1 (its port
    // in port) whose layer holds what it receives.
    AsyncSocket* OpenHeld(Recorder& layer) {
        layer.onDatagram = [this](OSBuf* buf, const SockAddr&) { holder.Keep(buf); };
        AsyncSocket* s = nullptr;
        owner.Run([&] {
            s = Adopt(new AsyncSocket(false), &layer);
            ASSERT_EQ(s->Create(SOCK_DGRAM, 0, 0, false), 0);
            port = s->LocalPort();
        });
        return s;
    }

    // Sends datagrams numbered from..to-1 to port.
    void Send(uint32_t from, uint32_t to) {
        for (uint32_t n = from; n < to; ++n)
            ASSERT_TRUE(sender.SendTo(Numbered(n), port));
    }

    // Sends count datagrams to an empty holder and waits until it holds them.
    void SendHeld(uint32_t count) {
        Send(0, count);
        ASSERT_TRUE(WaitUntil([&] { return holder.Count() == count; })) << holder.Count() << " held";
    }

    // Closes on the owner thread. Nothing else wakes the socket's thread
    // meanwhile: a Close that did not wake it would never return.
    void CloseOnOwner(AsyncSocket* s) {
        owner.Run([&] { s->Close(); });
    }

    Holder holder;
    PlainSocket sender{SOCK_DGRAM};
    unsigned short port = 0;
};

// Media traffic: every datagram reaches the layer on the socket's own
// thread, with its source, in the order sent, in a buffer of the socket's
// ring rather than of the kernel's pools.
TEST_F(SynchronousSocketTest, TenThousandDatagramsArriveInOrderOnTheReceiveThreadThroughTheRing) {
    constexpr uint32_t kDatagrams = 10000;
    Recorder& layer = NewLayer();
    std::atomic<uint32_t> next{0};
    std::atomic<int> outOfOrder{0}, notFromRing{0}, otherThread{0}, badSource{0};
    std::atomic<bool> receiverKnown{false};
    pthread_t receiver{};
    const unsigned short senderPort = sender.Port();
    layer.onDatagram = [&](OSBuf* buf, const SockAddr& from) {
        if (!receiverKnown.exchange(true))
            receiver = pthread_self();
        otherThread += pthread_equal(receiver, pthread_self()) ? 0 : 1;
        notFromRing += dynamic_cast<SocketBuffer*>(buf) != nullptr ? 0 : 1;
        badSource += from.Port() == senderPort && from.Address() == kLoopback ? 0 : 1;
        const uint32_t n = NumberOf(std::string(reinterpret_cast<const char*>(buf->data), buf->length));
        outOfOrder += n == next.load() ? 0 : 1;
        next.store(n + 1);
        buf->Free();
    };
    owner.Run([&] {
        AsyncSocket* s = Adopt(new AsyncSocket(false), &layer);
        ASSERT_EQ(s->Create(SOCK_DGRAM, 0, 0, false), 0);
        port = s->LocalPort();
    });
    const int poolsAtStart = FreeBuffers();
    for (uint32_t n = 0; n < kDatagrams; ++n) {
        // A bounded lead, so that the system's socket buffer never overflows.
        ASSERT_TRUE(WaitUntil([&] { return next.load() + 64 > n; })) << n;
        ASSERT_TRUE(sender.SendTo(Numbered(n), port));
    }
    ASSERT_TRUE(WaitUntil([&] { return next.load() == kDatagrams; })) << next.load();
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(notFromRing.load(), 0);
    EXPECT_EQ(otherThread.load(), 0);
    EXPECT_EQ(badSource.load(), 0);
    EXPECT_FALSE(pthread_equal(receiver, owner.Handle()));
    EXPECT_EQ(FreeBuffers(), poolsAtStart) << "nothing taken from the pools";
}

// A datagram is read in one call whatever its size: one that fits a ring
// buffer arrives in it; a larger one, up to the largest UDP datagram, is
// put together whole from the ring buffer and the thread's spill area.
TEST_F(SynchronousSocketTest, DatagramsOfEverySizeArriveWholeAndInOrder) {
    const int room = SocketBuffer::kDataBytes - AsyncSocket::kReceiveRoom;
    const std::vector<int> sizes = {1, 252, room - 1, room, room + 1, 5000, 65507, 160};
    Recorder& layer = NewLayer();
    std::mutex lock;
    std::vector<std::string> received;
    layer.onDatagram = [&](OSBuf* buf, const SockAddr&) {
        std::lock_guard<std::mutex> hold(lock);
        received.emplace_back(reinterpret_cast<const char*>(buf->data), buf->length);
        buf->Free();
    };
    owner.Run([&] {
        AsyncSocket* s = Adopt(new AsyncSocket(false), &layer);
        ASSERT_EQ(s->Create(SOCK_DGRAM, 0, 0, false), 0);
        port = s->LocalPort();
    });
    std::vector<std::string> sent;
    for (size_t k = 0; k < sizes.size(); ++k) {
        std::string bytes(static_cast<size_t>(sizes[k]), '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 31 + k * 7) % 251);
        sent.push_back(bytes);
        ASSERT_TRUE(sender.SendTo(bytes, port)) << sizes[k];
    }
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> hold(lock);
        return received.size() == sent.size();
    }));
    std::lock_guard<std::mutex> hold(lock);
    for (size_t k = 0; k < sent.size(); ++k)
        EXPECT_TRUE(received[k] == sent[k]) << "datagram " << k << " of " << sizes[k] << " bytes arrived with "
                                            << received[k].size();
}

// With all 31 buffers held by the layer, further datagrams wait in the
// socket: the thread counts the miss and sleeps until a buffer comes back,
// using no CPU meanwhile; then everything arrives in order.
TEST_F(SynchronousSocketTest, AnExhaustedRingWaitsForABufferWithoutSpinning) {
    Recorder& layer = NewLayer();
    AsyncSocket* s = OpenHeld(layer);
    SendHeld(31);
    EXPECT_EQ(s->ringMisses.load(), 0u);
    Send(31, 36);
    ASSERT_TRUE(WaitUntil([&] { return s->ringMisses.load() >= 1; }));

    // The thread sleeps in poll on nothing but its wake: it spends no time
    // until a buffer comes back.
    const pid_t thread = ThreadNamed("SocketReceive");
    ASSERT_NE(thread, 0) << "one receive thread";
    ASSERT_TRUE(WaitUntil([&] { return ThreadPollsWithoutTimeOut(thread); }));
    EXPECT_LE(s->ringMisses.load(), 2u) << "the thread does not try again and again";
    EXPECT_EQ(holder.Count(), 31u);

    holder.ReleaseAll();
    ASSERT_TRUE(WaitUntil([&] { return layer.Datagrams().size() == 36; }));
    const auto got = layer.Datagrams();
    for (uint32_t n = 0; n < 36; ++n)
        EXPECT_EQ(NumberOf(got[n].bytes), n);
}

// Close wakes the socket's thread wherever it waits, joins it and only then
// closes the descriptor: a socket made next, which gets the same descriptor
// number, keeps everything sent to it.
TEST_F(SynchronousSocketTest, CloseEndsTheThreadAndLeavesTheDescriptorNumberToTheNextSocket) {
    struct CloseCase {
        const char* name;
        uint32_t held;
        bool ringEmpty;
    };
    const CloseCase cases[] = {{"waiting for data", 1, false}, {"waiting for a ring buffer", 31, true}};
    for (const CloseCase& c : cases) {
        AsyncSocket* s = OpenHeld(NewLayer());
        SendHeld(c.held);
        if (c.ringEmpty) {
            Send(99, 100);
            ASSERT_TRUE(WaitUntil([&] { return s->ringMisses.load() >= 1; })) << c.name;
        }
        const int number = s->descriptor.load();
        CloseOnOwner(s);

        PlainSocket next(SOCK_DGRAM);
        EXPECT_EQ(next.fd(), number) << c.name;
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(sender.SendTo("for the next socket " + std::to_string(i), next.Port()));
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(next.Read(100, 60000), "for the next socket " + std::to_string(i)) << c.name;
        holder.ReleaseAll();
    }
}

// The ring of a socket deleted while the layer still holds two of its
// buffers lives on, reported about every 5 s, until both are back.
TEST_F(SynchronousSocketTest, ARingOutlivesItsSocketUntilTheHeldBuffersComeHome) {
    AsyncSocket* s = OpenHeld(NewLayer());
    SendHeld(2);
    TestConsole().Clear();
    Forget(s);
    owner.Run([&] { s->Free(); });
    EXPECT_TRUE(TestConsole().Contains("waiting for buffers to come home..."));

    auto reports = [] {
        int n = 0;
        for (const std::string& line : TestConsole().Writes())
            n += line.rfind("RingBuffer::Cleanup - ", 0) == 0 && line.find(" rp=") != std::string::npos;
        return n;
    };
    auto timerStart = [] {
        CriticalSectionLock lock(OS_CRITICAL_TRIGGER);
        return ringBufferCleanupTrigger->start;
    };
    // One clean-up round: 100 ms of the kernel's clock, then the timer is set again.
    auto round = [&] {
        const uint32_t due = os_clock() + 100;
        OSClockSeam::Advance(100);
        return WaitUntil([&] { return static_cast<int32_t>(timerStart() - due) >= 0; });
    };
    std::vector<uint32_t> reportedAt;
    for (int i = 0; i < 80 && reportedAt.size() < 2; ++i) {
        ASSERT_TRUE(round()) << "round " << i;
        if (reports() > static_cast<int>(reportedAt.size()))
            reportedAt.push_back(os_clock());
    }
    ASSERT_EQ(reportedAt.size(), 2u);
    const uint32_t between = reportedAt[1] - reportedAt[0];
    EXPECT_GE(between, 4900u);
    EXPECT_LE(between, 6000u);
    EXPECT_FALSE(TestConsole().Contains("...all buffers are home"));

    holder.ReleaseAll();
    OSClockSeam::Advance(100);
    EXPECT_TRUE(WaitUntil([] { return TestConsole().Contains("...all buffers are home"); }));
}

// A synchronous stream socket connects on its own thread, sends what was
// queued before the connection first, and reports the connection and its
// end in order with the data.
TEST_F(SynchronousSocketTest, AStreamConnectsOnItsThreadAndForwardsWhatWasQueued) {
    PlainSocket server = PlainSocket::Listener();
    Recorder& layer = NewLayer();
    std::atomic<bool> onOwner{false};
    layer.onData = [&](OSBuf* buf) {
        onOwner = pthread_equal(pthread_self(), owner.Handle()) != 0;
        buf->Free();
    };
    AsyncSocket* s = nullptr;
    owner.Run([&] {
        s = Adopt(new AsyncSocket(false), &layer);
        ASSERT_EQ(s->Create(SOCK_STREAM, 0, 0, false), 0);
        ASSERT_EQ(s->DataIndication(Buffer("queued, ")), 0);
        s->Connect(kLoopback, server.Port());
    });
    PlainSocket peer = server.Accept();
    ASSERT_TRUE(WaitUntil([&] { return layer.EventText() == "connect"; }));
    EXPECT_EQ(s->DataIndication(Buffer("then sent")), 0);
    EXPECT_EQ(peer.ReadExactly(17, 60000), "queued, then sent");
    ASSERT_TRUE(peer.SendAll("hello"));
    { PlainSocket closed = std::move(peer); }
    ASSERT_TRUE(WaitUntil([&] { return layer.Events().size() == 2; }));
    EXPECT_EQ(layer.Bytes(), "hello");
    EXPECT_EQ(layer.EventText(), "connect,disconnect 5 0");
    EXPECT_FALSE(onOwner.load()) << "delivered on the socket's own thread";
}

// A connect that fails is tried once more, on a new socket; when that fails
// too the layer hears DisconnectIndication(3, 0).
TEST_F(SynchronousSocketTest, AFailedConnectIsRetriedOnANewSocketThenReported) {
    Recorder& layer = NewLayer();
    TestConsole().Clear();
    AsyncSocket* s = nullptr;
    std::string first;
    owner.Run([&] {
        s = Adopt(new AsyncSocket(false), &layer);
        ASSERT_EQ(s->Create(SOCK_STREAM, 0, 0, false), 0);
        first = SocketIdentity(s->descriptor.load());
        s->Connect(kLoopback, UnusedPort());
    });
    ASSERT_TRUE(WaitUntil([&] { return !layer.Events().empty(); }));
    EXPECT_EQ(layer.EventText(), "disconnect 3 0");
    // The new socket may well have the old one's number; it is another socket.
    ASSERT_FALSE(first.empty());
    EXPECT_NE(SocketIdentity(s->descriptor.load()), first);
    const std::string log = TestConsole().Text();
    EXPECT_NE(log.find("AsyncSocket::Main connect() errno=111"), std::string::npos) << log;
    EXPECT_NE(log.find("RETRYING"), std::string::npos);
    EXPECT_NE(log.find("FAILED"), std::string::npos);
}

// TLS handshakes are stepped by the monitor thread, which serves only
// asynchronous sockets: a synchronous one that asks for TLS reports an error
// and sends nothing, rather than carrying data in clear.
TEST_F(SynchronousSocketTest, AStreamThatAsksForTlsSendsNothingInClear) {
    PlainSocket server = PlainSocket::Listener();
    Recorder& layer = NewLayer();
    owner.Run([&] {
        AsyncSocket* s = Adopt(new AsyncSocket(false), &layer);
        ASSERT_EQ(s->Create(SOCK_STREAM, 0, 0, false), 0);
        s->tls_wanted = true;
        ASSERT_EQ(s->DataIndication(Buffer("secret")), 0);
        s->Connect(kLoopback, server.Port());
    });
    PlainSocket peer = server.Accept();
    ASSERT_TRUE(WaitUntil([&] { return !layer.Events().empty(); }));
    EXPECT_EQ(layer.EventText(), "disconnect 4 0");
    EXPECT_EQ(peer.ReadAll(200), "");
}

// A synchronous listener accepts on its own thread and hands each connection
// to its owner's thread; Close ends the listen thread at once.
TEST_F(SynchronousSocketTest, AListenerAcceptsOnItsThreadAndHandsConnectionsToItsOwner) {
    std::atomic<int> count{0};
    std::atomic<bool> onOwner{true};
    AcceptFunction onAccept{[&](AsyncSocket* s) {
        onOwner = onOwner && pthread_equal(pthread_self(), owner.Handle());
        Adopt(s, &NewLayer());
        s->ConnectAck();
        ++count;
    }};
    AsyncSocket* listener = nullptr;
    owner.Run([&] {
        listener = Adopt(new AsyncSocket(false), &NewLayer());
        ASSERT_EQ(listener->Create(SOCK_STREAM, 0, 0, false), 0);
        ASSERT_EQ(listener->Listen(AcceptFunction::Callback, AcceptFunction::Argument(&onAccept)), 0);
    });
    std::vector<PlainSocket> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(SOCK_STREAM);
        ASSERT_TRUE(clients.back().Connect(listener->LocalPort()));
    }
    ASSERT_TRUE(WaitUntil([&] { return count.load() == 3; }));
    EXPECT_TRUE(onOwner.load());
    CloseOnOwner(listener);
}

}  // namespace
