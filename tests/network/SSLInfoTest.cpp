// The TLS session over plain connected descriptors, against openssl s_server
// (our client) and s_client (our server), with certificates the tests make.

#include "network/SSLInfo.h"

#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "tests/network/OpensslServer.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/network/TestCertificates.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingConsole.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// A descriptor closed with the object (one end of a socket pair).
class Fd {
public:
    // A negative descriptor stands for none: nothing is closed for it.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    // The source is left with -1, so that one object alone closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            // The descriptor held so far is closed before the new one is taken over. Assigning an
            // empty Fd is therefore a way to close one early; the guard above keeps a
            // self-assignment from closing what it should keep.
            if (fd_ >= 0)
                close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// What the session delivers until text has come, at most ms.
std::string ReceiveUntil(SSLInfo& session, int fd, const std::string& text, int ms) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Searches the whole text received so far, so a match may be spread over several buffers. An
    // error from Recv or the deadline ends the loop as well, and the caller then gets the part
    // that came.
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
        OSBuf* buf = nullptr;
        if (session.Recv(&buf) != 0)
            break;
        if (buf == nullptr) {
            // Success without a buffer means nothing to deliver yet. The wait is cut at 50 ms so
            // that the deadline is looked at again even if the peer stays silent.
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 50);
            continue;
        }
        got.append(reinterpret_cast<char*>(buf->data), buf->length);
        buf->Free();
    }
    return got;
}

// Sum over the four pools. Tests take it before and after a call: an equal sum shows that each
// buffer taken in between was given back.
int FreeBuffers() {
    int free = 0;
    for (int pool = 0; pool < 4; ++pool)
        free += OSBuf::PoolSize(pool);
    return free;
}

class SSLInfoTest : public testing::Test {
protected:
    // The certificates are made once and shared by the suite, so a test that changes a key file's
    // mode has to set it back for the tests after it.
    static void SetUpTestSuite() { certs = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ("", certs->Failure());
        // Initialise sets static state of SSLInfo that some tests replace with another key or CA
        // file; repeating it here gives each test the station's own files again.
        ASSERT_TRUE(SSLInfo::Initialise(Station().c_str(), StationKey().c_str(), certs->CaFile().c_str()));
        TestConsole().Clear();
    }
    // The time-out is static too. Putting it back here instead of in the test that shortens it
    // works even when an assertion ends that test early.
    void TearDown() override { SSLInfo::handshake_timeout.store(10000); }

    static std::string Station() { return certs->Cert("station"); }
    static std::string StationKey() { return certs->Key("station"); }

    // Our client session, set up, on a connection to openssl s_server, which
    // presents the named certificate and asks for ours.
    struct ToServer {
        // The members are initialized in the order they are declared, and each step needs the one
        // before: the port of the running server, the connection, the session on its descriptor,
        // the setup. A constructor cannot use ASSERT, so the results are kept in connected and
        // setup for the test to check before it starts the handshake.
        ToServer(const std::string& name, unsigned long options, const char* expected)
            : server(*certs, name, {"-Verify", "1", "-verify_return_error", "-CAfile", certs->CaFile()}),
              connected(socket.Connect(server.Port())),
              session(socket.fd(), false),
              setup(session.Setup(options, expected)) {}

        OpensslServer server;
        PlainSocket socket{SOCK_STREAM};
        bool connected;
        // Declared after the socket, so it is destroyed first, while the descriptor it was given
        // is still open.
        SSLInfo session;
        int setup;
    };

