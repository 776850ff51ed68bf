#include "kernel/OSTrigger.h"

#include "kernel/KernelCfg.h"
#include "kernel/KernelEvent.h"
#include "kernel/OSClock.h"
#include "kernel/OSQueue.h"
#include "kernel/OSTask.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

// What a callback saw.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<pthread_t> thread{};
    std::atomic<uint32_t> at{0};
    std::atomic<OSTask*> task{nullptr};
    std::function<void(Probe&)> body;  // more work on the callback's thread
};

void Hit(OSObj* obj, void*, unsigned long) {
    auto* probe = reinterpret_cast<Probe*>(obj);
    probe->thread = pthread_self();
    probe->at = os_clock();
    probe->task = OSTask::GetCurrentTask();
    if (probe->body)
        probe->body(*probe);
    ++probe->calls;
}

OSObj* As(Probe& probe) { return reinterpret_cast<OSObj*>(&probe); }

// The usage rule: construct without starting, set the callback, then arm.
OSTimerTrigger* MakeTimer(TriggerThread& owner, Probe& probe, unsigned long ms) {
    OSTimerTrigger* timer = nullptr;
    owner.Run([&] {
        timer = new OSTimerTrigger(ms, 1);
        timer->SetCallback(Hit, As(probe), nullptr, 0);
        timer->SetTimer(ms);
    });
    return timer;
}

// The start a timer counts from. The trigger task moves it under the trigger
// lock, and the test clock may let it see an expiry before anything else
// orders it after this thread, so the start is read under that lock too.
uint32_t StartOf(OSTimerTrigger* timer) {
    CriticalSectionLock lock(OS_CRITICAL_TRIGGER);
    return timer->start;
}

void Delete(TriggerThread& owner, OSTrigger* trigger) {
    owner.Run([trigger] { delete trigger; });
}

// What a check that nothing ran waits for, instead of a moment of real
// time: moves the test clock on by ms, then arms a marker timer of 1 ms on
// the owner, moves the clock that 1 ms and waits until the marker has run.
// Timers fall due in the order of their expiries and the owner runs its
// ready triggers in order, so every trigger of the owner that was due by
// then, or made ready before, has run ahead of the marker.
void Pass(TriggerThread& owner, uint32_t ms = 0) {
    if (ms != 0)
        OSClockSeam::Advance(ms);
    Probe marker;
    OSTimerTrigger* timer = MakeTimer(owner, marker, 1);
    OSClockSeam::Advance(1);
    EXPECT_TRUE(WaitFor([&] { return marker.calls == 1; })) << "the kernel's threads made no pass";
    Delete(owner, timer);
}

struct Item : OSLinkListObj {
    void Free() override { delete this; }
};

class OSTriggerTest : public testing::Test {
protected:
    void TearDown() override { OSClockSeam::Reset(); }
    TriggerThread owner;
};

}  // namespace

TEST_F(OSTriggerTest, ATimerRunsOnItsOwnThreadNoEarlierThanItsPeriod) {
    Probe probe;
    uint32_t armed = os_clock();
    OSTimerTrigger* timer = MakeTimer(owner, probe, 100);
    ASSERT_TRUE(WaitFor([&] { return probe.calls == 1; }));
    EXPECT_TRUE(pthread_equal(probe.thread, owner.Handle()));
    EXPECT_GE(probe.at - armed, 100u);
    EXPECT_EQ(timer->State(), OSTrigger::kActioned);
    EXPECT_EQ(timer->reason, OSTrigger::kExpired);
    Pass(owner, 1000);
    EXPECT_EQ(probe.calls, 1) << "an actioned timer waits to be armed again, ten periods on too";
    Delete(owner, timer);
}

TEST_F(OSTriggerTest, NoTimerRunsBeforeTheClockReachesItsExpiry) {
    Probe probe;
    OSTimerTrigger* timer = MakeTimer(owner, probe, 600000);
    Pass(owner, 599000);
    EXPECT_EQ(probe.calls, 0) << "599.001 s of 600";
    OSClockSeam::Advance(2000);
    EXPECT_TRUE(WaitFor([&] { return probe.calls == 1; }));
    Delete(owner, timer);
}

