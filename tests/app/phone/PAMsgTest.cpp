// The interface thread's messages: every kind posted from several threads
// runs on the interface thread, oldest first, without the queue's lock; a
// run takes only what was queued when it began; a handler that throws costs
// only its own message; the lock order is checked.

#include "app/call/PALock.h"
#include "app/call/PAMsgLock.h"
#include "app/phone/PAMsg.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/phone/PhoneAppFixture.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the runs of the message queue, so that a test sees which run took
// a message.
class CountingPhoneApp : public CPhoneApp {
public:
    void ProcessMsgs() override {
        // Counted before the base class runs, so every message taken in a run sees that run's
        // number, starting with 1.
        ++runs;
        CPhoneApp::ProcessMsgs();
    }
    std::atomic<int> runs{0};
};

// Throws out of its input handler when the text asks for it.
class ThrowingController : public HeadlessController {
public:
    void OnInputChange(const char* text) override {
        const std::string t = text;
        // A plain string is not a std::exception, so it needs a different catch clause from the
        // runtime_error below; the two texts cover both.
        if (t == "throw")
            throw "boom";
        if (t == "throw-std")
            throw std::runtime_error("standard boom");
        HeadlessController::OnInputChange(text);
    }
};

// What the observer noted about one message. The address serves for comparison only and is not
// followed, as the message may be gone by the time a test looks.
struct Seen {
    const void* message;
    int kind;
    int run;
    int lockDepth;
    bool onUiThread;
};

class PAMsgTest : public PhoneAppFixture {
protected:
    // PhoneAppFixture::SetUp calls this on the test's thread, while MakeController is called on
    // the interface thread. The cast to CountingPhoneApp in SetUp below depends on the type made
    // here.
    std::unique_ptr<CPhoneApp> MakeApp() override { return std::make_unique<CountingPhoneApp>(); }
    HeadlessController* MakeController() override { return new ThrowingController(); }

    void SetUp() override {
        // Has to come first: it creates app and controller and starts the thread that the next
        // steps use.
        PhoneAppFixture::SetUp();
        counting = static_cast<CountingPhoneApp*>(app.get());
        // Binding takes place on the interface thread itself, without a full Init, so that the
        // application can tell that thread from the others.
        OnUiThread([this] { app->BindInterfaceThread(controller); });
        app->msg_observer = [this](const PAMsg& msg) {
            // The observer writes on the interface thread while the test's thread reads, hence the
            // lock.
            std::lock_guard<std::mutex> lock(seenLock);
            seen.push_back({&msg, msg.kind, counting->runs.load(), PAMsgLock::DepthOfThisThread(),
                            app->OnInterfaceThread()});
        };
    }

    // Keeps the interface thread busy until the returned promise is kept,
    // so that posts pile up in the queue.
    std::promise<void>& HoldUiThread() {
        // A promise can be kept only once, so each hold needs new ones. The caller must keep the
        // returned promise, or the interface thread stays blocked and TearDown never gets past its
        // join.
        holdStarted = std::promise<void>();
        hold = std::promise<void>();
        PostToUiThread([this] {
            holdStarted.set_value();
            hold.get_future().wait();
        });
        // Returns only when the thread is known to be blocked; otherwise the first posts could be
        // run before the rest are queued.
        holdStarted.get_future().wait();
        return hold;
    }

    // The messages now queued, oldest first.
    std::vector<const void*> Queued() {
        std::vector<const void*> queued;
        PAMsgLock lock("PAMsgTest");
        OSListIterator it(app->pamsg_queue);
        // The cast to PAMsg comes before the conversion to void, so that the address compares
        // equal to the one the observer takes from its PAMsg reference.
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            queued.push_back(static_cast<const PAMsg*>(o));
        return queued;
    }

    size_t SeenCount() {
        std::lock_guard<std::mutex> lock(seenLock);
        return seen.size();
    }