    // A client and a server session of ours over a socket pair, their
    // handshake run step by step on this thread.
    struct SessionPair {
        // The order matters: Pair(0) creates both ends and Pair(1) only hands out the second, so
        // near has to be declared before far, and fds before both, or its initializer would
        // overwrite the descriptors.
        SessionPair() : near(Pair(0)), far(Pair(1)), client(near.get(), false), server(far.get(), true) {
            if (client.Setup(0, nullptr) != 0 || server.Setup(0, nullptr) != 0)
                return;
            // One thread plays both ends, so the steps alternate: each side needs what the other
            // has just written. A failure, or 100 rounds without success, leaves Established()
            // false, which the tests assert on first.
            for (int i = 0; i < 100 && !Established(); ++i) {
                if (client.HandshakeStep() == SSLInfo::kFailed || server.HandshakeStep() == SSLInfo::kFailed)
                    return;
            }
        }
        bool Established() const { return client.Established() && server.Established(); }
        int Pair(int end) {
            if (end == 0 && socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
                fds[0] = fds[1] = -1;
            return fds[end];
        }

        int fds[2] = {-1, -1};
        Fd near, far;
        SSLInfo client, server;
    };

    static TestCertificates* certs;
};

TestCertificates* SSLInfoTest::certs = nullptr;

TEST_F(SSLInfoTest, ClientAcceptsAServerSignedByTheCa) {
    // The expected peer, when named, is checked as a host name or an address.
    for (const char* expected : {static_cast<const char*>(nullptr), "peer.tyxora.test", "127.0.0.1"}) {
        SCOPED_TRACE(expected != nullptr ? expected : "no name");
        ToServer c("peer", 0, expected);
        ASSERT_NE(0, c.server.Port()) << c.server.Process().Output();
        ASSERT_TRUE(c.connected);
        ASSERT_EQ(0, c.setup);
        ASSERT_EQ(0, c.session.Handshake()) << TestConsole().Text() << c.server.Process().Output();
        EXPECT_TRUE(c.session.Established());
        EXPECT_STREQ("/O=Tyxora Tests/CN=peer.tyxora.test", c.session.PeerName());
        EXPECT_TRUE(TestConsole().Contains("TLS connect: version TLSv1.3"));

        ASSERT_EQ(0, c.session.DataIndication(OSBuf::Alloc("hello tls\n")));
        // The server reverses the characters of a line but leaves the newline at its end: "hello
        // tls" comes back as "slt olleh".
        EXPECT_NE(std::string::npos, ReceiveUntil(c.session, c.socket.fd(), "slt olleh\n", 60000).find("slt olleh\n"))
            << c.server.Process().Output();
    }
}

TEST_F(SSLInfoTest, ClientRefusesServersItCannotTrust) {
    struct Case {
        const char* server;
        const char* expected;
        const char* logged;
    };
    // The first two servers present self-signed certificates that the CA file in use does not
    // contain. The others present one the CA signed, and fail on the name alone: another host,
    // another address, and a parent domain, which does not stand for the hosts below it.
    const Case cases[] = {
        {"stranger", nullptr, "TLSHandshake: peer verification error: self-signed certificate"},
        {"trusted", nullptr, "TLSHandshake: peer verification error: self-signed certificate"},
        {"peer", "station.tyxora.test",
         "TLSHandshake: peer name mismatch\n\texpected: station.tyxora.test\n\t"
         "got:      /O=Tyxora Tests/CN=peer.tyxora.test"},
        {"peer", "127.0.0.2", "TLSHandshake: peer name mismatch\n\texpected: 127.0.0.2"},
        {"peer", "tyxora.test", "TLSHandshake: peer name mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " for " + (c.expected != nullptr ? c.expected : "no name"));
        // Emptied for each case, so that a message logged by an earlier one cannot satisfy the
        // checks below.
        TestConsole().Clear();
        ToServer to(c.server, 0, c.expected);
        ASSERT_NE(0, to.server.Port()) << to.server.Process().Output();
        ASSERT_TRUE(to.connected);
        ASSERT_EQ(0, to.setup);
        EXPECT_EQ(1, to.session.Handshake());
        EXPECT_FALSE(to.session.Established());
        EXPECT_TRUE(TestConsole().Contains(c.logged)) << TestConsole().Text();
        EXPECT_TRUE(TestConsole().Contains("TLS connect handshake failed"));
        EXPECT_EQ(2, to.session.DataIndication(OSBuf::Alloc("not for them")));
    }
}

TEST_F(SSLInfoTest, SelfSignedServerInTheCaFilePassesUnlessRefused) {
    // This CA file also holds the self-signed certificate, so the verification itself succeeds in
    // both rounds and only the option decides the result.
    ASSERT_TRUE(SSLInfo::Initialise(Station().c_str(), StationKey().c_str(), certs->CaWithTrusted().c_str()));
    for (unsigned long options : {0ul, SSLInfo::kRefuseSelfSigned}) {
        SCOPED_TRACE(options);
        TestConsole().Clear();
        ToServer c("trusted", options, nullptr);
        ASSERT_NE(0, c.server.Port()) << c.server.Process().Output();
        ASSERT_TRUE(c.connected);
        ASSERT_EQ(0, c.setup);
        if (options == 0) {
            EXPECT_EQ(0, c.session.Handshake()) << TestConsole().Text();
            EXPECT_TRUE(TestConsole().Contains("TLSHandshake: peer self-signed certificate verified"));
        } else {
            EXPECT_EQ(1, c.session.Handshake());
            EXPECT_TRUE(TestConsole().Contains("TLSHandshake: peer certificate is self-signed"));
        }
    }
}

TEST_F(SSLInfoTest, ServerServesAClientSignedByTheCa) {
    // The listener exists before the client starts, because s_client connects once, to the port
    // given on its command line.
    PlainSocket listener = PlainSocket::Listener();
    ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.Port()), "-quiet",
                         "-CAfile", certs->CaFile(), "-verify_return_error", "-verify_hostname",
                         "station.tyxora.test", "-cert", certs->Cert("peer"), "-key", certs->Key("peer")});
    PlainSocket fd = listener.Accept();
    ASSERT_GE(fd.fd(), 0) << client.Output();
    SSLInfo session(fd.fd(), true);
    ASSERT_EQ(0, session.Setup(SSLInfo::kRequireClientCert, "peer.tyxora.test"));
    ASSERT_EQ(0, session.Handshake()) << TestConsole().Text() << client.Output();
    EXPECT_STREQ("/O=Tyxora Tests/CN=peer.tyxora.test", session.PeerName());
    EXPECT_TRUE(TestConsole().Contains("TLS accept: version TLSv1.3"));

    ASSERT_TRUE(client.Write("ping\n"));
    EXPECT_EQ("ping\n", ReceiveUntil(session, fd.fd(), "ping\n", 60000));
    ASSERT_EQ(0, session.DataIndication(OSBuf::Alloc("pong\n")));
    EXPECT_TRUE(client.WaitForLine("pong", 60000)) << client.Output();
}