TEST_F(OSTriggerTest, AnEarlyTimerArmedWhileTheTimerThreadSleepsForALateOneRunsAtItsTime) {
    Probe late, marker, early;
    OSTimerTrigger* lateTimer = MakeTimer(owner, late, 3600000);
    // Once the marker has run, the timer thread has planned its sleep
    // around the late timer alone.
    OSTimerTrigger* markerTimer = MakeTimer(owner, marker, 1);
    ASSERT_TRUE(WaitFor([&] { return marker.calls == 1; }));
    OSTimerTrigger* earlyTimer = MakeTimer(owner, early, 50);
    EXPECT_TRUE(WaitFor([&] { return early.calls == 1; })) << "the new first timer did not wake the timer thread";
    EXPECT_EQ(late.calls, 0);
    Delete(owner, earlyTimer);
    Delete(owner, markerTimer);
    Delete(owner, lateTimer);
}

TEST_F(OSTriggerTest, ManyTimersFireOnceEachInTheStepTheyFallDueAndCancelledOnesNever) {
    constexpr int kTimers = 300;
    constexpr uint32_t kStep = 10000;
    std::mt19937 random(5);
    std::vector<Probe> probes(kTimers);
    std::vector<OSTimerTrigger*> timers(kTimers);
    std::vector<uint32_t> period(kTimers);
    std::vector<bool> cancelled(kTimers);
    owner.Run([&] {
        for (int i = 0; i < kTimers; ++i) {
            period[i] = kStep * (1 + random() % 20);
            timers[i] = new OSTimerTrigger(period[i], 1);
            timers[i]->SetCallback(Hit, As(probes[i]), nullptr, 0);
            timers[i]->SetTimer(period[i]);
        }
        for (int i = 0; i < kTimers; i += 3) {
            timers[i]->Cancel();
            cancelled[i] = true;
        }
    });
    std::vector<uint32_t> start(kTimers);
    for (int i = 0; i < kTimers; ++i)
        start[i] = StartOf(timers[i]);
    for (uint32_t step = 1; step <= 20; ++step) {
        OSClockSeam::Advance(kStep);
        int due = 0;
        for (int i = 0; i < kTimers; ++i)
            due += !cancelled[i] && period[i] <= step * kStep;
        ASSERT_TRUE(WaitFor([&] {
            int fired = 0;
            for (auto& probe : probes)
                fired += probe.calls;
            return fired >= due;
        })) << "step " << step;
        for (int i = 0; i < kTimers; ++i) {
            if (probes[i].calls > 0) {
                EXPECT_GE(probes[i].at - start[i], period[i]) << "timer " << i << " ran early";
            }
        }
    }
    Pass(owner);
    for (int i = 0; i < kTimers; ++i)
        EXPECT_EQ(probes[i].calls, cancelled[i] ? 0 : 1) << "timer " << i;
    owner.Run([&] {
        for (auto* timer : timers)
            delete timer;
    });
}

TEST_F(OSTriggerTest, APeriodicTimerKeepsItsGridWhenItsCallbackOverruns) {
    constexpr uint32_t kPeriod = 10000;
    Probe probe;
    OSTimerTrigger* timer = nullptr;
    std::vector<uint32_t> expiries;  // the start after each expiry, on the owner's thread
    probe.body = [&](Probe& p) {
        expiries.push_back(timer->start);
        if (p.calls == 0)
            OSClockSeam::Advance(kPeriod + kPeriod / 2);  // the callback takes 1.5 periods
        timer->Clear();
    };
    timer = MakeTimer(owner, probe, kPeriod);
    uint32_t first = StartOf(timer);
    OSClockSeam::Advance(kPeriod);
    // The second expiry is overdue when the first callback clears the timer,
    // so it fires at once, without another move of the clock.
    ASSERT_TRUE(WaitFor([&] { return probe.calls == 2; }));
    OSClockSeam::Advance(kPeriod / 2 + 100);
    ASSERT_TRUE(WaitFor([&] { return probe.calls == 3; }));
    owner.Run([&] {
        EXPECT_EQ(expiries, (std::vector<uint32_t>{first + kPeriod, first + 2 * kPeriod, first + 3 * kPeriod}));
        delete timer;
    });
}

