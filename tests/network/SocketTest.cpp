// The blocking socket on 127.0.0.1: connects, bounded reads and whole sends.

#include "network/Socket.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/ThreadState.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A connected pair: our client socket and the accepted far end, whose
// receive buffer is limited when receiveBuffer is given.
struct Pair {
    // The order matters: an accepted socket takes its receive buffer from the listener and the TCP
    // window is agreed while connecting, so the listener's limit is set before the client exists.
    // The port is chosen by the kernel, which is why the client asks the server for it.
    explicit Pair(int receiveBuffer = 0) : server(Socket::TCP, 0, true, INADDR_LOOPBACK) {
        if (receiveBuffer > 0)
            setsockopt(server.descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        // The kernel completes the connection through the listen backlog, so this blocking connect
        // returns before Accept is called and one thread can do both.
        client = std::make_unique<Socket>(Socket::TCP, "127.0.0.1", server.LocalPort());
        far.reset(server.Accept());
        if (receiveBuffer > 0)
            setsockopt(client->descriptor, SOL_SOCKET, SO_SNDBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    Socket server;
    std::unique_ptr<Socket> client;
    std::unique_ptr<Socket> far;
};

// The result is handed over to the socket that sends it; the tests free only the buffers they
// receive.
OSBuf* Buffer(const std::string& bytes) {
    return OSBuf::Alloc(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// A failed ASSERT leaves only this helper, and the calling test goes on. MSG_NOSIGNAL turns a
// write to a closed peer into an error return, where SIGPIPE would end the test program.
void SendRaw(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The bytes waiting in the descriptor's receive queue.
int Unread(int fd) {
    // A failed query gives -1, which neither equals zero nor reaches a wanted size, so a wait
    // never mistakes it for a drained or filled queue.
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

TEST(SocketTest, ClientConnectsAndKnowsBothEnds) {
    Pair p;
    ASSERT_EQ(p.client->state, Socket::kConnected);
    ASSERT_NE(p.far, nullptr);
    EXPECT_EQ(p.far->state, Socket::kConnected);
    EXPECT_EQ(p.far->type, Socket::Accepted);
    EXPECT_STREQ(p.client->RemoteIPText(), "127.0.0.1");
    EXPECT_EQ(p.client->RemotePort(), p.server.LocalPort());
    EXPECT_EQ(p.client->LocalIP_h(), static_cast<unsigned long>(INADDR_LOOPBACK));
    // The port the far end sees is the one the kernel gave the client when it connected.
    EXPECT_EQ(p.far->RemotePort(), p.client->LocalPort());
    EXPECT_EQ(p.client->RemoteHostname(), nullptr);  // a dotted address was never looked up
}

TEST(SocketTest, ARefusedConnectLeavesNoDescriptorAndIsLogged) {
    unsigned short port = 0;
    {
        // The listener lives only inside this block. Its port is known to be usable, and once the
        // block ends nobody listens there, so the connect is refused at once instead of timing
        // out.
        Socket gone(Socket::TCP, 0, true, INADDR_LOOPBACK);
        port = gone.LocalPort();
    }
    TestConsole().Clear();
    Socket client(Socket::TCP, "127.0.0.1", port);
    EXPECT_EQ(client.descriptor, -1);
    EXPECT_EQ(client.state, Socket::kClosed);
    EXPECT_TRUE(TestConsole().Contains("Socket::Socket() connect() error 111 to 7f000001:" + std::to_string(port)));
}

TEST(SocketTest, HostTextsThatNameNoAddressFail) {
    for (const char* host : {"", "0.0.0.0", "1.2.3.999", "256.1.1.1", "127.1", "0x7f.0.0.1", "127.0.0.1 x"}) {
        // Cleared for each host, so that a message from the previous one cannot satisfy the check.
        TestConsole().Clear();
        Socket client(Socket::TCP, host, 4000);
        EXPECT_EQ(client.descriptor, -1) << host;
        EXPECT_TRUE(TestConsole().Contains(std::string("Socket: couldn't resolve host ") + host)) << host;
    }
    // A name is looked up; its canonical name is kept.
    Socket server(Socket::TCP, 0, true, INADDR_LOOPBACK);
    Socket named(Socket::TCP, "localhost", server.LocalPort());
    EXPECT_EQ(named.state, Socket::kConnected);
    ASSERT_NE(named.RemoteHostname(), nullptr);
}

TEST(SocketTest, ExactReadsGatherPiecesAndReportAClose) {
    Pair p;
    unsigned char buffer[16];
    // Nothing has been sent yet: a read of zero bytes must finish without waiting.
    EXPECT_EQ(p.client->RecWait(buffer, 0), Socket::kReadDone);

    // Each piece goes once the reader has taken the one before, so that the
    // read gathers them from separate arrivals.
    std::thread writer([&p] {
        for (const char* piece : {"abc", "defg", "hij"}) {
            SendRaw(p.far->descriptor, piece);
            EXPECT_TRUE(WaitFor([&] { return Unread(p.client->descriptor) == 0; }));
        }
    });
    // The three pieces add up to 3 + 4 + 3 = 10 bytes, so a single call has to continue after each
    // short arrival.
    EXPECT_EQ(p.client->RecWait(buffer, 10), Socket::kReadDone);
    writer.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "abcdefghij");

    SendRaw(p.far->descriptor, "xyz");
    p.far->Close();
    // Three of the five bytes arrive before the end of the stream. An incomplete read is an error,
    // and unlike a timeout it also closes the socket's state.
    EXPECT_EQ(p.client->RecWait(buffer, 5), Socket::kReadError);
    EXPECT_EQ(p.client->state, Socket::kClosed);
}

TEST(SocketTest, ADeadlineEndsAnExactReadHoweverTheBytesTrickle) {
    // Long beside any stall of a busy machine: only the clock seam passes it.
    constexpr int kDeadline = 600000;
    Pair p;
    unsigned char buffer[16];
    p.client->SetDeadline(kDeadline);
    // In time: the read is done.
    SendRaw(p.far->descriptor, "ab");
    EXPECT_EQ(p.client->RecWait(buffer, 2), Socket::kReadDone);
    EXPECT_FALSE(p.client->TimedOut());
    // Part of a read, and the deadline passes: the rest is not waited for.
    SendRaw(p.far->descriptor, "cde");
    // The clock is moved before the read starts, so the test needs no real waiting and the result
    // does not depend on machine speed.
    OSClockSeam::Advance(kDeadline);
    EXPECT_EQ(p.client->RecWait(buffer, 5), Socket::kReadTimeout);
    EXPECT_TRUE(p.client->TimedOut());
    EXPECT_EQ(p.client->state, Socket::kConnected);
    // A read that is whole, but only after the deadline, is late too.
    p.client->SetDeadline(kDeadline);
    SendRaw(p.far->descriptor, "fg");
    OSClockSeam::Advance(kDeadline);
    EXPECT_EQ(p.client->RecWait(buffer, 2), Socket::kReadTimeout);
    // Without a deadline, only the wait for each part is bounded. What came
    // after the deadline was left in the socket for its caller to close.
    p.client->SetDeadline(0);
    SendRaw(p.far->descriptor, "hi");
    // This jump would have ended the read under the earlier deadline; with zero set it must not
    // matter.
    OSClockSeam::Advance(kDeadline);
    // Neither late read took anything from the socket: "cde" and "fg" are still queued, and with
    // "hi" they make the seven bytes asked for.
    EXPECT_EQ(p.client->RecWait(buffer, 7), Socket::kReadDone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), "cdefghi");
    // The clock seam is shared, so a shift left in place would carry over into later tests.
    OSClockSeam::Reset();
}

TEST(SocketTest, TimedReadWithoutDataReturnsNothingAndKeepsTheState) {
    Socket udp(Socket::UDP, 0, false, INADDR_LOOPBACK);
    ASSERT_EQ(udp.state, Socket::kOpen);
    // Null here means that 50 ms passed without data. It is not a failure, so the socket must stay
    // usable.
    EXPECT_EQ(udp.RecWait(50), nullptr);
    EXPECT_EQ(udp.state, Socket::kOpen);
}

TEST(SocketTest, DatagramsGoOutAndComeBack) {
    Socket receiver(Socket::UDP, 0, false, INADDR_LOOPBACK);
    Socket sender(Socket::UDP, "127.0.0.1", receiver.LocalPort());
    ASSERT_NE(sender.descriptor, -1);
    EXPECT_EQ(sender.state, Socket::kClosed);  // unconnected, but usable
    // SendTo takes the address and port in host byte order and takes over the buffer, which is why
    // only the received one is freed below.
    EXPECT_EQ(sender.SendTo(Buffer("WHOAMI"), INADDR_LOOPBACK, receiver.LocalPort()), 0);
    OSBuf* got = receiver.RecWait(60000);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got->data), got->length), "WHOAMI");
    got->Free();
}

TEST(SocketTest, TimedReadsTakeAtMostOneBufferAndLeaveTheRest) {
    Pair p;
    const int largest = static_cast<int>(KERNELCFG->bufSize[3]) - 1;
    // Three full buffers and ten bytes more, so the loop below needs at least four reads.
    std::string backlog(3 * largest + 10, '\0');
    for (size_t i = 0; i < backlog.size(); ++i)
        backlog[i] = static_cast<char>('a' + i % 26);
    SendRaw(p.far->descriptor, backlog);
    // With the whole backlog waiting, the first reads have more on offer than one buffer holds,
    // which puts the limit to the test.
    ASSERT_TRUE(WaitFor([&] { return Unread(p.client->descriptor) >= static_cast<int>(backlog.size()); }));
    std::string received;
    while (received.size() < backlog.size()) {
        OSBuf* buf = p.client->RecWait(60000);
        ASSERT_NE(buf, nullptr);
        EXPECT_LE(buf->length, largest);
        received.append(reinterpret_cast<char*>(buf->data), buf->length);
        buf->Free();
    }
    EXPECT_EQ(received, backlog);
    EXPECT_EQ(p.client->state, Socket::kConnected);
}

TEST(SocketTest, ADatagramLargerThanABufferIsCutAndSaysSo) {
    Socket receiver(Socket::UDP, 0, false, INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(receiver.LocalPort());
    const std::string big(4000, 'd');
    // Sent through a plain descriptor, so that the size is not bounded by what an OSBuf can carry.
    ASSERT_EQ(sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(big.size()));
    close(fd);
    TestConsole().Clear();
    OSBuf* got = receiver.RecWait(60000);
    ASSERT_NE(got, nullptr);
    // The rest of the datagram is lost, since the kernel discards what a single receive does not
    // take. The console message keeps the full size of 4000.
    EXPECT_EQ(got->length, KERNELCFG->bufSize[3] - 1);
    got->Free();
    EXPECT_TRUE(TestConsole().Contains("Socket::RecWait: datagram of 4000 bytes cut to"));
}

// An empty handler differs from SIG_IGN: the signal is still delivered, and so it interrupts a
// blocked system call.
void Ignore(int) {}

TEST(SocketTest, SendsGoOutWholeWhenSignalsInterruptThem) {
    // The sender has 100 * 1400 = 140000 bytes to deliver. Buffers asked to be this small cannot
    // hold that, so it must block until the reader starts.
    Pair p(4096);
    // The reader starts late, so the sender waits for room while signals
    // interrupt its sends: every byte must still arrive, once and in order.
    struct sigaction quiet{};
    struct sigaction before{};
    // The flags stay zero, without SA_RESTART, so the kernel does not resume an interrupted send
    // by itself. The call returns early with an error or a partial count, and the socket has to
    // carry on from there.
    quiet.sa_handler = Ignore;
    sigaction(SIGUSR1, &quiet, &before);
    // Taken before the reader starts: the same calls inside the reader would name the reader's own
    // thread.
    const pthread_t sender = pthread_self();
    const pid_t senderId = CurrentThreadId();
    std::string received;
    std::thread reader([&p, &received, sender, senderId] {
        // Each signal meets the sender waiting for room inside its send.
        for (int i = 0; i < 4; ++i) {
            // No byte is read during these four rounds, so the sender cannot finish and has to
            // come back to its wait after each signal.
            EXPECT_TRUE(WaitFor([&] { return ThreadSleepsIn(senderId, {SYS_sendto, SYS_write, SYS_sendmsg}); }));
            pthread_kill(sender, SIGUSR1);
        }
        // 140000 bytes are exactly 200 chunks of 700. The total must stay a multiple of the chunk
        // size, as the loop appends whole chunks only and would drop a shorter tail.
        std::vector<unsigned char> chunk(700);
        while (p.far->RecWait(chunk.data(), static_cast<int>(chunk.size())) == Socket::kReadDone)
            received.append(reinterpret_cast<char*>(chunk.data()), chunk.size());
    });
    std::string sent;
    int failures = 0;
    for (int i = 0; i < 100; ++i) {
        std::string piece(1400, static_cast<char>('A' + i % 26));
        sent += piece;
        // Failures are counted instead of asserted, because leaving the test here would destroy a
        // thread that is still joinable and end the program.
        failures += p.client->DataIndication(Buffer(piece)) != 0 ? 1 : 0;
    }
    // The close is what ends the reader's loop, so it has to come before the join.
    p.client->Close();
    reader.join();
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a plain truth value, so that a mismatch does not print both long strings.
    EXPECT_TRUE(received == sent);
}

TEST(SocketTest, QueuedBuffersFlushInOrder) {
    Pair p;
    p.client->Queue(Buffer("one,"));
    p.client->Queue(Buffer("two,"));
    p.client->Queue(Buffer("three"));
    TestConsole().Clear();
    EXPECT_EQ(p.client->FlushQueue(true), 0);
    // The size is that of all three buffers together, 4 + 4 + 5 = 13: one flush covers the whole
    // queue.
    EXPECT_TRUE(TestConsole().Contains("Socket::FlushQueue() size=13 to 127.0.0.1"));
    unsigned char buffer[13];
    ASSERT_EQ(p.far->RecWait(buffer, 13), Socket::kReadDone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 13), "one,two,three");
}

TEST(SocketTest, ASendOnAClosedConnectionFailsAndReleasesTheBuffer) {
    Pair p;
    p.far->Close();
    p.client->Close();
    // Counted before the buffer is taken, so an equal count afterwards shows that the failed send
    // gave it back. The caller must not free it again.
    const int before = OSBuf::PoolSize(1);
    TestConsole().Clear();
    EXPECT_EQ(p.client->DataIndication(Buffer("lost")), 2);
    EXPECT_EQ(OSBuf::PoolSize(1), before);
    EXPECT_EQ(p.client->state, Socket::kClosed);
    EXPECT_TRUE(TestConsole().Contains("Socket::DataIndication: send() error"));
}

}  // namespace
