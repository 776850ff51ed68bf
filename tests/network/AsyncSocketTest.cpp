/*
 * Runs AsyncSocket against real loopback sockets, with a monitor thread that reads descriptors
 * into each socket's receive queue and an owner thread that delivers from there to the recording
 * layers. Sockets are mostly created and connected inside owner.Run, while the test thread sends,
 * waits with WaitUntil and checks what the layers recorded. Where several buffers must fall into
 * one delivery round, the test stalls the owner, sends, waits for the monitor thread and then
 * releases the owner. Layer callbacks write plain test locals on the owner thread, so several
 * tests make one more owner.Run or OwnerPass before they read those locals.
 */
#include "network/AsyncSocket.h"

#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using AsyncSocketTest = SocketFixture;

// ---- Datagrams ----------------------------------------------------------------------------

TEST_F(AsyncSocketTest, UdpEchoRunsThroughTheOwnersTriggerLoop) {
    Recorder& echoLayer = NewLayer();
    Recorder& clientLayer = NewLayer();
    // Starts true and is only ever cleared, so a single delivery on a wrong thread is still
    // visible at the end.
    std::atomic<bool> onOwnerThread{true};
    AsyncSocket* client = nullptr;
    unsigned short echoPort = 0;
    owner.Run([&] {
        AsyncSocket* echo = MakeUdpEcho(&echoLayer);
        echoPort = echo->LocalPort();
        client = Make(&clientLayer);
        ASSERT_EQ(client->Create(SOCK_DGRAM, 0, 0, false), 0);
        client->Connect(kLoopback, echoPort);
    });
    const pthread_t ownerThread = owner.Handle();
    // Installed from the test thread after the connect. Nothing has been sent yet, so no delivery
    // can be reading the handler while it is set.
    clientLayer.onDatagram = [&](OSBuf* buf, const SockAddr&) {
        if (!pthread_equal(pthread_self(), ownerThread))
            onOwnerThread = false;
        // A handler takes over the buffer and has to free it or pass it on. The recorder has its
        // own copy of the bytes, which is why Datagrams() can still be checked afterwards.
        buf->Free();
    };
    EXPECT_EQ(client->LocalIP_h(), kLoopback) << "bound to the primary address";
    // Sent from the test thread: any thread may send.
    EXPECT_EQ(client->DataIndication(Buffer("ping")), 0);
    // A connected datagram socket sends to its remote address whatever it is given.
    SockAddr elsewhere(kLoopback, UnusedPort());
    // The echo of "pong" is the proof: had the datagram gone to the unused port, nothing would
    // have come back and the wait for two datagrams would fail.
    EXPECT_EQ(client->DatagramIndication(Buffer("pong"), nullptr, &elsewhere), 0);

    ASSERT_TRUE(WaitUntil([&] { return clientLayer.Datagrams().size() == 2; }));
    const auto got = clientLayer.Datagrams();
    EXPECT_EQ(got[0].bytes, "ping");
    EXPECT_EQ(got[1].bytes, "pong");
    EXPECT_EQ(got[0].from.Port(), echoPort);
    EXPECT_EQ(got[0].from.Address(), kLoopback);
    EXPECT_TRUE(onOwnerThread);
}

TEST_F(AsyncSocketTest, AnUnconnectedDatagramSocketNeedsADestination) {
    Recorder& layer = NewLayer();
    unsigned short port = 0;
    AsyncSocket* s = OpenDatagram(layer, &port);
    // Neither a Connect nor an argument supplies an address, so the result is 1. The send that
    // follows on the same socket shows that this failure does not close it.
    EXPECT_EQ(s->DatagramIndication(Buffer("nowhere"), nullptr, nullptr), 1);
    PlainSocket far(SOCK_DGRAM);
    SockAddr to(kLoopback, far.Port());
    EXPECT_EQ(s->DatagramIndication(Buffer("there"), nullptr, &to), 0);
    EXPECT_EQ(far.Read(100, 60000), "there");
}

TEST_F(AsyncSocketTest, DatagramsLargerThanAPooledReadArriveWhole) {
    Recorder& layer = NewLayer();
    unsigned short port = 0;
    OpenDatagram(layer, &port);
    PlainSocket far(SOCK_DGRAM);
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. The single byte comes last to show that nothing of the largest read is left over in
    // the next one.
    const std::vector<size_t> sizes = {1600, 1601, 3000, 65507, 1};
    for (size_t n : sizes)
        ASSERT_TRUE(far.SendTo(Pattern(n), port)) << n;
    ASSERT_TRUE(WaitUntil([&] { return layer.Datagrams().size() == sizes.size(); }));
    // Compared by index, so the order of arrival is checked along with the contents.
    const auto got = layer.Datagrams();
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(got[i].bytes, Pattern(sizes[i])) << sizes[i] << " bytes";
}

// ---- Streams ------------------------------------------------------------------------------

