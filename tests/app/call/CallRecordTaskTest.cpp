// The call-control thread: what it starts and stops, in which order, in
// each mode; the global messages it takes; the version text it gives the
// H.323 stack; and its thread checks.

#include "app/call/CallRecordTask.h"

#include "app/call/GlobalCallMsg.h"
#include "h323/H323Message.h"
#include "h323/RasClient.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Keeps the thread from starting in SetUp, so a test can first set the mode, addresses and version
// text that are read as the thread starts, and then call Start itself.
class CallRecordTaskTest : public CallThreadFixture {
protected:
    void SetUp() override {
        // Cleared before the base SetUp runs, since that is where the flag takes effect.
        startInSetUp = false;
        CallThreadFixture::SetUp();
    }
};

TEST_F(CallRecordTaskTest, ATelephoneOfItsOwnStartsTheStackThenItsListenersAndStopsThemInOrder) {
    app.nat_address = "192.0.2.7";
    global_securePartner = true;
    Start();
    // The whole log is compared, so an extra or misplaced step fails as well as a missing one. The
    // text in brackets gives the stack's state at that moment: here it is up before the first
    // listener is made.
    EXPECT_EQ(Events().Lines(), (Lines{"MakeCallListener (stack up)", "MakeGatekeeperClient 1720 3221225991 (stack up)",
                                       "MakePartnerListener 5001 secure (stack up)", "MakeBlf (stack up)",
                                       "PostPhoneIdle"}));
    EXPECT_EQ(app.idleKeepCount, 1);
    ASSERT_NE(app.ras_client, nullptr);
    EXPECT_EQ(app.ras_client->controlPort, RecordingSignalling::kListenerPort);
    EXPECT_EQ(H323Message::endpointInfo.productId, "Zentravox Tyxora");

    // One live and one freed record are left behind, so that the end of the thread has both kinds
    // to clear away.
    CallRecord* live = NewRecord();
    CallRecord* freed = NewRecord();
    OnCallThread([&] { freed->Free(); });
    Events().Clear();
    Stop();
    // The BLF part, made last, goes first; the other three go in the order they were made. The
    // stack is already down by the first removal.
    EXPECT_EQ(Events().Matching("Re"), (Lines{"RemoveBlf (stack down)", "RemoveCallListener (stack down)",
                                              "RemoveGatekeeperClient (stack down)",
                                              "RemovePartnerListener (stack down)"}));
    EXPECT_EQ(app.ras_client, nullptr);
    // Both records ended and went away with the thread.
    EXPECT_EQ(Events().Count("PostCallState " + Name(live) + " 8"), 1);
    // The freed record does not wait out its sixty seconds when the thread ends; both counts must
    // be zero once Stop returns.
    EXPECT_EQ(CallRecord::LiveRecords(), 0);
    EXPECT_EQ(CallRecord::FreedRecords(), 0);
    EXPECT_EQ(CallRecord::msgq_free, nullptr);
    EXPECT_EQ(CallRecordTask::msgs, nullptr);
}

TEST_F(CallRecordTaskTest, AsAPartnerItOpensThePartnerLinkAndSearchesForACallServerOnlyWhenNoneIsKnown) {
    struct Case {
        const char* callServer;
        const char* partner;
        bool search;
    };
    // The search runs only when both addresses are empty: either a call server or a partner host
    // is enough to leave it out.
    for (const Case& c : {Case{"", "", true}, Case{"192.0.2.1", "", false}, Case{"", "192.0.2.2", false}}) {
        SCOPED_TRACE(std::string(c.callServer) + "/" + c.partner);
        Events().Clear();
        IndirectPartner = true;
        global_keepaliveTime = 45;
        app.server_address = c.callServer;
        app.partner_host = c.partner;
        app.hardware_id = "0050C2123456";
        Start();
        // The expected list is built in start order, so the search must come between the
        // keep-alive time and the BLF part. The stack stays down in this mode.
        Lines started{"MakePartnerClient (stack down)", "SetKeepAliveTime 45"};
        if (c.search)
            started.push_back("StartCallServerSearch 0050C2123456 (stack down)");
        started.push_back("MakeBlf (stack down)");
        started.push_back("PostPhoneIdle");
        EXPECT_EQ(Events().Lines(), started);
        EXPECT_NE(app.pots_partner, nullptr);
        EXPECT_EQ(app.ras_client, nullptr);

        Events().Clear();
        Stop();
        // The search is removed last, although it was started before the BLF part.
        Lines stopped{"RemovePartnerClient (stack down)", "RemoveBlf (stack down)"};
        if (c.search)
            stopped.push_back("RemoveCallServerSearch (stack down)");
        EXPECT_EQ(Events().Lines(), stopped);
        EXPECT_EQ(app.pots_partner, nullptr);
    }
}

