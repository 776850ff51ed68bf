// Call messages: the fixed pool, posting to live, freed and deleted
// records and to the global queue, and the dispatch on the call-control
// thread, including what is left behind when a record ends.

#include "app/call/CallRecord.h"

#include "app/call/PALock.h"
#include "kernel/OSClock.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/app/call/RecordingPartnerLinks.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test posts call messages, mostly from inside OnCallThread, so that they pile up while the
// call-control thread is busy with the test's own code. Drain then lets that thread dispatch them,
// and the results are read from the console trace, the event log and the record itself. The
// fixture supplies a new record per test. The pool is shared by record and global messages, so a
// post from either side reduces what the other can still take. The id below serves as filler: its
// dispatch is traced as "Unknown 1" and leaves the record live.
constexpr auto kNoOperation = static_cast<CallMsg::MsgId>(21);

// Counts console writes that contain the text, so a write holding it twice still counts once. The
// match is a plain substring: the "CallRecord::" prefix in the callers' texts is what keeps
// MsgQCallback lines apart from GlobalMsgQCallback lines.
int Traced(const std::string& text) {
    int n = 0;
    for (auto& write : TestConsole().Writes())
        n += write.find(text) != std::string::npos;
    return n;
}

class CallRecordMessageTest : public CallThreadFixture {
protected:
    void SetUp() override {
        CallThreadFixture::SetUp();
        // Cleared before the record is made, so the counts in a test start from zero and include
        // nothing from the base set-up.
        TestConsole().Clear();
        record = NewRecord();
    }
    CallRecord* record = nullptr;
};

TEST_F(CallRecordMessageTest, TheTwentyFirstOutstandingMessageIsRefusedWithAWarningAndThePoolStaysAtTwenty) {
    std::vector<bool> posted;
    // The thread cannot drain while it runs this, so all stay outstanding.
    OnCallThread([&] {
        // One post more than the pool holds: the first kMessages must succeed and only the last
        // may fail.
        for (int i = 0; i < CallRecord::kMessages + 1; ++i)
            posted.push_back(record->PostCallMessage(kNoOperation, nullptr, nullptr, nullptr, nullptr, i));
        EXPECT_EQ(CallRecord::FreeMessages(), 0);
    });
    EXPECT_EQ(std::vector<bool>(posted.begin(), posted.end() - 1), std::vector<bool>(CallRecord::kMessages, true));
    EXPECT_FALSE(posted.back());
    EXPECT_EQ(Traced("PostCallMessage - no messages left"), 1);
    Drain();
    // The accepted messages were dispatched once each, and the refused one left no trace of a
    // dispatch.
    EXPECT_EQ(Traced("CallRecord::MsgQCallback msg=21 (Unknown 1)"), CallRecord::kMessages);
    // The pool is whole again and serves the next post.
    EXPECT_TRUE(record->PostCallMessage(kNoOperation, nullptr, nullptr, nullptr, nullptr, 0));
    Drain();
}

TEST_F(CallRecordMessageTest, GlobalMessagesShareThePoolAndRunNoOperation) {
    std::vector<bool> global;
    OnCallThread([&] {
        // Fifteen of the twenty messages go to the record, leaving five, so of the six global
        // posts below the first five succeed and the sixth is refused.
        for (int i = 0; i < 15; ++i)
            ASSERT_TRUE(record->PostCallMessage(kNoOperation, nullptr, nullptr, nullptr, nullptr, i));
        for (int i = 0; i < 6; ++i)
            global.push_back(CallRecord::PostGlobalCallMessage(CallMsg::Hold, nullptr, nullptr, nullptr, nullptr, i));
    });
    EXPECT_EQ(global, (std::vector<bool>{true, true, true, true, true, false}));
    EXPECT_EQ(Traced("PostGlobalCallMessage - no messages left"), 1);
    Drain();
    EXPECT_EQ(Traced("CallRecord::GlobalMsgQCallback msg=3 (Hold)"), 5);
    // Hold is a real operation for a record, so this zero shows that the global posts were not
    // routed to one.
    EXPECT_EQ(Traced("CallRecord::MsgQCallback msg=3 (Hold)"), 0);
}