class StreamTest : public SocketFixture {
protected:
    // The first argument is the fixture that Listen registered, passed under the type the callback
    // signature asks for, so it must be cast straight back to StreamTest before use.
    static void OnAccept(OSObj* self, void* socket, unsigned long) {
        reinterpret_cast<StreamTest*>(self)->Accepted(static_cast<AsyncSocket*>(socket));
    }

    void Accepted(AsyncSocket* s) {
        // An accepted socket does not come from Make, so it is entered in the fixture's list here.
        sockets.push_back(s);
        accepted.push_back(s);
        Recorder* layer = &NewLayer();
        acceptedLayers.push_back(layer);
        // The layer and its handler must be in place before ConnectAck, because that call lets
        // received data through. Acknowledged earlier, the first bytes could find no echo handler.
        s->Bind(layer);
        // The received buffer itself is sent back. DataIndication takes it over, so the handler
        // must not free it as well.
        if (echo)
            layer->onData = [s](OSBuf* buf) { s->DataIndication(buf); };
        if (acknowledge)
            s->ConnectAck();
    }

    // On the owner thread: a listener on 127.0.0.1; its port.
    unsigned short Listen(bool tls = false) {
        listener = Make(&NewLayer());
        // Port 0 leaves the choice to the system, so the port is known only after Create and is
        // read back with LocalPort.
        EXPECT_EQ(listener->Create(SOCK_STREAM, 0, 0, false), 0);
        // Set before Listen, so that it already holds for the first connection that comes in.
        listener->tls_wanted = tls;
        EXPECT_EQ(listener->Listen(OnAccept, this), 0);
        return listener->LocalPort();
    }

    // The vector grows on the owner thread, so its size is read there too rather than from the
    // test thread.
    size_t AcceptedCount() {
        size_t n = 0;
        owner.Run([&] { n = accepted.size(); });
        return n;
    }

    // Both flags are read when a connection is accepted, so a test that changes one must do so
    // before its client connects.
    bool echo = true;
    bool acknowledge = true;
    AsyncSocket* listener = nullptr;
    std::vector<AsyncSocket*> accepted;
    std::vector<Recorder*> acceptedLayers;
};

