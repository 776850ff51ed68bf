// The station's gatekeeper endpoints against the project's gatekeeper side
// on 127.0.0.1 (and, for discovery by multicast, inside a network namespace
// of the test's own): what the phone application is told of registration,
// its refusal and discovery, the keep-alive step after an unanswered
// disengage, and the local call-server search. The endpoints and the
// gatekeepers run on one owner thread; the clock moves only through the
// seam.

#include "app/call/RasEndpoint.h"
#include "app/call/SearchRasEndpoint.h"

#include "h323/H323Call.h"
#include "h323/H323Init.h"
#include "h323/RasMessage.h"
#include "h323/RasServer.h"
#include "h323/Registration.h"
#include "h323/tables/H225_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/call/RecordingPhoneApp.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

using T = H225::RasMessage;
constexpr int kGuardMs = 60000;

bool Eventually(const std::function<bool()>& done) { return WaitUntil(done, kGuardMs); }

// A gatekeeper side that counts what it receives and can be told to leave
// registrations or disengages unanswered, or to refuse registrations.
class Gatekeeper : public RasServer {
public:
    explicit Gatekeeper(const wchar_t* id, unsigned short port = 0, unsigned long address = kLoopback)
        : RasServer(id, address, port, 1720) {}
    bool OnRRQ(RasMessage& m, SockAddr& from) override {
        bool keepAlive = m.Body()[H225::RegistrationRequest::keepAlive].Flag();
        ++(keepAlive ? keepAlives : registrations);
        lastSeq = m.SequenceNumber();
        if (silentRRQ)
            return true;
        return RasServer::OnRRQ(m, from);
    }
    bool OnDRQ(RasMessage& m, SockAddr& from) override {
        ++disengages;
        return silentDRQ ? true : RasServer::OnDRQ(m, from);
    }
    bool OnGRQ(RasMessage& m, SockAddr& from) override {
        // Counted once answered or its delayed answer is armed.
        bool taken = RasServer::OnGRQ(m, from);
        ++discoveries;
        return taken;
    }
    int AllowRegistration(Registration*, int& reason) override {
        if (refusal < 0)
            return 1;
        reason = refusal;
        return 0;
    }
    int AllowDiscover(const wchar_t*, const char*, unsigned long) override { return discoverPolicy; }

    std::atomic<int> registrations{0};
    std::atomic<int> keepAlives{0};
    std::atomic<int> disengages{0};
    std::atomic<int> discoveries{0};
    std::atomic<int> lastSeq{0};
    bool silentRRQ = false;
    bool silentDRQ = false;
    int refusal = -1;
    int discoverPolicy = 1;
};

class RasEndpointTest : public SocketFixture {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }

    void SetUp() override {
        SocketFixture::SetUp();
        Events().Clear();
        theApp = &app;
        OSClockSeam::Freeze();
    }
    void TearDown() override {
        owner.Run([&] {
            delete endpoint;
            delete search;
            for (Gatekeeper* gk : gatekeepers)
                delete gk;
            Registration::Flush();
            DelayedGCF::Flush();
            for (H323Call* call : calls)
                call->Destroy();
        });
        OSClockSeam::Reset();
        theApp = nullptr;
        SocketFixture::TearDown();
    }

    Gatekeeper* NewGatekeeper(const wchar_t* id, unsigned short port = 0, unsigned long address = kLoopback) {
        Gatekeeper* gk = nullptr;
        owner.Run([&] { gk = new Gatekeeper(id, port, address); });
        gatekeepers.push_back(gk);
        return gk;
    }
    SockAddr At(Gatekeeper* gk) { return SockAddr(kLoopback, gk->LocalPort()); }
    void Register(Gatekeeper* gk) {
        owner.Run([&] {
            endpoint = new RasEndpoint(1720, kLoopback);
            SockAddr at = At(gk);
            ASSERT_NE(endpoint->Register(at, nullptr, L"station", "hw-1", 4000), nullptr);
        });
    }
    int State() {
        int state = -1;
        owner.Run([&] { state = endpoint->GetState(); });
        return state;
    }

    RecordingPhoneApp app;
    RasEndpoint* endpoint = nullptr;
    SearchRasEndpoint* search = nullptr;
    std::vector<Gatekeeper*> gatekeepers;
    std::vector<H323Call*> calls;
};