TEST_F(SSLInfoTest, ServerAsksForAClientCertificateOnlyWhenTold) {
    struct Case {
        const char* client;  // null: no certificate
        unsigned long options;
        int result;
    };
    // The last case shows the difference between asking and judging: without the option the server
    // does not request a certificate, so the one the stranger holds plays no part and the
    // handshake succeeds.
    const Case cases[] = {
        {"stranger", SSLInfo::kRequireClientCert, 1},
        {nullptr, SSLInfo::kRequireClientCert, 1},
        {nullptr, 0, 0},
        {"stranger", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.client != nullptr ? c.client : "no certificate") << ", options "
                                        << c.options);
        TestConsole().Clear();
        PlainSocket listener = PlainSocket::Listener();
        std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(listener.Port()), "-quiet", "-CAfile",
                                         certs->CaFile()};
        if (c.client != nullptr)
            argv.insert(argv.end(), {"-cert", certs->Cert(c.client), "-key", certs->Key(c.client)});
        ChildProcess client(argv);
        PlainSocket fd = listener.Accept();
        ASSERT_GE(fd.fd(), 0) << client.Output();
        SSLInfo session(fd.fd(), true);
        ASSERT_EQ(0, session.Setup(c.options, nullptr));
        EXPECT_EQ(c.result, session.Handshake()) << TestConsole().Text() << client.Output();
    }
}