TEST_F(CallRecordMessageTest, AHoldPostedAfterDeleteGoesBackToThePoolWithoutRunning) {
    // Both posts are made in one run on the call thread, so Hold is already queued behind Delete
    // before either is dispatched.
    OnCallThread([&] {
        ASSERT_TRUE(record->PostCallMessage(CallMsg::Delete, nullptr, nullptr, nullptr, nullptr, 0));
        ASSERT_TRUE(record->PostCallMessage(CallMsg::Hold, nullptr, nullptr, nullptr, nullptr, 0));
    });
    Drain();
    EXPECT_TRUE(CallRecord::IsFreed(record));
    EXPECT_FALSE(CallRecord::IsLive(record));
    EXPECT_EQ(Traced("CallRecord::MsgQCallback msg=5 (Delete)"), 1);
    EXPECT_EQ(Traced("CallRecord::MsgQCallback msg=3 (Hold)"), 0);
}

TEST_F(CallRecordMessageTest, MessagesLeftBehindByAStopRunAtTheNextPass) {
    OnCallThread([&] {
        ASSERT_TRUE(record->PostCallMessage(CallMsg::WrapUpDone, nullptr, nullptr, nullptr, nullptr, 0));
        ASSERT_TRUE(record->PostCallMessage(kNoOperation, nullptr, nullptr, nullptr, nullptr, 0));
    });
    Drain();
    // WrapUpDone is queued first. One trace for each id shows that the message behind it is
    // neither lost nor run twice, and the record survives both.
    EXPECT_EQ(Traced("CallRecord::MsgQCallback msg=12 (WrapUpDone)"), 1);
    EXPECT_EQ(Traced("CallRecord::MsgQCallback msg=21 (Unknown 1)"), 1);
    EXPECT_TRUE(CallRecord::IsLive(record));
}

