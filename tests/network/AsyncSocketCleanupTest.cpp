/*
 * Takes the socket layer down while a datagram socket is still open, frees that socket afterwards,
 * then starts the layer again and shows that a UDP echo and a host lookup work as before.
 */
#include "network/AsyncSocket.h"

#include "tests/network/SocketTestSupport.h"
#include "tests/support/NetTestEnvironment.h"

#include <gtest/gtest.h>

namespace {

// The layer is cleaned up and started again on the thread that started it,
// which owns its result trigger.
void RunOnInitThread(std::function<void()> work) { NetTestEnvironment::InitThread().Run(std::move(work)); }

using CleanupTest = SocketFixture;

TEST_F(CleanupTest, ASocketFreedAfterCleanupGoesWithoutTheMonitorAndInitStartsAgain) {
    Recorder& before = NewLayer();
    unsigned short port = 0;
    AsyncSocket* old = OpenDatagram(before, &port);
    RunOnInitThread([] { AsyncSocket::Cleanup(); });
    EXPECT_FALSE(AsyncSocket::AsyncInitDone.load());
    // The socket has outlived the layer, yet it is still freed on its owner thread, as it would be
    // with the layer running.
    owner.Run([&] {
        Forget(old);
        old->Free();
    });

    RunOnInitThread([] { AsyncSocket::Init(); });
    Recorder& echoLayer = NewLayer();
    Recorder& clientLayer = NewLayer();
    owner.Run([&] {
        AsyncSocket* echo = MakeUdpEcho(&echoLayer);
        AsyncSocket* client = Make(&clientLayer);
        ASSERT_EQ(client->Create(SOCK_DGRAM, 0, 0, false), 0);
        client->Connect(kLoopback, echo->LocalPort());
        client->DataIndication(Buffer("again"));
    });
    ASSERT_TRUE(WaitUntil([&] { return clientLayer.Datagrams().size() == 1; }));
    EXPECT_EQ(clientLayer.Datagrams()[0].bytes, "again");

    // The resolver came back too.
    ScopedHostLookup lookup({{"again.test", kLoopback}});
    // Asked repeatedly, since a lookup may return before the resolver has its answer.
    EXPECT_TRUE(WaitUntil([] { return DNSEntry::Lookup("again.test", nullptr) == kLoopback; }));
}

}  // namespace