TEST_F(SSLInfoTest, SetupRefusesKeysItMustNotUse) {
    struct Case {
        std::string key;
        mode_t mode;
        const char* logged;
    };
    // The modes are octal: 0640 lets the group read, 0604 everybody else, and 0620 lets the group
    // write, which is refused as well. The key of "peer" can be loaded but does not belong to the
    // station's certificate, so it fails one step later, when the two are compared.
    const Case cases[] = {
        {certs->Key("locked"), 0600, "SSL_CTX_use_PrivateKey_file"},
        {StationKey(), 0640, "is open to other users (mode 0640): it must be readable by its owner only"},
        {StationKey(), 0604, "is open to other users (mode 0604)"},
        {StationKey(), 0620, "is open to other users (mode 0620)"},
        {certs->File("absent.key"), 0600, "cannot open private key file"},
        {certs->Key("peer"), 0600, "SSL_CTX_check_private_key"},
    };
    for (const Case& c : cases) {
        // The trace prints the mode in decimal: 0640 shows as 416.
        SCOPED_TRACE(c.key + " " + std::to_string(c.mode));
        TestConsole().Clear();
        chmod(c.key.c_str(), c.mode);
        // Initialise has to succeed even with these keys; the refusal is expected from Setup, for
        // client and server sessions alike.
        ASSERT_TRUE(SSLInfo::Initialise(Station().c_str(), c.key.c_str(), certs->CaFile().c_str()));
        for (bool server : {false, true}) {
            // Setup needs no connection, so -1 serves as the descriptor.
            SSLInfo session(-1, server);
            EXPECT_EQ(1, session.Setup(0, nullptr));
        }
        EXPECT_TRUE(TestConsole().Contains(c.logged)) << TestConsole().Text();
        chmod(c.key.c_str(), 0600);
    }
    for (mode_t mode : {0600, 0400}) {
        chmod(StationKey().c_str(), mode);
        ASSERT_TRUE(SSLInfo::Initialise(Station().c_str(), StationKey().c_str(), certs->CaFile().c_str()));
        SSLInfo session(-1, true);
        EXPECT_EQ(0, session.Setup(0, nullptr)) << TestConsole().Text();
    }
    chmod(StationKey().c_str(), 0600);
}

TEST_F(SSLInfoTest, NothingIsSentOrReadOutsideAnEstablishedSession) {
    const int free = FreeBuffers();
    SSLInfo session(-1, false);
    // The refused buffer still has to be released by the session: the count was taken before the
    // buffer was allocated, so a leak would show in the last check.
    EXPECT_EQ(2, session.DataIndication(OSBuf::Alloc("too early")));
    OSBuf* buf = nullptr;
    EXPECT_NE(0, session.Recv(&buf));
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(free, FreeBuffers());
}

TEST_F(SSLInfoTest, RecvWithNothingToReadGivesNoBuffer) {
    ToServer c("peer", 0, nullptr);
    ASSERT_TRUE(c.connected);
    ASSERT_EQ(0, c.setup);
    ASSERT_EQ(0, c.session.Handshake()) << TestConsole().Text();
    const int free = FreeBuffers();
    for (int i = 0; i < 3; ++i) {
        // Starts as a pointer that is not null, so that the check for null proves Recv wrote to
        // it. A TLS 1.3 server can send session tickets after the handshake; these are not data
        // and must give no buffer either.
        OSBuf* buf = reinterpret_cast<OSBuf*>(1);
        EXPECT_EQ(0, c.session.Recv(&buf));
        EXPECT_EQ(nullptr, buf);
    }
    EXPECT_EQ(free, FreeBuffers());
}