TEST_F(StreamTest, TcpEchoRunsThroughTheOwnersTriggerLoop) {
    Recorder& clientLayer = NewLayer();
    AsyncSocket* client = nullptr;
    owner.Run([&] {
        const unsigned short port = Listen();
        client = Make(&clientLayer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->Connect(kLoopback, port);
        // The connect may still be under way here. The bytes are then queued, and must still come
        // ahead of the "world" sent later from the test thread.
        client->DataIndication(Buffer("hello, "));
    });
    ASSERT_TRUE(WaitUntil([&] { return clientLayer.Bytes() == "hello, "; })) << clientLayer.Bytes();
    EXPECT_EQ(client->DataIndication(Buffer("world")), 0);
    ASSERT_TRUE(WaitUntil([&] { return clientLayer.Bytes() == "hello, world"; })) << clientLayer.Bytes();
    // One connect and nothing else: an extra event of any kind would change this text.
    EXPECT_EQ(clientLayer.EventText(), "connect");
    EXPECT_TRUE(client->Connected());
    EXPECT_EQ(client->RemotePort(), listener->LocalPort());
    EXPECT_STREQ(client->RemoteIPText(), "127.0.0.1");
}

TEST_F(StreamTest, DataQueuedBeforeTheConnectArrivesPackedAndInOrder) {
    PlainSocket server = PlainSocket::Listener();
    Recorder& layer = NewLayer();
    const std::string sent = Pattern(3000);
    owner.Run([&] {
        AsyncSocket* client = Make(&layer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        // Thirty pieces of 100 bytes, all handed over before Connect is called, so none of them
        // can leave and the whole queue can be inspected.
        for (size_t at = 0; at < sent.size(); at += 100)
            ASSERT_EQ(client->DataIndication(Buffer(sent.substr(at, 100))), 0);
        CriticalSectionLock lock(client->socketLock);
        // Left as they came, the pieces would make 30 entries. With at most 1400 bytes in each,
        // 3000 bytes need at least three: 1400, 1400 and 200.
        EXPECT_LT(client->sendList.count, 30u) << "packed";
        size_t total = 0;
        OSListIterator it(&client->sendList);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            EXPECT_LE(static_cast<OSBuf*>(o)->length, 1400);
            total += static_cast<OSBuf*>(o)->length;
        }
        EXPECT_EQ(total, sent.size());
    });
    // Connecting in a separate Run keeps the queue check above free of any sending. The client is
    // the last socket made, hence the back of the list.
    owner.Run([&] { sockets.back()->Connect(kLoopback, server.Port()); });
    PlainSocket peer = server.Accept();
    std::string got;
    // TCP may split the stream anywhere, so short reads are gathered until all has come. The
    // wait's result is not needed: the comparison below shows what is missing.
    WaitUntil([&] {
        got += peer.Read(4096, 50);
        return got.size() >= sent.size();
    });
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(WaitUntil([&] { return layer.EventText() == "connect"; }));
}

TEST_F(StreamTest, ARefusedConnectEndsInAnOrderlyCloseAndDropsWhatWasQueued) {
    Recorder& layer = NewLayer();
    owner.Run([&] {
        AsyncSocket* client = Make(&layer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->DataIndication(Buffer("never sent"));
        // Nothing listens on the unused port, so loopback refuses the connection instead of
        // leaving it to time out.
        client->Connect(kLoopback, UnusedPort());
    });
    ASSERT_TRUE(WaitUntil([&] { return !layer.Events().empty(); }));
    // Gives a surplus second event the time to appear before the exact text is compared.
    OwnerPass();
    // The same 5 that a close by the far end gives in other tests, with no connect before it. A
    // send that gives up and a failed TLS start are reported with 4.
    EXPECT_EQ(layer.EventText(), "disconnect 5 0");
    owner.Run([&] { EXPECT_EQ(sockets.back()->DataIndication(Buffer("refused")), 2) << "a closing socket refuses data"; });
}

TEST_F(StreamTest, AMegabyteFollowedByACloseArrivesWholeThenOneDisconnect) {
    PlainSocket server = PlainSocket::Listener();
    Recorder& layer = NewLayer();
    size_t bytesAtDisconnect = 0;
    // Takes the byte count at the moment of the disconnect. The final count alone could not tell
    // data delivered before the event from data delivered after it.
    layer.onDisconnect = [&] { bytesAtDisconnect = layer.Bytes().size(); };
    owner.Run([&] {
        AsyncSocket* client = Make(&layer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->Connect(kLoopback, server.Port());
    });
    const std::string sent = Pattern(1 << 20);
    {
        // The end of this block destroys peer and closes the connection right behind the last
        // byte, so data and close reach the client together.
        PlainSocket peer = server.Accept();
        ASSERT_TRUE(peer.SendAll(sent));
    }
    ASSERT_TRUE(WaitUntil([&] { return layer.Events().size() >= 2; })) << layer.Bytes().size();
    OwnerPass();  // the last delivery has returned, and nothing came after it
    EXPECT_EQ(layer.EventText(), "connect,disconnect 5 0");
    // A plain comparison under EXPECT_TRUE keeps a failure from printing two megabyte-long
    // strings.
    EXPECT_TRUE(layer.Bytes() == sent) << layer.Bytes().size() << " of " << sent.size() << " bytes";
    EXPECT_EQ(bytesAtDisconnect, sent.size()) << "the disconnect comes after all data";
}

TEST_F(StreamTest, ASendThatFindsNoRoomForFiveSecondsGivesUpWithTheErrorEvent) {
    PlainSocket server = PlainSocket::Listener(4096);
    Recorder& layer = NewLayer();
    AsyncSocket* client = nullptr;
    owner.Run([&] {
        client = Make(&layer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->Connect(kLoopback, server.Port());
    });
    PlainSocket neverReads = server.Accept();
    ASSERT_TRUE(WaitUntil([&] { return layer.EventText() == "connect"; }));
    const int small = 4096;
    // A small send buffer fills after a limited number of 1000-byte sends when the far end does
    // not read. It is set once the connection is up, directly on the descriptor.
    setsockopt(client->descriptor.load(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    // The far end reads nothing. The kernel's clock jumps past the 5 s again
    // and again until a send gives up; the sends before it find room at once.
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    // One jump would not do: made before the blocked send began to wait, it would not count for
    // that send. So the clock is moved every 20 ms until the main loop reports that it is done.
    std::thread clock([&] {
        do
            OSClockSeam::Advance(5001);
        while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
    });
    int result = 0;
    int sends = 0;
    // The cap ends the loop if no send ever gives up; result is then still 0 and the check below
    // fails instead of the test hanging.
    while (result == 0 && sends < 100000) {
        result = client->DataIndication(Buffer(std::string(1000, 's')));
        ++sends;
    }
    // Must come before the join, since the clock thread leaves its loop only when this promise is
    // set. No ASSERT may stand between the thread's start and the join: leaving with a joinable
    // std::thread ends the program.
    finished.set_value();
    clock.join();
    EXPECT_EQ(result, 1) << "after " << sends << " sends";
    // At least one send had to succeed, so the failure comes from a full buffer and not from a
    // connection that never worked.
    EXPECT_GT(sends, 1);
    EXPECT_TRUE(TestConsole().Contains("select() timeout, disconnecting")) << TestConsole().Text();
    EXPECT_TRUE(WaitUntil([&] { return layer.EventText() == "connect,disconnect 4 0"; })) << layer.EventText();
    owner.Run([&] { EXPECT_EQ(client->DataIndication(Buffer("late")), 2) << "a closing socket refuses data"; });
}

TEST_F(StreamTest, BigBuffersTakeLargeReadsInOnePiece) {
    PlainSocket server = PlainSocket::Listener();
    Recorder& layer = NewLayer();
    size_t largest = 0;
    layer.onData = [&](OSBuf* buf) {
        largest = std::max<size_t>(largest, buf->length);
        buf->Free();
    };
    owner.Run([&] {
        AsyncSocket* client = Make(&layer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        // Set before Connect, so that it applies from the first read.
        client->SetBigBuffers(true);
        client->Connect(kLoopback, server.Port());
    });
    PlainSocket peer = server.Accept();
    ASSERT_TRUE(WaitUntil([&] { return layer.EventText() == "connect"; }));
    // Held back until all of it is in, so that one read sees it all.
    auto release = Stall();
    const std::string sent = Pattern(20000);
    ASSERT_TRUE(peer.SendAll(sent));
    // Lets the monitor thread go through what has arrived while the owner is still stalled.
    MonitorPass();
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return layer.Bytes().size() == sent.size(); }));
    owner.Run([] {});  // the last delivery has returned
    EXPECT_TRUE(layer.Bytes() == sent);
    // One buffer above 1680 bytes is enough. The test does not demand that all 20000 arrive in a
    // single piece.
    EXPECT_GT(largest, 1680u);
}

// Bytes a stream socket holds that have not yet left for the far end.
int Unsent(AsyncSocket* s) {
    // Starts at -1, so a failed ioctl cannot pass for an empty queue. SIOCOUTQNSD leaves out bytes
    // that were sent but not yet acknowledged, which SIOCOUTQ would count.
    int bytes = -1;
    ioctl(s->descriptor.load(), SIOCOUTQNSD, &bytes);
    return bytes;
}

// The bytes waiting in a socket's receive queue.
size_t QueuedBytes(AsyncSocket* s) {
    // The monitor thread appends to this queue, so the walk holds the socket's lock from beginning
    // to end.
    CriticalSectionLock lock(s->socketLock);
    size_t bytes = 0;
    OSListIterator it(&s->receiveQueue);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        bytes += static_cast<OSBuf*>(static_cast<OSLinkListObj*>(o))->length;
    return bytes;
}

// What a layer sends in answer while a round of received buffers is being
// delivered waits in the system while more of the round is to come, and
// leaves together; once the round is over nothing waits, also when the
// layer did not answer the round's last buffer.
TEST_F(StreamTest, AnswersGivenDuringADeliveryRoundLeaveTogetherByItsEnd) {
    for (const bool answerAll : {true, false}) {
        SCOPED_TRACE(answerAll ? "every buffer answered" : "only the first buffer answered");
        PlainSocket server = PlainSocket::Listener();
        Recorder& layer = NewLayer();
        AsyncSocket* client = nullptr;
        std::atomic<size_t> received{0};
        std::vector<int> unsentAfterAnswer;
        std::string answered;
        layer.onData = [&](OSBuf* buf) {
            // The bytes are copied out first, because the answer is built after the received
            // buffer has been freed.
            const std::string bytes(reinterpret_cast<const char*>(buf->data), buf->length);
            buf->Free();
            // In the second pass answered is empty only for the first buffer, so the rest of the
            // round goes by without an answer.
            if (answerAll || answered.empty()) {
                answered += bytes;
                EXPECT_EQ(client->DataIndication(MessageBuffer(bytes)), AsyncSocket::kSent);
                // Measured inside the callback, while the round is still going on. Once the round
                // has ended the value would be 0 and would prove nothing.
                unsentAfterAnswer.push_back(Unsent(client));
            }
            // Counted last. When the test thread sees the full total, the answer and its
            // measurement for the final buffer are already stored.
            received += bytes.size();
        };
        owner.Run([&] {
            client = Make(&layer);
            ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
            client->Connect(kLoopback, server.Port());
        });
        PlainSocket peer = server.Accept();
        ASSERT_TRUE(WaitUntil([&] { return layer.EventText() == "connect"; }));
        // All of it waits for the owner, so that one round delivers it.
        auto release = Stall();
        const std::string sent = Pattern(6000);
        ASSERT_TRUE(peer.SendAll(sent));
        // The owner is released only when all 6000 bytes are in the receive queue. With some still
        // on their way, the round could end early and the first answer leave with it.
        ASSERT_TRUE(WaitUntil([&] { return QueuedBytes(client) == sent.size(); })) << QueuedBytes(client);
        release.set_value();
        ASSERT_TRUE(WaitUntil([&] { return received.load() == sent.size(); })) << received.load();
        int unsentAfterRound = -1;
        // Runs on the owner thread after the round has returned, so it sees the state the round
        // left behind. Clearing the handler here also ends its use of this pass's locals.
        owner.Run([&] {
            unsentAfterRound = Unsent(client);
            layer.onData = nullptr;
        });
        ASSERT_FALSE(unsentAfterAnswer.empty());
        EXPECT_GT(unsentAfterAnswer.front(), 0) << "the first answer waits for the rest of the round";
        EXPECT_EQ(unsentAfterRound, 0) << "held after the round";
        // Reads exactly as much as was answered: 6000 bytes in the first pass, only the first
        // buffer's length in the second.
        EXPECT_TRUE(peer.ReadExactly(answered.size(), 60000) == answered) << "whole and in order";
        owner.Run([&] {
            // Forget comes before Free, so that the fixture does not keep a pointer to a freed
            // socket. The next pass starts with a client of its own.
            Forget(client);
            client->Free();
        });
    }
}

TEST_F(StreamTest, AnAcceptedConnectionDeliversNothingBeforeConnectAck) {
    acknowledge = false;
    Recorder& clientLayer = NewLayer();
    owner.Run([&] {
        const unsigned short port = Listen();
        AsyncSocket* client = Make(&clientLayer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->Connect(kLoopback, port);
        client->DataIndication(Buffer("early"));
    });
    ASSERT_TRUE(WaitUntil([&] { return AcceptedCount() == 1; }));
    // Gives data that was wrongly let through the time to show up; without this pass the empty
    // check could succeed merely by being early.
    OwnerPass();
    owner.Run([&] {
        // The check and the acknowledgement share one Run, so no delivery can come between them.
        EXPECT_EQ(acceptedLayers[0]->Bytes(), "");
        accepted[0]->ConnectAck();
    });
    EXPECT_TRUE(WaitUntil([&] { return acceptedLayers[0]->Bytes() == "early"; }));
    // The echo is still on, so the bytes return to the client, but only after the acknowledgement
    // has let them through.
    EXPECT_TRUE(WaitUntil([&] { return clientLayer.Bytes() == "early"; }));
}

TEST_F(StreamTest, ALayerMayFreeItsSocketInsideDisconnectIndication) {
    PlainSocket server = PlainSocket::Listener();
    Recorder& layer = NewLayer();
    AsyncSocket* client = nullptr;
    // The handler captures client by reference because the pointer is still null here; it is set
    // in the Run below, before any connection exists.
    layer.onDisconnect = [&] {
        Forget(client);
        client->Free();
    };
    owner.Run([&] {
        client = Make(&layer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->Connect(kLoopback, server.Port());
    });
    PlainSocket peer = server.Accept();
    ASSERT_TRUE(WaitUntil([&] { return layer.EventText() == "connect"; }));
    // Data and the close wait together in the queue, so that the release
    // happens in the middle of one delivery round.
    auto release = Stall();
    // Moving peer into a block of its own closes the connection immediately after these bytes.
    ASSERT_TRUE(peer.SendAll("last words"));
    { PlainSocket closed = std::move(peer); }
    MonitorPass();
    release.set_value();
    // The result is kept and asserted only after the next Run. Returning at this point would
    // destroy locals that the handler may still be using.
    const bool delivered = WaitUntil([&] { return layer.Events().size() == 2; });
    // The event is recorded before the handler runs, and the handler reads
    // client: the owner's thread has left it once it takes new work.
    owner.Run([] {});
    ASSERT_TRUE(delivered);
    EXPECT_EQ(layer.Bytes(), "last words");
    EXPECT_EQ(layer.EventText(), "connect,disconnect 5 0");
}

TEST_F(AsyncSocketTest, ALayerMayFreeItsSocketWhileMoreBuffersWait) {
    PlainSocket sender(SOCK_DGRAM);
    Recorder& layer = NewLayer();
    AsyncSocket* s = nullptr;
    unsigned short port = 0;
    layer.onDatagram = [&](OSBuf* buf, const SockAddr&) {
        buf->Free();
        // The first delivery frees the socket while the rest of the five datagrams are waiting,
        // and those must be dropped with it.
        Forget(s);
        s->Free();
    };
    s = OpenDatagram(layer, &port);
    auto release = Stall();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(sender.SendTo("d" + std::to_string(i), port));
    MonitorPass();
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return layer.Datagrams().size() == 1; }));
    // One datagram is already recorded; this pass gives a second one the chance to appear and
    // break the count below.
    OwnerPass();
    EXPECT_EQ(layer.Datagrams().size(), 1u) << "nothing is delivered after the release";
}

// ---- Back-pressure and batched reads -------------------------------------------------------

// One wake of the monitor thread reads on to its budget of 32 datagrams once it
// has begun, so a stopped socket holds its ten and what that wake brought.
constexpr int kMostHeld = 9 + 32;

TEST_F(AsyncSocketTest, ReadingStopsAtTenUndeliveredBuffersAndResumesAtTwo) {
    Recorder& layer = NewLayer();
    AsyncSocket* s = nullptr;
    // What one delivery saw: the buffers still queued behind it and whether reading was off, both
    // taken under one hold of the lock so that they belong together.
    struct Seen {
        int queued;
        bool stopped;
    };
    std::vector<Seen> seen;
    layer.onDatagram = [&](OSBuf* buf, const SockAddr&) {
        CriticalSectionLock lock(s->socketLock);
        seen.push_back(Seen{static_cast<int>(s->receiveQueue.count), s->dont_read.load()});
        buf->Free();
    };
    unsigned short port = 0;
    s = OpenDatagram(layer, &port);
    // Captures the pointer by value, so it must be defined after OpenDatagram has set s.
    auto queued = [s] { return Queued(s); };
    auto release = Stall();
    PlainSocket sender(SOCK_DGRAM);
    // More than the reads before the stop take: the rest waits in the system.
    constexpr int kSent = 100;
    for (int i = 0; i < kSent; ++i)
        ASSERT_TRUE(sender.SendTo("datagram " + std::to_string(i), port));
    // The wake that brought the queue to ten reads on to its budget and hands
    // over what it reads in steps; the stop counts from the end of that wake.
    auto stopped = [s] {
        CriticalSectionLock lock(s->socketLock);
        return s->receiveQueue.count >= 10 && !s->WakeReading();
    };
    ASSERT_TRUE(WaitUntil(stopped));
    const int stoppedAt = queued();
    // Gives the monitor thread another turn with datagrams still waiting in the system. An
    // unchanged count then shows that reading has really stopped.
    MonitorPass();
    EXPECT_EQ(queued(), stoppedAt) << "the descriptor is no longer read";
    EXPECT_TRUE(s->dont_read.load());
    EXPECT_LE(stoppedAt, kMostHeld);
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return layer.Datagrams().size() == kSent; }));
    owner.Run([] {});  // the last delivery has returned
    // Delivery took the first buffers while reading stayed off, until two or
    // fewer were left; then reading came back on and the rest came.
    ASSERT_GE(static_cast<int>(seen.size()), stoppedAt);
    // The buffer being delivered has already left the queue, so delivery i sees stoppedAt - 1 - i.
    // With stoppedAt at 12, i runs from 0 to 8 and sees 11 down to 3. The next delivery would see
    // 2, where reading may resume, so nothing is required of it.
    for (int i = 0; i < stoppedAt - 3; ++i) {
        EXPECT_EQ(seen[i].queued, stoppedAt - 1 - i);
        EXPECT_TRUE(seen[i].stopped) << "still stopped with " << seen[i].queued << " queued";
    }
    // The bound must also hold after reading has resumed, not just at the first stop.
    for (const Seen& at : seen)
        EXPECT_LE(at.queued, kMostHeld);
    for (int i = 0; i < kSent; ++i)
        EXPECT_EQ(layer.Datagrams()[i].bytes, "datagram " + std::to_string(i));
}

