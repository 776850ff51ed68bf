// The station's call listener and gatekeeper client as the call-control
// thread makes them at start-up: an H.323 call that arrives becomes a call
// record that asks the gatekeeper (the project's gatekeeper side on
// 127.0.0.1, whose answer the test gives) for admission; the Setup reaches
// the record only once admitted, and the call is released when refused.
// The far end is a plain socket speaking framed H.225.0; the SIP start is
// seen in a network namespace that has nothing but the loopback interface.

#include "app/call/CallListener.h"
#include "app/call/RasEndpoint.h"
#include "app/partner/StationSignalling.h"

#include "app/call/PALock.h"
#include "common/GUID.h"
#include "h323/H323Message.h"
#include "h323/RasMessage.h"
#include "h323/RasServer.h"
#include "h323/Registration.h"
#include "h323/tables/H225_module.h"
#include "network/AsyncSocket.h"
#include "sip/sipcall/SIP.h"
#include "tests/app/call/StationFixture.h"
#include "tests/h323/CallRecorder.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

class CallListenerTest : public StationFixture {
protected:
    // The types of what the far end receives, until one of last (or nothing more).
    static std::vector<std::string> Heard(RawPeer& peer, const std::string& last) {
        std::vector<std::string> types;
        while (auto m = peer.Receive()) {
            types.push_back(m->GetTypeStr());
            if (types.back() == last)
                break;
        }
        return types;
    }
};

// Start-up makes the listener and a gatekeeper client that gives the
// gatekeeper the listener's port; shut-down withdraws the listener.
TEST_F(CallListenerTest, StartUpMakesTheListenerAndTheGatekeeperClient) {
    unsigned short port = Port();
    EXPECT_NE(port, 0);
    OnCallThread([&] {
        EXPECT_EQ(app.call_listener, station->Listener());
        ASSERT_NE(dynamic_cast<RasEndpoint*>(app.ras_client), nullptr);
        EXPECT_EQ(app.ras_client->callSignalAddress.Port(), port);
    });
    Stop();
    EXPECT_EQ(app.call_listener, nullptr);
    EXPECT_EQ(app.ras_client, nullptr);
}

// The Setup waits for the gatekeeper's answer: admitted, it reaches the
// record, which rings; refused, the call is released and the record freed.
// A station that is not registered has nobody to ask and refuses at once.
TEST_F(CallListenerTest, AnH323CallIsHeldUntilAdmittedAndReleasedWhenRefused) {
    struct Case {
        const char* name;
        bool registered;
        bool admit;
        const char* heard;
        int state;
    };
    unsigned short port = Port();
    for (Case c : {Case{"admitted", true, true, "Alerting", CallRecord::Presented},
                   Case{"denied", true, false, "ReleaseComp", CallRecord::Released},
                   Case{"unregistered", false, false, "ReleaseComp", CallRecord::Released}}) {
        SCOPED_TRACE(c.name);
        Stop();
        Events().Clear();
        Start();
        port = Port();
        if (c.registered)
            Register();
        int asked = gk->arqs.load();
        unsigned char conference[16];
        BuildGUID(conference, nullptr);
        char conferenceText[40];
        GUIDToString(conference, conferenceText);
        RawPeer peer(port);
        ASSERT_TRUE(peer.connected);
        ASSERT_TRUE(peer.Send(*FarSetup(5, conference, "201")));
        if (c.registered) {
            ASSERT_TRUE(WaitFor([&] { return gk->arqs.load() == asked + 1; }));
            OnCallThread([&] {
                CallRecord* record = Newest();
                ASSERT_NE(record, nullptr);
                EXPECT_EQ(record->state, CallRecord::IncomingAdmission) << "the Setup is held";
                EXPECT_TRUE(record->incoming);
                EXPECT_STREQ(static_cast<const char*>(record->confId), conferenceText);
            });
            EXPECT_TRUE(gk->answerCall);
            EXPECT_EQ(Events().Matching("PostCallState").size(), 1u) << "state 2 only";
            gkThread.Run([&] { gk->Answer(c.admit, SockAddr(kLoopback, port)); });
        }
        std::vector<std::string> heard = Heard(peer, c.heard);
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.back(), c.heard) << testing::PrintToString(heard);
        if (!c.admit) {
            EXPECT_EQ(heard.size(), 1u) << "nothing before the release: " << testing::PrintToString(heard);
        }
        OnCallThread([&] {
            CallRecord* record = Newest();
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->state, c.state);
            EXPECT_EQ(CallRecord::IsFreed(record), !c.admit);
        });
        if (!c.registered) {
            EXPECT_EQ(gk->arqs.load(), asked) << "nobody asked";
        }
    }
}

// With SIP chosen, the stack object is made at once on the interface toward
// the world; where there is none, after the configured wait, on loopback.
TEST_F(CallListenerTest, TheSIPStackStartsWithoutHangingOnALoopbackOnlyMachine) {
    if (!RunInNewNetNamespace())
        return;
    RecordingConsole console;
    ScopedConsole scoped(&console);
    app.use_sip = true;
    app.sipInterfaceWait = 0;
    app.sip_port = 0;
    unsigned long saved = AsyncSocket::local_ipaddr.load();
    struct Case {
        unsigned long primary;
        bool warned;
    };
    for (Case c : {Case{0x7F000001, false}, Case{0, true}}) {
        SCOPED_TRACE(c.primary);
        console.Clear();
        AsyncSocket::SetPrimaryAddress(c.primary);
        OnCallThread([&] {
            CallListener listener;
            ASSERT_NE(listener.Sip(), nullptr);
            EXPECT_EQ(SIP::sipd, listener.Sip());
            EXPECT_EQ(listener.Sip()->localAddr, 0x7F000001ul);
            EXPECT_NE(listener.Sip()->GetTransport(), nullptr) << "the stack listens";
        });
        EXPECT_EQ(SIP::sipd, nullptr) << "the listener's stack went with it";
        EXPECT_EQ(console.Contains("SIP starts on the loopback interface"), c.warned);
    }
    AsyncSocket::SetPrimaryAddress(saved);
    app.use_sip = false;
    app.sip_port = 5060;
}

}  // namespace
