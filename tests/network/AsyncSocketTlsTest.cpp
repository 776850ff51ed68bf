// Asynchronous sockets with TLS: our client and our listener against each
// other and against openssl s_server and s_client, handshakes that never come,
// and ten megabytes both ways at once.

#include "network/AsyncSocket.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "network/SSLInfo.h"
#include "tests/network/OpensslServer.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/ThreadState.h"
#include "tests/network/TestCertificates.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Whether the far end closes the connection within ms (what it sends first
// is read and dropped).
bool ClosedWithin(PlainSocket& socket, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{socket.fd(), POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        char bytes[512];
        if (recv(socket.fd(), bytes, sizeof bytes, 0) <= 0)
            return true;
    }
    return false;
}

// A frame larger than any pooled buffer, lent to a pool-0 buffer as the
// protocol layers lend their encoded messages; the session sends it as one
// record, which takes several reads to come out.
OSBuf* LentFrame(const std::string& bytes) {
    auto* block = new unsigned char[bytes.size()];
    std::memcpy(block, bytes.data(), bytes.size());
    OSBuf* buf = OSBuf::Alloc(0);
    buf->data = block;
    buf->length = static_cast<unsigned short>(bytes.size());
    buf->AddCallback(OSCallback::Alloc(
        nullptr, [](OSObj*, void* p, unsigned long) { delete[] static_cast<unsigned char*>(p); }, nullptr, block, 0));
    return buf;
}

class TlsSocketTest : public SocketFixture {
protected:
    static void SetUpTestSuite() { certs = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override {
        SocketFixture::SetUp();
        ASSERT_EQ("", certs->Failure());
        ASSERT_TRUE(SSLInfo::Initialise(certs->Cert("station").c_str(), certs->Key("station").c_str(),
                                        certs->CaFile().c_str()));
        TestConsole().Clear();
    }
    void TearDown() override {
        SocketFixture::TearDown();
        SSLInfo::handshake_timeout.store(10000);
    }

    static void OnAccept(OSObj* self, void* socket, unsigned long) {
        reinterpret_cast<TlsSocketTest*>(self)->Accepted(static_cast<AsyncSocket*>(socket));
    }
    // On the owner thread: the listener hands on a connection whose TLS is up.
    void Accepted(AsyncSocket* s) {
        EXPECT_EQ(s->tls_state.load(), AsyncSocket::kTlsEstablished);
        sockets.push_back(s);
        accepted.push_back(s);
        Recorder* layer = &NewLayer();
        acceptedLayers.push_back(layer);
        s->Bind(layer);
        if (echo)
            layer->onData = [s](OSBuf* buf) { s->DataIndication(buf); };
        s->ConnectAck();
    }
    // On the owner thread: a TLS listener on 127.0.0.1; its port.
    unsigned short Listen() {
        listener = Make(&NewLayer());
        EXPECT_EQ(listener->Create(SOCK_STREAM, 0, 0, false), 0);
        listener->tls_wanted = true;
        EXPECT_EQ(listener->Listen(OnAccept, this), 0);
        return listener->LocalPort();
    }
    // On the owner thread: a TLS client connecting to the port.
    AsyncSocket* Client(Recorder& layer, unsigned short port) {
        AsyncSocket* client = Make(&layer);
        EXPECT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->tls_wanted = true;
        client->Connect(kLoopback, port);
        return client;
    }
    size_t AcceptedCount() {
        size_t n = 0;
        owner.Run([&] { n = accepted.size(); });
        return n;
    }
    static int Registered() {
        CriticalSectionLock lock(AsyncSocket::cs);
        return static_cast<int>(AsyncSocket::sockets->count);
    }
    static TestCertificates* certs;
    bool echo = true;
    AsyncSocket* listener = nullptr;
    std::vector<AsyncSocket*> accepted;
    std::vector<Recorder*> acceptedLayers;
};

TestCertificates* TlsSocketTest::certs = nullptr;

TEST_F(TlsSocketTest, OurClientAndOurListenerEchoOverTls) {
    Recorder& layer = NewLayer();
    AsyncSocket* client = nullptr;
    owner.Run([&] {
        const unsigned short port = Listen();
        client = Client(layer, port);
        // Given before the connection and its session are up: it waits for them.
        EXPECT_EQ(client->DataIndication(Buffer("hello, ")), 0);
    });
    ASSERT_TRUE(WaitUntil([&] { return layer.Bytes() == "hello, "; })) << layer.Bytes() << TestConsole().Text();
    EXPECT_EQ(layer.EventText(), "connect");
    EXPECT_EQ(client->DataIndication(Buffer("world")), 0);
    ASSERT_TRUE(WaitUntil([&] { return layer.Bytes() == "hello, world"; })) << layer.Bytes();
    EXPECT_EQ(client->tls_state.load(), AsyncSocket::kTlsEstablished);
    EXPECT_STREQ(client->ssl_info->PeerName(), "/O=Tyxora Tests/CN=station.tyxora.test");
    EXPECT_EQ(AcceptedCount(), 1u);
    EXPECT_TRUE(TestConsole().Contains("AsyncSocket::MonitorThread - start SSL"));
    EXPECT_TRUE(TestConsole().Contains("AsyncSocket::_ListenQCallback - start SSL"));
}

TEST_F(TlsSocketTest, OurClientTalksToOpensslServer) {
    OpensslServer server(*certs, "peer");
    ASSERT_NE(server.Port(), 0) << server.Process().Output();
    Recorder& layer = NewLayer();
    AsyncSocket* client = nullptr;
    owner.Run([&] { client = Client(layer, server.Port()); });
    ASSERT_TRUE(WaitUntil([&] { return layer.EventText() == "connect"; })) << TestConsole().Text();
    EXPECT_EQ(client->DataIndication(Buffer("hello tls\n")), 0);
    EXPECT_TRUE(WaitUntil([&] { return layer.Bytes() == "slt olleh\n"; }))
        << layer.Bytes() << server.Process().Output();
}

TEST_F(TlsSocketTest, OurListenerServesOpensslClient) {
    unsigned short port = 0;
    owner.Run([&] { port = Listen(); });
    ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet", "-CAfile",
                         certs->CaFile(), "-verify_return_error", "-verify_hostname", "station.tyxora.test"});
    ASSERT_TRUE(WaitUntil([&] { return AcceptedCount() == 1; })) << TestConsole().Text() << client.Output();
    ASSERT_TRUE(client.Write("ping\n"));
    EXPECT_TRUE(client.WaitForLine("ping", 60000)) << client.Output();
}