// Holds the owner thread inside a delivery, from the layer's callback, until
// the test lets it go (at the latest when the hold goes out of scope).
class OwnerHold {
public:
    ~OwnerHold() { Release(); }
    // On the owner thread.
    void HoldHere() {
        // Set before the wait, so that the test thread can see the owner is held. If Release came
        // first, the wait returns at once.
        holding_ = true;
        go_.wait();
    }
    bool Holding() const { return holding_.load(); }
    void Release() {
        // The exchange lets only the first call through. A promise that is set twice throws, and
        // Release is called by the test as well as by the destructor.
        if (!released_.exchange(true))
            release_.set_value();
    }

private:
    // Must stay declared ahead of go_, whose initialiser takes the future from it; members are
    // initialised in the order of declaration.
    std::promise<void> release_;
    std::shared_future<void> go_ = release_.get_future().share();
    std::atomic<bool> holding_{false};
    std::atomic<bool> released_{false};
};

// Waits until the owner is held and the socket has stopped reading, then lets
// the owner go on. While the owner is held the queue only grows, so reading
// must stop (or have stopped already, with some buffers delivered since).
void ExpectBackPressureWhileHeld(OwnerHold& hold, AsyncSocket* s) {
    // An EXPECT rather than an ASSERT, so that the release below is reached even when the wait
    // fails.
    EXPECT_TRUE(WaitUntil([&] { return hold.Holding() && s->dont_read.load(); }))
        << "held " << hold.Holding() << ", reading stopped " << s->dont_read.load();
    hold.Release();
}

