// Two stations register with the project's gatekeeper side on 127.0.0.1
// and call each other by alias through admission: the caller connects to
// the address its ACF names, the callee holds the Setup until its own ACF.

#include "h323/H323Call.h"
#include "h323/H323Init.h"
#include "h323/RasServer.h"
#include "h323/Registration.h"
#include "tests/h323/RasStation.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class RasCallTest : public testing::Test {
protected:
    static void SetUpTestSuite() { H323Init("Zentravox Tyxora", "2.1", 0); }

    void SetUp() override {
        gatekeeper.Run([&] { server = new RasServer(L"tyxora", kLoopback, 0, 1720); });
    }
    void TearDown() override {
        EXPECT_TRUE(WaitForNoCalls()) << LiveCalls() << " calls";
        gatekeeper.Run([&] {
            delete server;
            Registration::Flush();
        });
    }
    SockAddr GatekeeperAddress() { return SockAddr(kLoopback, server->LocalPort()); }

    TriggerThread gatekeeper;
    RasServer* server = nullptr;
};

// Each station calls the other once; the callee's client hears of the
// Setup only after its admission, the caller's session opens only after
// its own.
TEST_F(RasCallTest, TwoRegisteredStationsCallEachOtherThroughAdmission) {
    Station alice(GatekeeperAddress(), L"alice");
    Station bob(GatekeeperAddress(), L"bob");
    ASSERT_TRUE(alice.Registered());
    ASSERT_TRUE(bob.Registered());
    int registered = 0;
    gatekeeper.Run([&] { registered = static_cast<int>(Registration::List().size()); });
    EXPECT_EQ(registered, 2);

    struct Direction {
        Station* caller;
        Station* callee;
    };
    for (Direction d : {Direction{&alice, &bob}, Direction{&bob, &alice}}) {
        SCOPED_TRACE(std::string(d.caller->alias.begin(), d.caller->alias.end()) + " calls");
        d.callee->stack.listener.decision = -1;
        size_t n = d.callee->stack.listener.Clients();
        H323Call* call = nullptr;
        RecordingClient* c = d.caller->Dial(d.callee->alias.c_str(), &call);
        ASSERT_TRUE(c->WaitFor("Allowed in Null")) << testing::PrintToString(c->Events());
        ASSERT_TRUE(c->WaitFor("SessionConnected")) << testing::PrintToString(c->Events());
        d.caller->Run([&] { call->Setup(d.caller->alias.c_str(), "", 0, d.callee->alias.c_str(), "", nullptr, nullptr); });
        RecordingClient* r = d.callee->stack.listener.Client(n);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(r->Has("Setup")) << "held until admitted";
        d.callee->Admit(static_cast<H323Call*>(r->Call()), d.caller->alias.c_str());
        ASSERT_TRUE(r->WaitFor("Setup in Call Present")) << testing::PrintToString(r->Events());
        EXPECT_EQ(r->Events().front(), "Allowed in Null");
        d.callee->Run([&] {
            r->call->Alerting(nullptr, 0, 0);
            r->call->Connect(d.callee->alias.c_str(), nullptr, L"");
        });
        ASSERT_TRUE(c->WaitFor("Connect in Call Active")) << testing::PrintToString(c->Events());
        d.caller->Run([&] { c->call->Disconnect(H323Reason(H323Reason::NormalCallClearing)); });
        ASSERT_TRUE(r->WaitFor("Deleted"));
        ASSERT_TRUE(c->WaitFor("Deleted"));
        ASSERT_TRUE(WaitForNoCalls());
    }
    EXPECT_EQ(alice.ras->allowed.load(), 2) << "its call and its answer";
    EXPECT_EQ(bob.ras->allowed.load(), 2);
    EXPECT_EQ(alice.ras->denied.load() + bob.ras->denied.load(), 0);
}

// A call to an alias nobody registered is denied by the gatekeeper side.
TEST_F(RasCallTest, ACallToAnUnregisteredAliasIsDenied) {
    Station alice(GatekeeperAddress(), L"alice");
    ASSERT_TRUE(alice.Registered());
    H323Call* call = nullptr;
    RecordingClient* c = alice.Dial(L"nobody", &call);
    ASSERT_TRUE(WaitFor([&] { return alice.ras->denied.load() == 1; }, kGuardMs));
    EXPECT_FALSE(c->Has("SessionConnected"));
    alice.Run([&] { call->Destroy(); });
}

}  // namespace