// Registration is posted once confirmed; a refusal posts the loss of the
// registration once, with its text (only a security denial has one).
TEST_F(RasEndpointTest, RegistrationAndItsRefusalArePosted) {
    Gatekeeper* gk = NewGatekeeper(L"gk");
    Register(gk);
    ASSERT_TRUE(Events().WaitFor("PostRasRegistered"));
    EXPECT_EQ(State(), RasClient::Registered);
    owner.Run([&] { delete endpoint; });
    endpoint = nullptr;

    struct Case {
        int reason;
        const char* shown;
    };
    for (Case c : {Case{H225::RegistrationRejectReason::securityDenial, "PostRasUnregistered \"Security Access Denial\""},
                   Case{H225::RegistrationRejectReason::duplicateAlias, "PostRasUnregistered \"\""},
                   Case{H225::RegistrationRejectReason::undefinedReason, "PostRasUnregistered \"\""}}) {
        SCOPED_TRACE(c.reason);
        Events().Clear();
        gk->refusal = c.reason;
        Register(gk);
        // Both reports would be posted while the rejection is read.
        ASSERT_TRUE(Events().WaitFor(c.shown));
        // One refusal, one report: the one with the text.
        EXPECT_EQ(Events().Matching("PostRas"), (std::vector<std::string>{c.shown}));
        EXPECT_EQ(State(), RasClient::Unregistered);
        owner.Run([&] { delete endpoint; });
        endpoint = nullptr;
    }
}

// A rejection that does not come from the gatekeeper registered with is not
// shown and leaves the registration pending; the gatekeeper's own is.
TEST_F(RasEndpointTest, ARejectionFromElsewhereIsIgnored) {
    Gatekeeper* gk = NewGatekeeper(L"gk");
    gk->silentRRQ = true;
    Register(gk);
    ASSERT_TRUE(Eventually([&] { return gk->registrations.load() == 1; }));
    auto rrj = [&](RasMessage& m, int seq) { m.BuildRRJ(seq, H225::RegistrationRejectReason::securityDenial, L"gk"); };
    PlainSocket stranger(SOCK_DGRAM);
    {
        RasMessage m;
        rrj(m, gk->lastSeq.load());
        OSBuf* buf = OSBuf::Alloc(Ras::kDatagramSize);
        ASSERT_GT(m.SysToNet(buf), 0);
        std::string bytes(reinterpret_cast<const char*>(buf->data), buf->length);
        buf->Free();
        unsigned short port = 0;
        owner.Run([&] { port = endpoint->LocalPort(); });
        ASSERT_TRUE(stranger.SendTo(bytes, port));
    }
    // The gatekeeper's own rejection follows on the same path; once it is
    // shown, the stranger's has been read before it.
    owner.Run([&] {
        RasMessage m;
        rrj(m, gk->lastSeq.load());
        SockAddr to(kLoopback, endpoint->LocalPort());
        ASSERT_EQ(gk->TxMsg(m, to), 0);
    });
    ASSERT_TRUE(Events().WaitFor("PostRasUnregistered \"Security Access Denial\""));
    EXPECT_EQ(Events().Count("PostRasUnregistered \"Security Access Denial\""), 1);
}

// A disengage the gatekeeper never answers leads 10 ms after its last
// time-out to the keep-alive step: a lightweight registration.
TEST_F(RasEndpointTest, AnUnansweredDisengageBringsTheKeepAliveForward) {
    Gatekeeper* gk = NewGatekeeper(L"gk");
    gk->silentDRQ = true;
    Register(gk);
    ASSERT_TRUE(Events().WaitFor("PostRasRegistered"));
    owner.Run([&] {
        auto* call = new H323Call(nullptr, 7, nullptr, nullptr);
        calls.push_back(call);
        ASSERT_NE(endpoint->CallFinished(call, 1, nullptr), nullptr);
    });
    for (int sent = 1; sent <= 1 + RasClient::kRetries; ++sent) {
        ASSERT_TRUE(Eventually([&] { return gk->disengages.load() == sent; }));
        OSClockSeam::Advance(RasClient::kDRQTimeout);
    }
    ASSERT_TRUE(Eventually([&] {
        size_t pending = 1;
        owner.Run([&] { pending = endpoint->Pending(); });
        return pending == 0;
    }));
    EXPECT_EQ(gk->keepAlives.load(), 0);
    OSClockSeam::Advance(RasEndpoint::kAfterDRQTimeoutMs - 1);
    owner.Run([] {});
    EXPECT_EQ(gk->keepAlives.load(), 0) << "not before its time";
    OSClockSeam::Advance(1);
    ASSERT_TRUE(Eventually([&] { return gk->keepAlives.load() == 1; }));
    EXPECT_EQ(State(), RasClient::Registered);
}