TEST_F(SSLInfoTest, SilentPeerEndsTheHandshakeAtTheTimeOut) {
    SSLInfo::handshake_timeout.store(300);
    PlainSocket listener = PlainSocket::Listener();
    for (bool server : {false, true}) {
        SCOPED_TRACE(server ? "server" : "client");
        TestConsole().Clear();
        // The peer connects (or is connected to) and never says a word.
        PlainSocket ours(SOCK_STREAM);
        // Connecting before accepting works on one thread, because the kernel completes the
        // connection while it waits in the listener's queue.
        ASSERT_TRUE(ours.Connect(listener.Port()));
        PlainSocket theirs = listener.Accept();
        // Either end can be the one under test: as a server it waits for a hello that never comes,
        // as a client it sends one that is never answered.
        SSLInfo session(server ? theirs.fd() : ours.fd(), server);
        ASSERT_EQ(0, session.Setup(0, nullptr));
        EXPECT_EQ(1, session.Handshake());
        EXPECT_TRUE(TestConsole().Contains(std::string("TLS ") + (server ? "accept" : "connect") +
                                           ": no handshake within 300 ms"))
            << TestConsole().Text();
    }
}

TEST_F(SSLInfoTest, AWriteThatCannotProgressGivesUp) {
    // The far end never reads.
    SessionPair pair;
    ASSERT_TRUE(pair.Established()) << TestConsole().Text();
    SSLInfo& client = pair.client;

    // The kernel's clock jumps past the bound again and again until the write
    // gives up. Only a jump after the last progress can end it, and one comes
    // however long the buffers take to fill; a write that made progress
    // since the last jump goes on.
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread clock([&] {
        // Each jump is one millisecond longer than the bound, 5001 ms for the 5000 named in the
        // message. Between jumps the thread waits up to 20 ms of real time, which gives the writer
        // a chance to progress.
        do
            OSClockSeam::Advance(SSLInfo::kWriteStallMs + 1);
        while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
    });
    const std::string block(1400, 'x');
    int result = 0;
    // Stops at the first write that fails; 100000 blocks of 1400 bytes, 140 MB, bound the loop if
    // none does.
    for (int i = 0; i < 100000 && result == 0; ++i)
        result = client.Write(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()));
    // Has to come before the join, since the clock thread runs until the future is ready. No
    // assertion may return from the test before that: destroying a thread that was not joined ends
    // the process.
    finished.set_value();
    clock.join();
    EXPECT_EQ(2, result);
    EXPECT_TRUE(TestConsole().Contains("SSL_write: no progress for 5000 ms, giving up")) << TestConsole().Text();
}

TEST_F(SSLInfoTest, AWriteToAPeerThatHasGoneFailsWithoutASignal) {
    SessionPair pair;
    ASSERT_TRUE(pair.Established()) << TestConsole().Text();
    pair.server.Stop();
    // Assigning an empty Fd closes the far end, so the client writes to a connection with no
    // reader.
    pair.far = Fd();
    // SIGPIPE as a program has it that does not ignore it: it would end the test.
    struct sigaction dflt {}, old {};
    dflt.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dflt, &old);
    const std::string block(1400, 'x');
    int result = 0;
    for (int i = 0; i < 10 && result == 0; ++i)
        result = pair.client.Write(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()));
    // The old handling is restored before the result is checked, so the default action does not
    // outlast the writes.
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(2, result);
}

TEST_F(SSLInfoTest, BrokenConnectionIsReportedByRecv) {
    ToServer c("peer", 0, nullptr);
    ASSERT_TRUE(c.connected);
    ASSERT_EQ(0, c.setup);
    ASSERT_EQ(0, c.session.Handshake()) << TestConsole().Text();
    c.server.Process().Stop();
    int result = 0;
    // The end of the connection need not show in the first call, so Recv is repeated, with waits
    // of up to 20 ms and so about two seconds in all. Buffers that still arrive are released.
    for (int i = 0; i < 100 && result == 0; ++i) {
        OSBuf* buf = nullptr;
        result = c.session.Recv(&buf);
        if (buf != nullptr)
            buf->Free();
        pollfd p{c.socket.fd(), POLLIN, 0};
        poll(&p, 1, 20);
    }
    EXPECT_NE(0, result);
}

}  // namespace