TEST_F(CallRecordMessageTest, PostsToANullFreedOrDeletedRecordAreRefusedWithAWarning) {
    char expected[96];
    // The static form takes the record as an argument, so null can be passed without calling
    // through a null pointer.
    EXPECT_FALSE(CallRecord::PostCallMessage(nullptr, CallMsg::Hold, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(Traced("PostCallMessage to call that has been freed"), 1);

    OnCallThread([&] { record->Free(); });
    // A freed record still exists until the delete delay has passed, so the member form can be
    // used here.
    EXPECT_FALSE(record->PostCallMessage(CallMsg::Dial, nullptr, nullptr, nullptr, nullptr, 0));
    // The number after the pointer follows the message id, not the last argument: that argument is
    // 0 in both posts, yet the Hold post further down expects 3.
    std::snprintf(expected, sizeof expected, "PostCallMessage to call that has been freed %p,0",
                  static_cast<void*>(record));
    EXPECT_EQ(Traced(expected), 1);

    // Once deleted, only the lists are asked: the stale pointer is never followed.
    OSClockSeam::Advance(CallRecord::kDeleteDelayMs);
    // Advancing the clock only makes the deletion due; the wait lasts until the record has also
    // left the freed list.
    ASSERT_TRUE(WaitFor([&] { return !CallRecord::IsFreed(record); }));
    EXPECT_FALSE(CallRecord::PostCallMessage(record, CallMsg::Hold, nullptr, nullptr, nullptr, nullptr, 0));
    std::snprintf(expected, sizeof expected, "PostCallMessage to call that has been freed %p,3",
                  static_cast<void*>(record));
    EXPECT_EQ(Traced(expected), 1);
    // The refused posts took nothing from the pool.
    EXPECT_EQ(CallRecord::FreeMessages(), CallRecord::kMessages);
}

TEST_F(CallRecordMessageTest, ArgumentsReachTheMessageAndNullTextsAreEmpty) {
    UString name("Ann"), number("201");
    CallRecord* other = NewRecord();
    OnCallThread([&] {
        ASSERT_TRUE(record->PostCallMessage(CallMsg::Transfer, &name, nullptr, &number, other, 42));
        // The queue is read under the lock. The message is still in it because the thread that
        // would dispatch it is running this code.
        PALock lock("test");
        auto* msg = static_cast<CallMsg*>(record->msgq.FirstObject());
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->id, CallMsg::Transfer);
        EXPECT_STREQ(msg->a, "Ann");
        EXPECT_TRUE(msg->b.IsEmpty());
        EXPECT_STREQ(msg->c, "201");
        EXPECT_EQ(msg->other, other);
        EXPECT_EQ(msg->n, 42);
    });
    Drain();
}

TEST_F(CallRecordMessageTest, RejectAndDisconnectReleaseAndFreeTheRecord) {
    // A new record for each id, since either message ends the one it is posted to.
    for (CallMsg::MsgId id : {CallMsg::Reject, CallMsg::Disconnect}) {
        CallRecord* r = NewRecord();
        ASSERT_TRUE(r->PostCallMessage(id, nullptr, nullptr, nullptr, nullptr, 0));
        ASSERT_TRUE(Events().WaitFor("PostCallState " + Name(r) + " 8"));
        Drain();
        EXPECT_TRUE(CallRecord::IsFreed(r)) << CallMsg::Name(id);
    }
}

TEST_F(CallRecordMessageTest, ToneCompleteEndsTheToneAndCutsSpeechThrough) {
    // The tone state is set, and later read back, on the call-control thread, which is also where
    // the message changes it.
    OnCallThread([&] {
        record->toneBeforeSpeech = true;
        record->cutState = cutTone;
    });
    ASSERT_TRUE(record->PostCallMessage(CallMsg::ToneComplete, nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_TRUE(Events().WaitFor("PostCallAudioState " + Name(record) + " cutThru"));
    Drain();
    OnCallThread([&] { EXPECT_FALSE(record->toneBeforeSpeech); });
}

TEST_F(CallRecordMessageTest, AMaliciousCallTraceGoesToThePartnerStationThatHoldsTheCall) {
    RecordingClientLink link;
    app.pots_partner = &link;
    ASSERT_TRUE(record->PostCallMessage(CallMsg::MCIDRequest, nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_TRUE(Events().WaitFor("MCIDRequest " + Name(record)));
    Drain();
    // The link is a local of this test, so the application must drop its pointer before the link
    // is destroyed; draining first lets pending work finish with it.
    app.pots_partner = nullptr;
}

TEST_F(CallRecordMessageTest, PostsFromOtherThreadsWhileTheCallThreadDrainsLoseNothing) {
    constexpr int kPerThread = 200;
    std::atomic<int> posted{0};
    auto poster = [&] {
        // A post may be refused here, because two threads can fill the pool faster than it drains.
        // The accepted total therefore varies from run to run and is counted atomically.
        for (int i = 0; i < kPerThread; ++i)
            posted += record->PostCallMessage(kNoOperation, nullptr, nullptr, nullptr, nullptr, i) ? 1 : 0;
    };
    std::thread a(poster), b(poster);
    a.join();
    b.join();
    // Draining after both joins means that no post can still arrive and the accepted total is
    // final.
    Drain();
    EXPECT_GT(posted.load(), 0);
    EXPECT_EQ(Traced("CallRecord::MsgQCallback msg=21 (Unknown 1)"), posted.load());
    // Accepted and refused posts must add up to 400: with 390 accepted, for example, there are 390
    // dispatch traces and 10 warnings.
    EXPECT_EQ(Traced("PostCallMessage - no messages left"), 2 * kPerThread - posted.load());
}

}  // namespace