    std::vector<Seen> Snapshot() {
        std::lock_guard<std::mutex> lock(seenLock);
        return seen;
    }

    // Each of the 37 kinds once, in the order of the kinds;
    // the texts carry tag so that the thread that posted them can be told.
    void PostEveryKind(const std::string& tag) {
        CPhoneApp& a = *app;
        UString text(tag.c_str());
        UString empty;
        a.PostDisplayMessage(100, text);
        a.PostDialDigit(text, false);
        a.PostHookChange();
        a.PostNewInput(tag.c_str());
        a.PostFlashHook();
        a.PostUpdateDisplay(nullptr);
        a.PostUpdateMessages();
        a.PostPAMsg(new PAMsg(PAMsg::UpdateBlf));
        a.PostUpdateAllMessages(false);
        a.PostUpdateAllMessagesDone();
        a.PostDirListDone();
        a.PostInfoListDone();
        PAMsg* audio = new PAMsg(PAMsg::SetAudioState);
        audio->arg0 = cutNone;
        a.PostPAMsg(audio);
        a.PostResetSpeakerState();
        a.PostURL(text, false);
        a.PostBrowserInfo(text);
        a.PostSetCurrent(nullptr, false, true);
        a.PostCallAudioState(nullptr);
        a.PostCallState(nullptr);
        a.PostCallSignal(nullptr);
        a.PostCallDialled(nullptr, text);
        a.PostWrapUpTimeout();
        a.PostWrapUpDone(0, 0);
        a.PostUpdatePhone();
        a.PostUpdateUser();
        a.PostPhoneLogin(empty, empty, false);
        a.PostPhoneIdle();
        a.PostRequireAccountCoding(true);
        a.PostSetLNR(empty, empty, empty, empty, empty, empty, empty, empty, empty, false);
        a.PostRasUnregistered(&text);
        a.PostRasRegistered();
        a.PostRasDiscovered();
        a.PostUpdatePartner();
        a.PostActionSpeedDial(tag.c_str());
        a.PostRxWrapUpDone(0, 0);
        a.PostTransfer(nullptr, nullptr);
        a.PostPAMsg(new PAMsg(PAMsg::HotDeskFound));
    }

    CountingPhoneApp* counting = nullptr;
    std::mutex seenLock;
    std::vector<Seen> seen;
    std::promise<void> holdStarted;
    std::promise<void> hold;
};

TEST_F(PAMsgTest, EveryKindFromThreeThreadsRunsOnTheInterfaceThreadOldestFirstWithoutTheLock) {
    // With the interface thread held, all posts stay queued until the order has been read. The
    // three posters interleave freely, so the expected order is taken from the queue and not from
    // the posting code.
    std::promise<void>& release = HoldUiThread();
    std::vector<std::thread> posters;
    for (const char* tag : {"t1", "t2", "t3"})
        posters.emplace_back([this, tag] { PostEveryKind(tag); });
    for (std::thread& t : posters)
        t.join();
    const std::vector<const void*> queued = Queued();
    // With 37 kinds from each of three threads this is 111 messages.
    ASSERT_EQ(queued.size(), 3u * PAMsg::kKinds);
    release.set_value();
    // Each fetch request starts a fetch whose completion comes later, after
    // the messages queued here.
    ASSERT_TRUE(WaitFor([&] { return SeenCount() >= queued.size(); }, 60000));

    std::vector<Seen> runs = Snapshot();
    std::map<int, int> perKind;
    for (size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(runs[i].message, queued[i]) << "message " << i << " ran out of its queue order";
        EXPECT_EQ(runs[i].lockDepth, 0) << PAMsg::Name(runs[i].kind) << " ran under PAMsgLock";
        EXPECT_TRUE(runs[i].onUiThread) << PAMsg::Name(runs[i].kind);
        ++perKind[runs[i].kind];
    }
    // Kinds are numbered from 1. A kind that was lost or run twice shows as a count other than 3,
    // and one never seen reads as 0 from the map.
    for (int kind = 1; kind <= PAMsg::kKinds; ++kind)
        EXPECT_EQ(perKind[kind], 3) << PAMsg::Name(kind);
    // The count can reach its goal while the last message is still being handled. This empty item
    // runs on the same thread in a later round, so when it returns that handler has finished.
    OnUiThread([] {});
    // The kinds that only reach the window did so, for each poster.
    for (const std::string tag : {"t1", "t2", "t3"}) {
        EXPECT_EQ(Events().Count("StartAlert 100 " + tag), 1) << tag;
        EXPECT_EQ(Events().Count("OnInputChange " + tag), 1) << tag;
        EXPECT_EQ(Events().Count("SetIdleURL " + tag + " false"), 1) << tag;
        EXPECT_EQ(Events().Count("SetInfoURL " + tag), 1) << tag;
    }
    // This event carries no tag, so the three posters are counted together.
    EXPECT_EQ(Events().Count("OnAccountCode true"), 3);
}