TEST_F(StreamTest, AMegabyteArrivesWholeInFullBuffersWhileBackPressureComesAndGoes) {
    PlainSocket server = PlainSocket::Listener();
    Recorder& layer = NewLayer();
    const std::string sent = Pattern(1 << 20);
    // The owner is held inside a delivery twice: at the first buffer and half-way.
    OwnerHold first, half;
    size_t received = 0, largest = 0;
    layer.onData = [&](OSBuf* buf) {
        const size_t before = received;
        received += buf->length;
        largest = std::max<size_t>(largest, buf->length);
        buf->Free();
        // Each hold is met once. The second is taken by the buffer that carries the total across
        // 524288 bytes: before lies below that, received at or above it.
        if (before == 0)
            first.HoldHere();
        else if (before < sent.size() / 2 && received >= sent.size() / 2)
            half.HoldHere();
    };
    AsyncSocket* client = nullptr;
    owner.Run([&] {
        client = Make(&layer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->Connect(kLoopback, server.Port());
    });
    PlainSocket peer = server.Accept();
    ASSERT_TRUE(WaitUntil([&] { return layer.EventText() == "connect"; }));
    std::atomic<bool> allSent{false};
    // Sending needs its own thread: with the owner held and reading stopped, the system's buffers
    // fill and SendAll blocks until the hold is released.
    std::thread sender([&] { allSent = peer.SendAll(sent); });
    ExpectBackPressureWhileHeld(first, client);
    ExpectBackPressureWhileHeld(half, client);
    EXPECT_TRUE(WaitUntil([&] { return layer.Bytes().size() == sent.size(); })) << layer.Bytes().size();
    if (!allSent)
        shutdown(peer.fd(), SHUT_RDWR);  // a failed run must not leave the sender blocked
    sender.join();
    // Once this Run returns, the last delivery is over and no later one can reach the locals, so
    // largest may be read.
    owner.Run([&] { layer.onData = nullptr; });
    EXPECT_TRUE(allSent);
    EXPECT_TRUE(layer.Bytes() == sent) << "whole and in order";
    // An exact match: the longest read filled the largest buffer completely except for the room
    // set aside. The backlog built up during a hold supplies enough bytes for that.
    EXPECT_EQ(largest, KERNELCFG->bufSize[3] - AsyncSocket::kReceiveRoom) << "long reads fill the largest buffers";
}

TEST_F(AsyncSocketTest, TwoThousandDatagramsArriveWholeAndInOrderWhileBackPressureComesAndGoes) {
    Recorder& layer = NewLayer();
    unsigned short port = 0;
    AsyncSocket* s = OpenDatagram(layer, &port);
    constexpr int kCount = 2000;
    // The sender keeps at most this many ahead of the delivery, so that the
    // system's receive buffer never overflows while the owner is held.
    constexpr int kWindow = 50;
    // Each begins with its number; now and then one larger than a pooled buffer.
    auto datagram = [](int i) { return std::to_string(i) + ":" + Pattern(i % 100 == 42 ? 3000 : 40 + i % 200); };
    OwnerHold first, half;
    std::atomic<int> delivered{0};
    layer.onDatagram = [&](OSBuf* buf, const SockAddr&) {
        buf->Free();
        // The count includes the datagram in hand, so the holds fall on the 1st and the 1000th
        // delivery.
        const int n = ++delivered;
        if (n == 1)
            first.HoldHere();
        else if (n == kCount / 2)
            half.HoldHere();
    };
    PlainSocket sender(SOCK_DGRAM);
    std::atomic<bool> stop{false};
    std::thread burst([&] {
        for (int i = 0; i < kCount && !stop; ++i) {
            // A wait that times out ends the thread, so a stuck delivery cannot keep it from being
            // joined.
            if (!WaitUntil([&] { return stop || i - delivered.load() < kWindow; }))
                return;
            sender.SendTo(datagram(i), port);
        }
    });
    ExpectBackPressureWhileHeld(first, s);
    ExpectBackPressureWhileHeld(half, s);
    EXPECT_TRUE(WaitUntil([&] { return layer.Datagrams().size() == kCount; })) << layer.Datagrams().size();
    // Set before the join, so that a sender still waiting for room in the window leaves at once if
    // delivery has failed.
    stop = true;
    burst.join();
    owner.Run([&] { layer.onDatagram = nullptr; });
    const auto got = layer.Datagrams();
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    // The expected text is rebuilt from the number alone: datagram 42 is "42:" followed by 3000
    // pattern bytes, so a lost, cut or swapped one is found at its place.
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(got[i].bytes, datagram(i)) << "datagram " << i << " whole and in its place";
        ASSERT_EQ(got[i].from.Port(), sender.Port());
    }
}