TEST_F(OSTriggerTest, SetTimerRestartsThePeriodAndZeroStopsTheTimer) {
    Probe restarted, stopped;
    OSTimerTrigger* a = MakeTimer(owner, restarted, 100000);
    OSTimerTrigger* b = MakeTimer(owner, stopped, 100000);
    OSClockSeam::Advance(60000);
    owner.Run([&] {
        a->SetTimer(100000);
        b->SetTimer(0);
    });
    Pass(owner, 60000);
    EXPECT_EQ(restarted.calls, 0) << "60 s after the restart";
    OSClockSeam::Advance(41000);
    EXPECT_TRUE(WaitFor([&] { return restarted.calls == 1; }));
    Pass(owner, 3600000);
    EXPECT_EQ(stopped.calls, 0);
    Delete(owner, a);
    Delete(owner, b);
}

TEST_F(OSTriggerTest, FireFromAnotherThreadRunsTheCallbackOnTheOwnerOnceUntilReArmed) {
    Probe probe;
    OSTimerTrigger* carrier = MakeTimer(owner, probe, 0);
    Pass(owner, 3600000);
    EXPECT_EQ(probe.calls, 0) << "period 0 never expires";
    carrier->Fire();
    ASSERT_TRUE(WaitFor([&] { return probe.calls == 1; }));
    EXPECT_TRUE(pthread_equal(probe.thread, owner.Handle()));
    EXPECT_EQ(carrier->reason, OSTrigger::kFired);
    carrier->Fire();
    Pass(owner);
    EXPECT_EQ(probe.calls, 1) << "not armed";
    owner.Run([&] { carrier->Clear(); });
    carrier->Fire();
    EXPECT_TRUE(WaitFor([&] { return probe.calls == 2; }));
    Delete(owner, carrier);
}

TEST_F(OSTriggerTest, CallbacksRunOnTheThreadThatMadeTheTrigger) {
    TriggerThread second;
    Probe onFirst, onSecond, onTask;
    OSTimerTrigger* a = MakeTimer(owner, onFirst, 0);
    OSTimerTrigger* b = MakeTimer(second, onSecond, 0);
    // A thread without a dispatch list: its triggers run on the trigger task.
    OSTimerTrigger* c = nullptr;
    std::promise<void> made, fired;
    std::thread plain([&] {
        c = new OSTimerTrigger(0, 1);
        c->SetCallback(Hit, As(onTask), nullptr, 0);
        c->SetTimer(0);
        made.set_value();
        fired.get_future().wait();
        delete c;
    });
    made.get_future().wait();
    std::thread firing([&] {
        a->Fire();
        b->Fire();
        c->Fire();
    });
    firing.join();
    ASSERT_TRUE(WaitFor([&] { return onFirst.calls == 1 && onSecond.calls == 1 && onTask.calls == 1; }));
    EXPECT_TRUE(pthread_equal(onFirst.thread, owner.Handle()));
    EXPECT_TRUE(pthread_equal(onSecond.thread, second.Handle()));
    EXPECT_EQ(onTask.task.load(), OS_TRIG_TASK);
    fired.set_value();
    plain.join();
    Delete(owner, a);
    Delete(second, b);
}

TEST_F(OSTriggerTest, ATriggerTakenOffItsReadyListByAnotherThreadNeverRuns) {
    // While the owner is inside the first callback, another thread cancels,
    // clears or re-times the next ready one.
    const std::vector<std::function<void(OSTimerTrigger*)>> takeOff = {
        [](OSTimerTrigger* t) { t->Cancel(); },
        [](OSTimerTrigger* t) { t->Clear(); },
        [](OSTimerTrigger* t) { t->SetTimer(0); },
    };
    for (size_t way = 0; way < takeOff.size(); ++way) {
        Probe blocker, victim, marker;
        std::atomic<bool> inside{false}, release{false};
        blocker.body = [&](Probe&) {
            inside = true;
            while (!release)
                std::this_thread::yield();
        };
        OSTimerTrigger* first = MakeTimer(owner, blocker, 0);
        OSTimerTrigger* next = MakeTimer(owner, victim, 0);
        OSTimerTrigger* last = MakeTimer(owner, marker, 0);
        first->Fire();
        next->Fire();
        ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
        EXPECT_EQ(next->State(), OSTrigger::kReady);
        takeOff[way](next);
        last->Fire();
        release = true;
        // The ready list runs in order: once the marker has run, so would have
        // the victim.
        ASSERT_TRUE(WaitFor([&] { return marker.calls == 1; }));
        EXPECT_EQ(victim.calls, 0) << "way " << way;
        owner.Run([&] {
            delete first;
            delete next;
            delete last;
        });
    }
}