TEST_F(TlsSocketTest, AnUntrustedServerNeverSeesTheData) {
    OpensslServer server(*certs, "stranger");
    ASSERT_NE(server.Port(), 0) << server.Process().Output();
    Recorder& layer = NewLayer();
    owner.Run([&] {
        AsyncSocket* client = Client(layer, server.Port());
        client->DataIndication(Buffer("secret\n"));
    });
    ASSERT_TRUE(WaitUntil([&] { return !layer.Events().empty(); })) << TestConsole().Text();
    EXPECT_EQ(layer.EventText(), "disconnect 4 0");
    EXPECT_TRUE(TestConsole().Contains("TLSHandshake: peer verification error: self-signed certificate"))
        << TestConsole().Text();
    // It ends by itself after its one connection, having read only TLS records:
    // bytes in clear would have been "wrong version number" to it.
    EXPECT_EQ(server.Process().Wait(60000), 0);
    EXPECT_EQ(server.Process().Output().find("wrong version number"), std::string::npos)
        << server.Process().Output();
    owner.Run([&] { EXPECT_EQ(sockets.back()->DataIndication(Buffer("more")), 2); });
}

TEST_F(TlsSocketTest, ASilentClientTimesOutWhileAnotherConnectionKeepsEchoing) {
    // The time-out runs on the kernel's clock, which the test moves past it
    // once the echoes are done; real time never reaches it.
    SSLInfo::handshake_timeout.store(20000);
    unsigned short port = 0;
    owner.Run([&] { port = Listen(); });
    PlainSocket silent(SOCK_STREAM);
    ASSERT_TRUE(silent.Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return TestConsole().Contains("_ListenQCallback - start SSL"); }));

    // While the silent one holds its handshake open, a second connection on
    // the same listener comes up and echoes, round after round.
    Recorder& layer = NewLayer();
    AsyncSocket* client = nullptr;
    owner.Run([&] { client = Client(layer, port); });
    std::string sent;
    for (int round = 0; round < 5; ++round) {
        const std::string line = "round " + std::to_string(round) + "\n";
        sent += line;
        ASSERT_EQ(client->DataIndication(Buffer(line)), 0);
        ASSERT_TRUE(WaitUntil([&] { return layer.Bytes() == sent; })) << layer.Bytes();
    }
    EXPECT_FALSE(TestConsole().Contains("no handshake within")) << "the echo was not held up by the silent peer";

    OSClockSeam::Advance(20000);
    // The echo of one more line wakes the monitor, which then finds the
    // silent handshake out of time.
    const std::string line = "after\n";
    ASSERT_EQ(client->DataIndication(Buffer(line)), 0);
    EXPECT_TRUE(WaitUntil([&] { return layer.Bytes() == sent + line; }));
    EXPECT_TRUE(ClosedWithin(silent, 60000)) << "closed at the time-out";
    EXPECT_TRUE(TestConsole().Contains("TLS accept: no handshake within 20000 ms")) << TestConsole().Text();
    EXPECT_EQ(AcceptedCount(), 1u) << "the silent connection is never handed on";
}