// ---- Opening and failures ----------------------------------------------------------------

TEST_F(AsyncSocketTest, ConnectRefusesAnEmptyOrNullHost) {
    Recorder& layer = NewLayer();
    owner.Run([&] {
        for (const char* host : {"", "0.0.0.0"}) {
            AsyncSocket* s = Make(&layer);
            ASSERT_EQ(s->Create(SOCK_STREAM, 0, 0, false), 0);
            EXPECT_EQ(s->Connect(host, 80), -1) << "'" << host << "'";
            // Create had opened a descriptor, so -1 shows that the refused Connect also closed it.
            // A bind that fails inside Create leaves the descriptor open instead.
            EXPECT_EQ(s->descriptor.load(), -1);
        }
    });
    EXPECT_TRUE(TestConsole().Contains("AsyncSocket: couldn't resolve host 0.0.0.0"));
}

TEST_F(AsyncSocketTest, CreateReportsTheErrorOfABindThatFails) {
    // Holds its port for the length of the test, so the bind to the same port has to fail.
    PlainSocket taken(SOCK_DGRAM);
    Recorder& layer = NewLayer();
    owner.Run([&] {
        AsyncSocket* s = Make(&layer);
        EXPECT_EQ(s->Create(SOCK_DGRAM, taken.Port(), 0, false), EADDRINUSE);
        EXPECT_GE(s->descriptor.load(), 0) << "the descriptor stays open";
    });
    // 98 is the number of EADDRINUSE on the common Linux architectures.
    EXPECT_TRUE(TestConsole().Contains("BIND failed 98"));
}