TEST_F(OSTriggerTest, ReadyTwiceListsOnceAndCancelOnReadyTakesItOff) {
    Probe once, never;
    OSTimerTrigger* a = MakeTimer(owner, once, 0);
    OSTimerTrigger* b = MakeTimer(owner, never, 0);
    owner.Run([&] {
        a->Fire();
        a->Ready();
        EXPECT_TRUE(a->IsActive());
        b->Fire();
        b->Cancel();
        EXPECT_EQ(b->State(), OSTrigger::kInactive);
    });
    ASSERT_TRUE(WaitFor([&] { return once.calls == 1; }));
    Pass(owner);
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(never.calls, 0);
    Delete(owner, a);
    Delete(owner, b);
}

TEST_F(OSTriggerTest, ACallbackThatThrowsLeavesTheListsUsable) {
    Probe thrower, after;
    thrower.body = [](Probe&) { throw "callback failed"; };
    OSTimerTrigger* bad = MakeTimer(owner, thrower, 0);
    OSTimerTrigger* good = MakeTimer(owner, after, 0);
    bad->Fire();
    good->Fire();
    ASSERT_TRUE(WaitFor([&] { return after.calls == 1; }));
    EXPECT_EQ(owner.Thrown(), "callback failed") << "the text reaches the caller of TLSPoll";
    // The thrower can be armed and fired again, and everything else still runs.
    owner.Run([&] { bad->Clear(); });
    thrower.body = nullptr;
    bad->Fire();
    ASSERT_TRUE(WaitFor([&] { return thrower.calls == 1; }));
    owner.Run([&] { good->Clear(); });
    good->Fire();
    EXPECT_TRUE(WaitFor([&] { return after.calls == 2; }));
    Delete(owner, bad);
    Delete(owner, good);
}

TEST_F(OSTriggerTest, ATimerThatFiresBeforeItHasACallbackRunsOnceItGetsOne) {
    // The rule is construct, set the callback, then arm; a timer armed by its
    // constructor may expire first and then waits for its callback.
    Probe probe;
    OSTimerTrigger* early = nullptr;
    owner.Run([&] {
        early = new OSTimerTrigger(1, 0);
        OSClockSeam::Advance(1);
        // Expired, it waits on the owner's ready list while the owner is busy here.
        ASSERT_TRUE(WaitFor([&] { return early->State() == OSTrigger::kReady; }));
        early->SetCallback(Hit, As(probe), nullptr, 0);
    });
    ASSERT_TRUE(WaitFor([&] { return probe.calls == 1; }));
    EXPECT_TRUE(pthread_equal(probe.thread, owner.Handle()));
    Pass(owner);
    EXPECT_EQ(probe.calls, 1);
    Delete(owner, early);
}

TEST_F(OSTriggerTest, ACallbackOf600msIsLoggedWithTheTriggerAndTheCallback) {
    Probe probe;
    // The callback takes 600 ms of the kernel's clock.
    probe.body = [](Probe&) { OSClockSeam::Advance(600); };
    OSTimerTrigger* slow = MakeTimer(owner, probe, 0);
    TestConsole().Clear();
    slow->Fire();
    ASSERT_TRUE(WaitFor([&] { return probe.calls == 1; }));
    owner.Run([] {});  // the log line follows the callback
    // The callback's name when its symbol is exported, else its address.
    int lines = 0;
    for (const std::string& write : TestConsole().Writes()) {
        bool named = write.find(" (callback 0x") != std::string::npos || write.find("Hit") != std::string::npos;
        lines += write.rfind("OSTriggerTLS::Poll - trigger 0x", 0) == 0 && named &&
                 write.find(") took ") != std::string::npos && write.substr(write.size() - 2) == "ms";
    }
    EXPECT_EQ(lines, 1) << TestConsole().Text();
    Delete(owner, slow);
}