// Discovery's end is posted whether anyone answered or not.
TEST_F(RasEndpointTest, TheEndOfDiscoveryIsPosted) {
    Gatekeeper* gk = NewGatekeeper(L"gk");
    owner.Run([&] {
        endpoint = new RasEndpoint(1720, kLoopback);
        SockAddr at = At(gk);
        ASSERT_TRUE(endpoint->FindGatekeeper(L"station", 3000, &at));
    });
    ASSERT_TRUE(Eventually([&] {
        size_t found = 0;
        owner.Run([&] { found = endpoint->Found().size(); });
        return found == 1;
    }));
    EXPECT_EQ(Events().Count("PostRasDiscovered"), 0);
    OSClockSeam::Advance(3000);
    ASSERT_TRUE(Events().WaitFor("PostRasDiscovered"));
    owner.Run([&] {
        SockAddr chosen;
        wchar_t id[16];
        ASSERT_TRUE(endpoint->PrefferedGk(chosen, id, 16));
        EXPECT_EQ(chosen, At(gk));
        EXPECT_STREQ(id, L"gk");
    });
}

// A search that finds no call server ("!" gatekeeper) tries five times, 3 s
// apart, and leaves the call-server address empty.
TEST_F(RasEndpointTest, TheCallServerSearchGivesUpAfterFiveAttempts) {
    Gatekeeper* gk = NewGatekeeper(L"plain");
    owner.Run([&] {
        search = new SearchRasEndpoint();
        SockAddr at = At(gk);
        search->Discover("hw-1", &at);
    });
    for (int round = 1; round <= SearchRasEndpoint::kMaxRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Eventually([&] { return gk->discoveries.load() == round; }));
        OSClockSeam::Advance(SearchRasEndpoint::kDiscoveryTimeoutMs);
        int state = -1;
        ASSERT_TRUE(Eventually([&] {
            owner.Run([&] { state = search->searchState; });
            return state == SearchRasEndpoint::kSearchIdle;
        }));
        OSClockSeam::Advance(SearchRasEndpoint::kRetryMs);
    }
    owner.Run([&] {
        EXPECT_EQ(search->searchRounds, SearchRasEndpoint::kMaxRounds);
        EXPECT_EQ(gk->discoveries.load(), SearchRasEndpoint::kMaxRounds) << "no sixth attempt";
    });
    EXPECT_TRUE(app.server_address.IsEmpty());
}

// Two gatekeepers answer the search by multicast, one of them the call
// server ("!"); its address is taken whichever answers first.
TEST_F(RasEndpointTest, TheCallServerSearchFindsTheBangGatekeeperInAnyOrder) {
    if (!RunInNewNetNamespace())
        return;
    constexpr unsigned long kSecond = 0x7F000002;
    Gatekeeper* first = NewGatekeeper(L"!pbx", Ras::kRasPort, kLoopback);
    Gatekeeper* second = NewGatekeeper(L"other", 1721, kSecond);
    struct Case {
        int firstPolicy;
        int secondPolicy;
    };
    // Policy 1 answers at once, 2 after 300 ms.
    for (Case c : {Case{1, 2}, Case{2, 1}}) {
        SCOPED_TRACE(c.firstPolicy);
        first->discoverPolicy = c.firstPolicy;
        second->discoverPolicy = c.secondPolicy;
        app.server_address = "";
        int asked = first->discoveries.load();
        owner.Run([&] {
            delete search;
            search = new SearchRasEndpoint();
            search->Discover("hw-1", nullptr);
        });
        // Both have the request (the later answer's delay runs from then).
        ASSERT_TRUE(Eventually([&] {
            return first->discoveries.load() == asked + 1 && second->discoveries.load() == asked + 1;
        }));
        ASSERT_TRUE(Eventually([&] {
            size_t found = 0;
            owner.Run([&] { found = search->Found().size(); });
            return found == 1;
        }));
        OSClockSeam::Advance(300);
        ASSERT_TRUE(Eventually([&] {
            size_t found = 0;
            owner.Run([&] { found = search->Found().size(); });
            return found == 2;
        }));
        OSClockSeam::Advance(SearchRasEndpoint::kDiscoveryTimeoutMs - 300);
        int state = -1;
        ASSERT_TRUE(Eventually([&] {
            owner.Run([&] { state = search->searchState; });
            return state == SearchRasEndpoint::kSearchFound;
        }));
        EXPECT_STREQ(static_cast<const char*>(app.server_address), "127.0.0.1");
        owner.Run([&] {
            SockAddr chosen;
            UString id;
            ASSERT_TRUE(search->PreferredGk(chosen, id));
            EXPECT_STREQ(static_cast<const char*>(id), "!pbx");
        });
    }
}

}  // namespace