TEST_F(StreamTest, AConnectionThatAsksForTlsNeverCarriesDataInClear) {
    PlainSocket server = PlainSocket::Listener();
    Recorder& layer = NewLayer();
    owner.Run([&] {
        AsyncSocket* client = Make(&layer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        // Set before any data is queued and before the connect, so there is no moment at which the
        // bytes could go out as on an ordinary connection.
        client->tls_wanted = true;
        client->DataIndication(Buffer("secret"));
        client->Connect(kLoopback, server.Port());
    });
    PlainSocket peer = server.Accept();
    ASSERT_TRUE(WaitUntil([&] { return !layer.Events().empty(); }));
    // The TCP connection itself is made, since the server accepts it, yet the layer hears of no
    // connect: only the failure is reported.
    EXPECT_EQ(layer.EventText(), "disconnect 4 0");
    EXPECT_EQ(peer.ReadAll(200), "");
    EXPECT_TRUE(TestConsole().Contains("SSL/TLS not initialised"));
}

TEST_F(StreamTest, AListenerThatAsksForTlsHandsOnNoConnection) {
    Recorder& clientLayer = NewLayer();
    owner.Run([&] {
        const unsigned short port = Listen(true);
        AsyncSocket* client = Make(&clientLayer);
        ASSERT_EQ(client->Create(SOCK_STREAM, 0, 0, false), 0);
        client->Connect(kLoopback, port);
        client->DataIndication(Buffer("hello"));
    });
    // The system completes the TCP connection by itself, so the client first sees a connect and
    // then the disconnect.
    ASSERT_TRUE(WaitUntil([&] { return clientLayer.Events().size() == 2; }));
    // rfind with position 0 tests for a prefix; the reason that follows the word is left open
    // here.
    EXPECT_EQ(clientLayer.Events()[1].rfind("disconnect", 0), 0u) << clientLayer.EventText();
    EXPECT_EQ(AcceptedCount(), 0u);
    EXPECT_EQ(clientLayer.Bytes(), "");
}

TEST_F(AsyncSocketTest, AcceptTakesOnePendingConnectionIntoAnUnopenedSocket) {
    Recorder& layer = NewLayer();
    AsyncSocket* listener = nullptr;
    owner.Run([&] {
        listener = Make(&layer);
        ASSERT_EQ(listener->Create(SOCK_STREAM, 0, 0, false), 0);
        // Listening without Listen: the monitor thread does not accept for it.
        ASSERT_EQ(listen(listener->descriptor.load(), 4), 0);
    });
    PlainSocket client(SOCK_STREAM);
    // The connection completes in the listener's backlog before anyone accepts it, so this call
    // does not need the owner.
    ASSERT_TRUE(client.Connect(listener->LocalPort()));
    owner.Run([&] {
        AsyncSocket* accepted = Make(&layer);
        unsigned long address = 0;
        unsigned short port = 0;
        EXPECT_EQ(listener->Accept(accepted, &address, &port), 0);
        EXPECT_EQ(address, kLoopback);
        EXPECT_EQ(port, client.Port());
        EXPECT_EQ(accepted->RemotePort(), client.Port());
        // An accepted connection shares the listener's local port; only the remote end tells the
        // two apart.
        EXPECT_EQ(accepted->LocalPort(), listener->LocalPort());
        // With the one connection taken, the call returns EAGAIN at once instead of blocking the
        // owner. Both output pointers may be null.
        EXPECT_EQ(listener->Accept(Make(&layer), nullptr, nullptr), EAGAIN) << "none left";
    });
}

TEST_F(AsyncSocketTest, SetDiffServMarksWhatTheSocketSends) {
    Recorder& layer = NewLayer();
    unsigned short port = 0;
    AsyncSocket* s = OpenDatagram(layer, &port);
    EXPECT_EQ(s->SetDiffServ(0xB8), 0);
    int tos = 0;
    socklen_t length = sizeof tos;
    // Read back from the descriptor rather than the object. The value reaches the TOS byte
    // unshifted: 0xB8 in, 0xB8 out.
    ASSERT_EQ(getsockopt(s->descriptor.load(), IPPROTO_IP, IP_TOS, &tos, &length), 0);
    EXPECT_EQ(tos, 0xB8);
}

using AsyncSocketDeathTest = AsyncSocketTest;

// EXPECT_DEATH runs its statement in a child process, so this one lives on. The alias gives a
// suite name ending in DeathTest, and GoogleTest runs such suites ahead of the others.
TEST_F(AsyncSocketDeathTest, DeletingASocketThatWasNotFreedStopsTheProgram) {
    EXPECT_DEATH(
        owner.Run([] {
            // Created directly rather than through Make, so the fixture's list never holds this
            // socket.
            auto* s = new AsyncSocket(true);
            delete s;
        }),
        "socket not Free'd first");
}

}  // namespace