TEST_F(PAMsgTest, ARunTakesWhatWasQueuedWhenItBeganAndAPostFromAHandlerWaitsForTheNext) {
    bool posted = false;
    // Replaces the observer from SetUp. The flag limits the extra posts to one, giving 5 + 1 = 6
    // sightings; without it each handled post would cause another, without end. The post is made
    // while seenLock is held, so posting must not take that lock.
    app->msg_observer = [this, &posted](const PAMsg& msg) {
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back({&msg, msg.kind, counting->runs.load(), PAMsgLock::DepthOfThisThread(), true});
        if (!posted) {
            posted = true;
            app->PostNewInput("from a handler");
        }
    };
    // The hold puts all five in the queue before a run begins; otherwise they could be spread over
    // several runs.
    std::promise<void>& release = HoldUiThread();
    for (const char* text : {"1", "2", "3", "4", "5"})
        app->PostNewInput(text);
    release.set_value();
    ASSERT_TRUE(WaitFor([&] { return SeenCount() == 6; }, 60000));
    OnUiThread([] {});
    std::vector<Seen> runs = Snapshot();
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(runs[static_cast<size_t>(i)].run, runs[0].run) << "the five queued before the run ran in it";
    // Only a greater number is asked for, as the count of runs in between is not fixed.
    EXPECT_GT(runs[5].run, runs[0].run) << "the handler's own post ran in a later run";
    EXPECT_EQ(Events().Matching("OnInputChange"),
              (std::vector<std::string>{"OnInputChange 1", "OnInputChange 2", "OnInputChange 3", "OnInputChange 4",
                                        "OnInputChange 5", "OnInputChange from a handler"}));
}

TEST_F(PAMsgTest, AThrowingHandlerIsLoggedAndTheRunGoesOn) {
    std::promise<void>& release = HoldUiThread();
    app->PostNewInput("throw");
    app->PostNewInput("throw-std");
    app->PostNewInput("after");
    release.set_value();
    ASSERT_TRUE(WaitFor([&] { return SeenCount() == 3; }, 60000));
    OnUiThread([] {});
    // The two searches do not overlap: the text with "ERROR=boom" does not occur in
    // "ERROR=standard boom", so each finds its own line.
    EXPECT_EQ(LogCount("ProcessMsgs::ERROR=boom"), 1);
    EXPECT_EQ(LogCount("ProcessMsgs::ERROR=standard boom"), 1);
    // The throwing texts leave no event because the controller throws before it calls the base
    // class, which does the recording.
    EXPECT_EQ(Events().Matching("OnInputChange"), std::vector<std::string>{"OnInputChange after"});
    const std::vector<Seen> runs = Snapshot();
    EXPECT_EQ(runs[2].run, runs[0].run) << "the message after the throws ran in the same run";
}