TEST_F(OSTriggerTest, AQueueTriggerFiresOnTheFirstAppendAndAgainOnlyOnTheNext) {
    OSQueue queue(1);
    Probe probe;
    OSQTrigger* trigger = nullptr;
    probe.body = [&](Probe&) {
        // The consumer empties the queue and re-arms.
        while (auto* item = static_cast<Item*>(queue.FirstObject())) {
            queue.Remove(item);
            delete item;
        }
        trigger->Clear();
    };
    owner.Run([&] {
        trigger = new OSQTrigger(&queue, 1, 0, 0);
        trigger->SetCallback(Hit, As(probe), nullptr, 0);
    });
    Pass(owner);
    EXPECT_EQ(probe.calls, 0);
    owner.Run([&] { queue.Append(new Item); });
    ASSERT_TRUE(WaitFor([&] { return probe.calls == 1; }));
    EXPECT_EQ(trigger->reason, OSTrigger::kQueueLevel);
    Pass(owner);
    EXPECT_EQ(probe.calls, 1);
    owner.Run([&] { queue.Append(new Item); });
    ASSERT_TRUE(WaitFor([&] { return probe.calls == 2; }));
    Delete(owner, trigger);
}

TEST_F(OSTriggerTest, AQueueTriggerOnAFilledQueueFiresAtOnceAndALowMarkOnDraining) {
    OSProtectedQueue queue;
    std::vector<Item> items(3);
    for (auto& item : items)
        queue.Append(&item);
    Probe full, empty;
    OSQTrigger* high = nullptr;
    OSQTrigger* low = nullptr;
    owner.Run([&] {
        high = new OSQTrigger(&queue, 3, 0, 0);
        high->SetCallback(Hit, As(full), nullptr, 0);
        low = new OSQTrigger(&queue, 0, 1, 0);
        low->SetCallback(Hit, As(empty), nullptr, 0);
    });
    ASSERT_TRUE(WaitFor([&] { return full.calls == 1; }));
    EXPECT_EQ(empty.calls, 0);
    // A producer on another thread drains it.
    std::thread other([&] {
        queue.Remove(&items[0]);
        queue.Remove(&items[1]);
    });
    other.join();
    ASSERT_TRUE(WaitFor([&] { return empty.calls == 1; }));
    queue.Remove(&items[2]);
    Delete(owner, high);
    Delete(owner, low);
}

// A queue trigger keeps its one place in its queue's trigger list from
// firing to re-arming, however often it is re-armed; a cancel and its
// deletion take it off. Made on this thread, so that the test decides when
// its callbacks run.
TEST_F(OSTriggerTest, AQueueTriggerStaysListedOnceUntilCancelledOrDeleted) {
    OSTrigger::TLSInitialise();
    OSQueue queue(1);
    Probe probe;
    auto* trigger = new OSQTrigger(&queue, 1, 0, 0);
    trigger->SetCallback(Hit, As(probe), nullptr, 0);
    auto listed = [&] {
        CriticalSectionLock lock(OS_CRITICAL_TRIGGER);
        return queue.TriggerList().count;
    };
    auto drain = [&] {
        while (auto* item = static_cast<Item*>(queue.FirstObject())) {
            queue.Remove(item);
            delete item;
        }
    };
    EXPECT_EQ(listed(), 1u);
    queue.Append(new Item);
    EXPECT_EQ(trigger->State(), OSTrigger::kReady);
    EXPECT_EQ(listed(), 1u) << "ready";
    OSTrigger::TLSPoll();
    EXPECT_EQ(probe.calls, 1);
    queue.Append(new Item);
    OSTrigger::TLSPoll();
    EXPECT_EQ(probe.calls, 1) << "actioned: more elements do not fire it";
    EXPECT_EQ(listed(), 1u) << "actioned";
    trigger->Clear();  // the queue still holds two: fires at once
    OSTrigger::TLSPoll();
    EXPECT_EQ(probe.calls, 2);
    drain();
    trigger->Clear();
    trigger->Clear();
    EXPECT_EQ(listed(), 1u) << "re-armed twice";
    queue.Append(new Item);
    OSTrigger::TLSPoll();
    EXPECT_EQ(probe.calls, 3);

    trigger->Cancel();
    EXPECT_EQ(listed(), 0u) << "cancelled";
    queue.Append(new Item);
    OSTrigger::TLSPoll();
    EXPECT_EQ(probe.calls, 3);
    trigger->Clear();
    EXPECT_EQ(listed(), 1u);
    OSTrigger::TLSPoll();
    EXPECT_EQ(probe.calls, 4) << "re-armed on a filled queue";
    delete trigger;
    EXPECT_EQ(listed(), 0u) << "deleted";
    queue.Append(new Item);  // nobody left to check
    OSTrigger::TLSUninitialise();
}

