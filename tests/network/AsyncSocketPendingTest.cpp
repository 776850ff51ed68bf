// A listener's connections that have not shown who they are yet: the caps
// in all and per source address refuse at accept, and the time limit, on
// the clock seam, closes one still pending and spares one settled.

#include "network/AsyncSocket.h"
#include "network/PendingConnections.h"

#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kSourceA = 0x7F000002;
constexpr unsigned long kSourceB = 0x7F000003;

int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Whether the far end closes the connection, waiting at most a minute.
bool ClosedByListener(PlainSocket& s) {
    pollfd p{s.fd(), POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0)
        return false;
    char byte;
    return recv(s.fd(), &byte, 1, 0) <= 0;
}

class PendingTest : public SocketFixture {
protected:
    void SetUp() override {
        SocketFixture::SetUp();
        OSClockSeam::Freeze();
        TestConsole().Clear();
    }
    void TearDown() override {
        owner.Run([&] { delete marker; });
        SocketFixture::TearDown();
        OSClockSeam::Reset();
    }

    unsigned short Listen(const ListenerLimits& limits) {
        pending = std::make_shared<PendingConnections>("TestListener", limits);
        unsigned short port = 0;
        owner.Run([&] {
            AsyncSocket* listener = Make(&NewLayer());
            ASSERT_EQ(listener->Create(SOCK_STREAM, 0, 0, false), 0);
            listener->LimitPending(pending);
            ASSERT_EQ(listener->Listen(OnAccept, this), 0);
            port = listener->LocalPort();
        });
        return port;
    }
    static void OnAccept(OSObj* self, void* socket, unsigned long) {
        auto* test = reinterpret_cast<PendingTest*>(self);
        auto* s = static_cast<AsyncSocket*>(socket);
        Recorder* layer = &test->NewLayer();
        test->sockets.push_back(s);
        test->accepted.push_back(s);
        test->acceptedLayers.push_back(layer);
        s->Bind(layer);
        s->ConnectAck();
    }
    size_t Accepted() {
        size_t n = 0;
        owner.Run([&] { n = accepted.size(); });
        return n;
    }
    // Connects from source and waits until the listener has taken the
    // connection or closed it; true when it was taken.
    bool Admitted(PlainSocket& client, unsigned long source, unsigned short port) {
        const size_t before = Accepted();
        EXPECT_TRUE(client.ConnectFrom(source, port));
        bool taken = false, closed = false;
        EXPECT_TRUE(WaitUntil([&] {
            taken = Accepted() > before;
            pollfd p{client.fd(), POLLIN, 0};
            closed = !taken && poll(&p, 1, 0) > 0;
            return taken || closed;
        }));
        return taken && !closed;
    }
    // A timer on the owner thread that fires ms from now.
    void Mark(uint32_t ms) {
        owner.Run([&] {
            marker = new OSTimerTrigger(ms, 1);
            marker->SetCallback([](OSObj* self, void*, unsigned long) {
                reinterpret_cast<std::atomic<bool>*>(self)->store(true);
            }, reinterpret_cast<OSObj*>(&marked), nullptr, 0);
            marker->SetTimer(ms);
        });
    }

    std::shared_ptr<PendingConnections> pending;
    std::vector<AsyncSocket*> accepted;
    std::vector<Recorder*> acceptedLayers;
    OSTimerTrigger* marker = nullptr;
    std::atomic<bool> marked{false};
};

TEST_F(PendingTest, ConnectionsBeyondTheCapsAreRefusedAtAccept) {
    const unsigned short port = Listen({3, 2, 0});
    PlainSocket a1(SOCK_STREAM), a2(SOCK_STREAM), a3(SOCK_STREAM), b1(SOCK_STREAM), b2(SOCK_STREAM);
    EXPECT_TRUE(Admitted(a1, kSourceA, port));
    EXPECT_TRUE(Admitted(a2, kSourceA, port));
    EXPECT_FALSE(Admitted(a3, kSourceA, port)) << "a third from one address";
    EXPECT_TRUE(ClosedByListener(a3));
    EXPECT_TRUE(Admitted(b1, kSourceB, port)) << "another address still gets in";
    EXPECT_FALSE(Admitted(b2, kSourceB, port)) << "a fourth in all";
    EXPECT_EQ(pending->Pending(), 3);
    EXPECT_EQ(Accepted(), 3u);

    // One that has shown who it is makes room, for any address.
    owner.Run([&] { accepted[0]->SettlePending(); });
    PlainSocket b3(SOCK_STREAM);
    EXPECT_TRUE(Admitted(b3, kSourceB, port));
    // One that goes makes room too.
    owner.Run([&] {
        accepted[1]->Free();
        Forget(accepted[1]);
    });
    EXPECT_EQ(pending->PendingFrom(kSourceA), 0);
    PlainSocket a4(SOCK_STREAM);
    EXPECT_TRUE(Admitted(a4, kSourceA, port));

    // The refusals of one burst make one line, not one each.
    EXPECT_EQ(Occurrences(TestConsole().Text(), "TestListener - connection from"), 1) << TestConsole().Text();
    EXPECT_TRUE(TestConsole().Contains("connection from 127.0.0.2 refused: 2 pending from its address"));
}

TEST_F(PendingTest, AConnectionStillPendingAtItsTimeLimitIsClosed) {
    const uint32_t limitMs = 5000;
    const unsigned short port = Listen({8, 8, limitMs});
    PlainSocket silent(SOCK_STREAM), settled(SOCK_STREAM);
    ASSERT_TRUE(Admitted(silent, kSourceA, port));
    ASSERT_TRUE(Admitted(settled, kSourceA, port));
    owner.Run([&] { accepted[1]->SettlePending(); });
    Mark(limitMs - 1);

    OSClockSeam::Advance(limitMs - 1);
    ASSERT_TRUE(WaitUntil([&] { return marked.load(); }));
    owner.Run([] {});
    EXPECT_EQ(acceptedLayers[0]->EventText(), "") << "closed before its limit";

    OSClockSeam::Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return acceptedLayers[0]->EventText() == "disconnect 4 " + std::to_string(ETIMEDOUT); }))
        << acceptedLayers[0]->EventText();
    EXPECT_TRUE(ClosedByListener(silent));
    EXPECT_EQ(pending->Pending(), 0);
    EXPECT_TRUE(TestConsole().Contains("127.0.0.2:")) << TestConsole().Text();

    // The settled one has no limit.
    OSClockSeam::Advance(10 * limitMs);
    ASSERT_TRUE(settled.SendAll("still here"));
    ASSERT_TRUE(WaitUntil([&] { return acceptedLayers[1]->Bytes() == "still here"; }));
    EXPECT_EQ(acceptedLayers[1]->EventText(), "");
}

}  // namespace