TEST_F(TlsSocketTest, AListenerFreedDuringAHandshakeLeavesNoSocketBehind) {
    SSLInfo::handshake_timeout.store(300);
    const int before = Registered();
    unsigned short port = 0;
    owner.Run([&] { port = Listen(); });
    PlainSocket silent(SOCK_STREAM);
    ASSERT_TRUE(silent.Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return TestConsole().Contains("_ListenQCallback - start SSL"); }));
    owner.Run([&] {
        Forget(listener);
        listener->Free();
    });
    // The accepted socket's handshake ends at its time-out, and with no
    // listener to take it, it releases itself.
    EXPECT_TRUE(WaitUntil([&] { return Registered() == before; })) << Registered() << " of " << before;
    EXPECT_TRUE(ClosedWithin(silent, 60000));
    EXPECT_EQ(AcceptedCount(), 0u);
}

TEST_F(TlsSocketTest, OutputGivenDuringTheHandshakeWaitsForTheSession) {
    PlainSocket server = PlainSocket::Listener();
    Recorder& layer = NewLayer();
    AsyncSocket* client = nullptr;
    owner.Run([&] { client = Client(layer, server.Port()); });
    PlainSocket peer = server.Accept();
    // The client's hello has come: it is connected and in its handshake.
    const std::string hello = peer.Read(4096, 60000);
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(hello[0], 0x16) << "a TLS handshake record";
    EXPECT_EQ(client->DataIndication(Buffer("secret")), 0);
    EXPECT_EQ(peer.ReadAll(200).find("secret"), std::string::npos);
    EXPECT_TRUE(layer.Events().empty()) << "no connected event before the session is up";
    peer.SendAll("not a TLS server\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !layer.Events().empty(); }));
    EXPECT_EQ(layer.EventText(), "disconnect 4 0");
    EXPECT_EQ(peer.ReadAll(200).find("secret"), std::string::npos);
}

TEST_F(TlsSocketTest, FramesLargerThanARecordArriveWholeAfterABusySpell) {
    Recorder& layer = NewLayer();
    AsyncSocket* client = nullptr;
    owner.Run([&] { client = Client(layer, Listen()); });
    ASSERT_TRUE(WaitUntil([&] { return AcceptedCount() == 1; })) << TestConsole().Text();
    AsyncSocket* server = nullptr;
    owner.Run([&] { server = accepted[0]; });
    echo = false;
    // Each frame takes more than one record (the session writes a record at
    // a time), and each record several reads. With the owner busy, reading
    // stops at ten buffers while a record still holds decrypted bytes that no
    // readiness of the descriptor announces.
    constexpr size_t kFrame = 40000;
    const std::string sent = Pattern(3 * kFrame);
    auto release = Stall();
    for (size_t at = 0; at < sent.size(); at += kFrame)
        ASSERT_EQ(server->DataIndication(LentFrame(sent.substr(at, kFrame))), 0);
    MonitorPass();
    release.set_value();
    EXPECT_TRUE(WaitUntil([&] { return layer.Bytes().size() == sent.size(); })) << layer.Bytes().size();
    EXPECT_TRUE(layer.Bytes() == sent);
}

TEST_F(TlsSocketTest, TenMegabytesBothWaysAtOnce) {
    constexpr size_t kTotal = 10u << 20;
    static constexpr size_t kChunk = 1400;
    const std::string pattern = Pattern(kTotal);
    echo = false;

    // Each side checks what arrives against the pattern as it comes.
    struct Check {
        std::atomic<size_t> received{0};
        std::atomic<bool> mismatch{false};
    };
    Check atClient, atServer;
    auto checking = [&pattern](Check& check) {
        return [&pattern, &check](OSBuf* buf) {
            const size_t at = check.received.load();
            if (at + buf->length > pattern.size() ||
                pattern.compare(at, buf->length, reinterpret_cast<const char*>(buf->data), buf->length) != 0)
                check.mismatch.store(true);
            check.received.store(at + buf->length);
            buf->Free();
        };
    };
    Recorder& layer = NewLayer();
    layer.onData = checking(atClient);
    AsyncSocket* client = nullptr;
    owner.Run([&] { client = Client(layer, Listen()); });
    ASSERT_TRUE(WaitUntil([&] { return layer.EventText() == "connect" && AcceptedCount() == 1; }))
        << TestConsole().Text();
    AsyncSocket* server = nullptr;
    owner.Run([&] {
        server = accepted[0];
        acceptedLayers[0]->onData = checking(atServer);
    });

    auto send = [&pattern](AsyncSocket* s, std::atomic<bool>* failed) {
        for (size_t at = 0; at < pattern.size() && !failed->load(); at += kChunk) {
            const size_t n = std::min(kChunk, pattern.size() - at);
            if (s->DataIndication(Buffer(pattern.substr(at, n))) != 0)
                failed->store(true);
        }
    };
    std::atomic<bool> clientFailed{false}, serverFailed{false};
    std::thread fromClient(send, client, &clientFailed);
    std::thread fromServer(send, server, &serverFailed);
    fromClient.join();
    fromServer.join();
    EXPECT_FALSE(clientFailed.load());
    EXPECT_FALSE(serverFailed.load());
    EXPECT_TRUE(WaitUntil([&] { return atClient.received.load() >= kTotal && atServer.received.load() >= kTotal; }))
        << atClient.received.load() << " and " << atServer.received.load() << " of " << kTotal;
    EXPECT_EQ(atClient.received.load(), kTotal);
    EXPECT_EQ(atServer.received.load(), kTotal);
    EXPECT_FALSE(atClient.mismatch.load());
    EXPECT_FALSE(atServer.mismatch.load());
}

// The kernel's clock stands still for the scope of the object; afterwards it
// runs again, and whatever waited on it gets to its end.
class FrozenClock {
public:
    FrozenClock() { OSClockSeam::Freeze(); }
    ~FrozenClock() {
        OSClockSeam::Advance(60000);
        OSClockSeam::Reset();
    }
    FrozenClock(const FrozenClock&) = delete;
    FrozenClock& operator=(const FrozenClock&) = delete;
};

// StartSSL of a client on a thread of its own, once that thread sleeps
// between two looks at the kernel's clock while it waits for the connection.
std::future<int> StartSslWaiting(AsyncSocket* socket) {
    auto waiter = std::make_shared<std::atomic<pid_t>>(0);
    std::future<int> started = std::async(std::launch::async, [waiter, socket] {
        waiter->store(CurrentThreadId());
        return socket->StartSSL(false, 0, nullptr);
    });
    EXPECT_TRUE(WaitUntil([&] {
        return waiter->load() != 0 && ThreadSleepsIn(waiter->load(), {SYS_nanosleep, SYS_clock_nanosleep});
    }));
    return started;
}

TEST_F(TlsSocketTest, StartSslRefusesWhatItCannotSecure) {
    Recorder& layer = NewLayer();
    AsyncSocket* datagram = nullptr;
    AsyncSocket* idle = nullptr;
    owner.Run([&] {
        datagram = Make(&layer);
        ASSERT_EQ(datagram->Create(SOCK_DGRAM, 0, 0, false), 0);
        idle = Make(&layer);
        ASSERT_EQ(idle->Create(SOCK_STREAM, 0, 0, false), 0);
    });
    EXPECT_EQ(datagram->StartSSL(false, 0, nullptr), -1);
    EXPECT_TRUE(TestConsole().Contains("StartSSL: not a stream socket"));

    // A client waits up to 5 s of the kernel's clock for its connection.
    std::future<int> started;
    FrozenClock frozen;  // goes first: the wait ends with the clock running
    started = StartSslWaiting(idle);
    OSClockSeam::Advance(5001);
    ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(started.get(), -1);
    EXPECT_TRUE(TestConsole().Contains("StartSSL: underlying transport not connected"));
    EXPECT_EQ(idle->tls_state.load(), AsyncSocket::kTlsNone);
}

TEST_F(TlsSocketTest, AClientWhoseConnectionComesWithinFiveSecondsStartsItsHandshake) {
    // 4.999 s of the kernel's clock after StartSSL began to wait, the
    // connection comes: the handshake starts.
    PlainSocket listener = PlainSocket::Listener();
    Recorder& layer = NewLayer();
    AsyncSocket* late = nullptr;
    owner.Run([&] {
        late = Make(&layer);
        ASSERT_EQ(late->Create(SOCK_STREAM, 0, 0, false), 0);
    });
    std::future<int> started;
    FrozenClock frozen;  // goes first: the wait ends with the clock running
    started = StartSslWaiting(late);
    OSClockSeam::Advance(4999);
    TestConsole().Clear();
    owner.Run([&] { late->Connect(kLoopback, listener.Port()); });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(started.get(), AsyncSocket::kTlsUnderWay);
    EXPECT_FALSE(TestConsole().Contains("StartSSL: underlying transport not connected")) << TestConsole().Text();
}

}  // namespace