// A change that wakes a thread signals its event only once the trigger lock
// is left, so that the woken thread does not find the lock still held.
TEST_F(OSTriggerTest, AWakeUpIsSignalledOnceTheTriggerLockIsLeft) {
    OSTrigger::TLSInitialise();
    const int own = OSTrigger::TLSGetEvent();
    Probe probe;
    OSQueue queue(1);
    auto* watcher = new OSQTrigger(&queue, 1, 0, 0);
    watcher->SetCallback(Hit, As(probe), nullptr, 0);
    auto* carrier = new OSTimerTrigger(0, 0);  // armed, never expires by itself
    carrier->SetCallback(Hit, As(probe), nullptr, 0);
    {
        OSTriggerLock lock;
        carrier->Fire();
        EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_TIMEOUT) << "signalled under the lock";
        {
            OSTriggerLock inner;
            queue.Append(new Item);
        }
        EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_TIMEOUT) << "signalled when an inner scope ended";
    }
    EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_OBJECT_0);
    OSTrigger::TLSPoll();
    EXPECT_EQ(probe.calls, 2);
    delete carrier;
    delete watcher;
    OSTrigger::TLSUninitialise();
}

TEST_F(OSTriggerTest, AQueueDeletedBeforeItsTriggerLeavesItWatchingNothing) {
    Probe probe;
    auto* queue = new OSQueue(1);
    OSQTrigger* trigger = nullptr;
    owner.Run([&] {
        trigger = new OSQTrigger(queue, 1, 0, 0);
        trigger->SetCallback(Hit, As(probe), nullptr, 0);
        delete queue;
        EXPECT_EQ(trigger->queue, nullptr);
        trigger->Clear();
        delete trigger;
    });
    EXPECT_EQ(probe.calls, 0);
}

TEST_F(OSTriggerTest, DeletingATriggerOffItsOwnersThreadIsFatal) {
    EXPECT_DEATH(
        {
            TriggerThread thread;
            OSTimerTrigger* timer = nullptr;
            thread.Run([&] { timer = new OSTimerTrigger(0, 1); });
            delete timer;
        },
        "deleted on a thread other than its owner's");
}

TEST(OSTriggerStartTest, WithoutATriggerTaskNoTimerEverFires) {
    EXPECT_EXIT(
        {
            os_cleanup();
            static KernelCfg cfg;
            cfg.triggerStack = 0;
            os_startup(nullptr, 0, &cfg);
            if (OS_TRIG_TASK != nullptr)
                std::exit(1);
            OSTrigger::TLSInitialise();
            Probe probe;
            auto* timer = new OSTimerTrigger(5, 1);
            timer->SetCallback(Hit, As(probe), nullptr, 0);
            timer->SetTimer(5);
            OSClockSeam::Advance(100);
            OSTrigger::TLSPoll();
            bool never = probe.calls == 0;
            // A trigger this thread makes ready itself is still dispatched.
            timer->Fire();
            OSTrigger::TLSPoll();
            delete timer;
            std::exit(never && probe.calls == 1 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}
