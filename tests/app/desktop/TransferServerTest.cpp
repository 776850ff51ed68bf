// The bridge between the interface thread's kernel event and the window's
// main thread: one poll per wake, no trigger lost under a burst, and a
// trigger that became ready before the bridge started runs once it starts.
// The window's event queue is stood in for by a thread that runs what is
// posted to it in order, as the Qt main thread runs posted events.

#include "app/desktop/TransferServer.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A main thread with an event queue: posted work runs in order on it. The
// thread is the interface thread of the kernel: its triggers are its own.
class MainThread {
public:
    MainThread() {
        thread_ = std::thread([this] { Loop(); });
        Run([this] {
            OSTrigger::TLSInitialise();
            event = OSTrigger::TLSGetEvent();
        });
    }
    ~MainThread() {
        Run([] { OSTrigger::TLSUninitialise(); });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(work));
        }
        changed_.notify_all();
    }
    void Run(std::function<void()> work) {
        std::promise<void> done;
        Post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    // What the window does for each posted request: poll the triggers.
    void HandleAppEvent() {
        ++polls;
        OSTrigger::TLSPoll();
    }

    int event = 0;
    std::atomic<int> polls{0};

private:
    void Loop() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

struct Counter {
    std::atomic<int> runs{0};
    std::atomic<bool> onMain{true};
    pthread_t main{};
};

void Count(OSObj* object, void*, unsigned long) {
    auto* counter = reinterpret_cast<Counter*>(object);
    ++counter->runs;
    if (!pthread_equal(pthread_self(), counter->main))
        counter->onMain = false;
}

class TransferServerTest : public testing::Test {
protected:
    TransferServerTest() : server([this] { main.Post([this] { main.HandleAppEvent(); }); }) {}

    void TearDown() override { OSClockSeam::Reset(); }

    // A trigger of the main thread that counts its runs there: a timer of
    // period ms (0: one that only a Fire makes due).
    OSTimerTrigger* MakeTrigger(Counter& counter, unsigned long ms = 0) {
        OSTimerTrigger* trigger = nullptr;
        main.Run([&] {
            counter.main = pthread_self();
            trigger = new OSTimerTrigger(ms, 0);
            trigger->SetCallback(Count, reinterpret_cast<OSObj*>(&counter), nullptr, 0);
        });
        return trigger;
    }
    void Delete(OSTrigger* trigger) {
        main.Run([trigger] { delete trigger; });
    }

    MainThread main;
    TransferServer server;
};

}  // namespace

TEST_F(TransferServerTest, EachWakeGivesOnePollOnTheMainThread) {
    Counter counter;
    OSTimerTrigger* trigger = MakeTrigger(counter);
    server.Connect();
    server.StartMain(main.event);
    for (int i = 1; i <= 5; ++i) {
        trigger->Fire();
        ASSERT_TRUE(WaitFor([&] { return counter.runs == i; }, 60000));
        // Nothing else signals the event: the poll that ran the trigger was
        // the one posted for its wake, and its run clears the trigger's due.
        ASSERT_TRUE(WaitFor([&] { return main.polls.load() == static_cast<int>(server.Posted()); }, 60000));
        main.Run([trigger] { trigger->Clear(); });
    }
    EXPECT_TRUE(counter.onMain);
    EXPECT_EQ(static_cast<unsigned long>(main.polls.load()), server.Posted());
    EXPECT_GE(main.polls.load(), 5);
    server.Stop();
    Delete(trigger);
}

TEST_F(TransferServerTest, NoTriggerIsLostInABurstFromManyThreads) {
    constexpr int kTriggers = 64;
    std::vector<Counter> counters(kTriggers);
    std::vector<OSTimerTrigger*> triggers;
    for (Counter& counter : counters)
        triggers.push_back(MakeTrigger(counter));
    server.Connect();
    server.StartMain(main.event);
    std::vector<std::thread> firing;
    for (int t = 0; t < 4; ++t)
        firing.emplace_back([&, t] {
            for (int i = t; i < kTriggers; i += 4)
                triggers[static_cast<size_t>(i)]->Fire();
        });
    for (std::thread& thread : firing)
        thread.join();
    for (Counter& counter : counters)
        ASSERT_TRUE(WaitFor([&] { return counter.runs == 1; }, 60000));
    for (Counter& counter : counters)
        EXPECT_TRUE(counter.onMain);
    // Signals that met no waiting thread were merged: fewer polls than
    // fires, but every fired trigger ran, and each exactly once.
    EXPECT_LE(server.Posted(), static_cast<unsigned long>(kTriggers));
    server.Stop();
    for (OSTrigger* trigger : triggers)
        Delete(trigger);
}

TEST_F(TransferServerTest, ATimerArmedBeforeTheBridgeStartsRunsOnceItStarts) {
    // As the first login timer: armed for 500 ms on the interface thread
    // before the bridge's loop has started, and due before it starts.
    Counter counter;
    OSTimerTrigger* trigger = MakeTrigger(counter, 500);
    server.Connect();
    OSClockSeam::Advance(500);
    ASSERT_TRUE(WaitFor([&] { return trigger->State() == OSTrigger::kReady; }, 60000));
    // The main thread runs other work meanwhile; nothing polls yet.
    main.Run([] {});
    EXPECT_EQ(counter.runs.load(), 0);
    server.StartMain(main.event);
    ASSERT_TRUE(WaitFor([&] { return counter.runs == 1; }, 60000));
    server.Stop();
    Delete(trigger);
}

TEST_F(TransferServerTest, StoppingBeforeStartMainEndsTheThread) {
    server.Connect();
    server.Stop();
    EXPECT_EQ(server.Posted(), 0u);
}