TEST_F(PAMsgTest, KindsOutsideTheTableAreTakenAndRunNothing) {
    app->PostPAMsg(new PAMsg());
    // 99 lies above the highest kind, 37. Both odd messages still reach the observer, so three are
    // seen although only one leaves an event.
    app->PostPAMsg(new PAMsg(static_cast<PAMsg::MsgId>(99)));
    app->PostNewInput("still running");
    ASSERT_TRUE(WaitFor([&] { return SeenCount() == 3; }, 60000));
    OnUiThread([] {});
    EXPECT_EQ(Events().Lines(), std::vector<std::string>{"OnInputChange still running"});
    // An empty queue shows that the odd messages were removed and not left at its head.
    OnUiThread([this] { EXPECT_EQ(app->pamsg_queue->FirstObject(), nullptr); });
}

TEST_F(PAMsgTest, TheControllerIsOnlyForTheInterfaceThread) {
    OnUiThread([this] { EXPECT_EQ(app->GetController(), controller); });
    // EXPECT_DEATH runs the call in a child process, so this one survives. The calling thread is
    // the test's own, which was not bound as the interface thread.
    EXPECT_DEATH(app->GetController(), "Phone app in wrong thread");
    EXPECT_DEATH(app->ValidateThread(), "Phone app in wrong thread");
}

// ---- the locks -------------------------------------------------------------------------

TEST(PhoneLocksTest, NestingPastThirtyHoldersStillLocksButKeepsNoName) {
    std::vector<std::unique_ptr<PAMsgLock>> held;
    std::vector<std::string> names;
    // All names are made before the first lock, so the pointers passed to the locks stay valid
    // while they are held.
    for (int i = 0; i < 31; ++i)
        names.push_back("holder " + std::to_string(i));
    for (int i = 0; i < 31; ++i) {
        held.push_back(std::make_unique<PAMsgLock>(names[static_cast<size_t>(i)].c_str()));
        // Indexes 0 to 29 are the thirty named holders; index 30 locks and adds to the depth but
        // leaves "holder 29" as the name shown.
        if (i < 30) {
            EXPECT_EQ(std::string(PAMsgLock::Holder()), names[static_cast<size_t>(i)]);
        }
    }
    EXPECT_EQ(PAMsgLock::DepthOfThisThread(), 31);
    EXPECT_EQ(std::string(PAMsgLock::Holder()), "holder 29") << "the 31st holder is not named";
    // Releases the unnamed 31st lock, so the name stays; the next release ends "holder 29" itself
    // and uncovers "holder 28".
    held.pop_back();
    EXPECT_EQ(std::string(PAMsgLock::Holder()), "holder 29");
    held.pop_back();
    EXPECT_EQ(std::string(PAMsgLock::Holder()), "holder 28");
    held.clear();
    EXPECT_EQ(PAMsgLock::DepthOfThisThread(), 0);
    EXPECT_EQ(std::string(PAMsgLock::Holder()), "");
}

TEST(PhoneLocksTest, NothingIsTakenUnderPAMsgLock) {
    // Takes the two locks in the forbidden order, PAMsgLock first. It is a lambda so that both
    // build variants below can run the same steps.
    auto palockUnderPAMsgLock = [] {
        PAMsgLock inner("PostPAMsg");
        PALock outer("GlobalCallAdd");
    };
#ifdef NDEBUG
    // Release builds do not check the order: the locks are simply taken.
    palockUnderPAMsgLock();
    SUCCEED();
#else
    EXPECT_DEATH(palockUnderPAMsgLock(), "Lock order - PALock taken by GlobalCallAdd while PAMsgLock is held by "
                                         "PostPAMsg");
#endif
    // The allowed order.
    PALock outer("GlobalCallAdd");
    PAMsgLock inner("PostPAMsg");
    // The depth counts PAMsgLock alone, so the PALock held around it does not make it 2.
    EXPECT_EQ(PAMsgLock::DepthOfThisThread(), 1);
}

}  // namespace