TEST_F(CallRecordTaskTest, GlobalMessagesRunTheirEntryInOrderAndUnknownIdsAreDropped) {
    Start();
    Events().Clear();
    // Six messages give four lines. The two 3s are the logins at the start and the end; of the
    // four ids between them, two run their entry and two leave no line.
    OnCallThread([] {
        // Queued while the thread is busy, so all wait for one pass.
        for (int id : {3, 0, 2, 4, 1, 3})
            CallRecordTask::AddMsg(new GlobalCallMsg(static_cast<GlobalCallMsg::MsgId>(id)));
    });
    // The second login is the last message queued, so once its line is there the earlier ones have
    // been dealt with and the full list can be compared.
    ASSERT_TRUE(Events().WaitFor("OnCallThreadLogin", 2));
    EXPECT_EQ(Events().Lines(), (Lines{"OnCallThreadLogin", "OnCallThreadLogout", "OnCallThreadSendDiscover",
                                       "OnCallThreadLogin"}));
}

TEST_F(CallRecordTaskTest, TheShutDownsLogoutIsDroppedWhileTheGatekeeperClientIsNotRegistered) {
    Start();
    Events().Clear();
    OnCallThread([] {
        auto* logout = new GlobalCallMsg(GlobalCallMsg::Logout);
        // This flag makes the logout depend on registration, and nothing in this test has
        // registered the client.
        logout->ifRegistered = true;
        CallRecordTask::AddMsg(logout);
        CallRecordTask::AddMsg(new GlobalCallMsg(GlobalCallMsg::Login));
    });
    // A dropped message leaves nothing to wait for. The login queued behind it shows that the
    // thread has gone past the logout.
    ASSERT_TRUE(Events().WaitFor("OnCallThreadLogin"));
    EXPECT_EQ(Events().Lines(), (Lines{"OnCallThreadLogin"}));
}

TEST_F(CallRecordTaskTest, AMessageForAThreadThatIsNotRunningIsDroppedWithAWarning) {
    CallRecordTask::AddMsg(new GlobalCallMsg(GlobalCallMsg::Login));
    EXPECT_TRUE(TestConsole().Contains("CallRecordTask::AddMsg - the call-control thread is not running"));
    // Running the thread afterwards shows that the early message was not kept for a later start.
    Start();
    Stop();
    EXPECT_EQ(Events().Count("OnCallThreadLogin"), 0);
}

TEST(CallRecordTaskVersion, TheStackGetsTheVersionWithoutItsPrefixAndLeadingSpaces) {
    struct Case {
        const char* product;
        const char* stack;
    };
    // Only the prefix with its colon is cut off: "SWMODULE 12" has none and passes whole. Leading
    // spaces go with or without a prefix, and an empty text stays empty.
    for (const Case& c : {Case{"SWMODULE: 12.3.4", "12.3.4"}, Case{"SWMODULE:    12.3.4", "12.3.4"},
                          Case{"  12.3.4", "12.3.4"}, Case{"SWMODULE 12", "SWMODULE 12"}, Case{"", ""}}) {
        EXPECT_STREQ(CallRecordTask::StackVersion(c.product), c.stack) << c.product;
    }
}

TEST_F(CallRecordTaskTest, TheStackIsToldTheVersionOfTheProduct) {
    const char* saved = product_version;
    product_version = "SWMODULE:   7.1";
    Start();
    // The global is put back as soon as Start returns, so the stack must have taken its version
    // text during the start.
    product_version = saved;
    EXPECT_EQ(H323Message::endpointInfo.versionId, "7.1");
}

using CallRecordTaskDeathTest = CallRecordTaskTest;

TEST_F(CallRecordTaskDeathTest, ThreadChecksFailOffTheCallControlThread) {
    Start();
    // Both checks first pass on the call-control thread, so the deaths below come from the calling
    // thread alone.
    OnCallThread([] {
        CallRecordTask::ValidateThread();
        CallRecord::ValidateThread();
    });
    EXPECT_DEATH(CallRecordTask::ValidateThread(), "CallRecordTask - wrong thread");
    EXPECT_DEATH(CallRecord::ValidateThread(), "CallRecord in WRONG Thread");
}

}  // namespace
