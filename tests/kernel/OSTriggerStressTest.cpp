// Timers and queue triggers under load: ten thousand timers armed, cancelled,
// re-armed and deleted on one thread while eight producers hand messages to
// two consumers through protected queues. Nothing may be lost, run twice,
// run after its cancel, or run early. Bounded by time: a few seconds of
// churn, then everything still armed must come in.

#include "kernel/OSClock.h"
#include "kernel/OSQueue.h"
#include "kernel/OSTrigger.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimers = 10000;
constexpr int kProducers = 8;
constexpr int kQueues = 4;
constexpr int kMessagesEach = 20000;
// Rounds of changes to the timers, each between two dispatch rounds of the
// owner; the churn goes on beyond them until a timer has fired in it.
constexpr int kChurnRounds = 200;
// A guard against a hang on a busy machine, which only a failure reaches.
constexpr auto kGuard = std::chrono::minutes(1);

// The timers' side. Everything here but the counters lives on the owner.
struct Timers {
    struct Slot {
        OSTimerTrigger* timer = nullptr;
        bool armed = false;
        uint32_t armedAt = 0;
        uint32_t period = 0;
    };
    std::vector<Slot> slots = std::vector<Slot>(kTimers);
    std::mt19937 random{17};
    std::atomic<long> fired{0}, wrong{0}, early{0}, arms{0}, cancels{0}, deletes{0};
    std::atomic<uint32_t> latest{0};  // the latest any callback came, in ms

    static void Expired(OSObj* obj, void*, unsigned long index) {
        auto* self = reinterpret_cast<Timers*>(obj);
        Slot& slot = self->slots[index];
        if (!slot.armed) {
            ++self->wrong;  // cancelled, or run twice
            return;
        }
        slot.armed = false;
        ++self->fired;
        uint32_t waited = os_clock() - slot.armedAt;
        if (waited < slot.period)
            ++self->early;
        else if (waited - slot.period > self->latest)
            self->latest = waited - slot.period;
    }

    void Arm(int i) {
        Slot& slot = slots[i];
        slot.period = 20 + random() % 1500;
        slot.armedAt = os_clock();
        slot.armed = true;
        slot.timer->SetTimer(slot.period);
        ++arms;
    }

    void Make(int i) {
        Slot& slot = slots[i];
        slot.timer = new OSTimerTrigger(0, 1);
        slot.timer->SetCallback(Expired, reinterpret_cast<OSObj*>(this), nullptr, static_cast<unsigned long>(i));
        Arm(i);
    }

    // One batch of random changes.
    void Churn(int ops) {
        for (int n = 0; n < ops; ++n) {
            int i = static_cast<int>(random() % kTimers);
            unsigned what = random() % 20;
            if (what < 9) {
                Arm(i);
            } else if (what < 16) {
                slots[i].timer->Cancel();
                slots[i].armed = false;
                ++cancels;
            } else {
                delete slots[i].timer;
                slots[i].armed = false;
                ++deletes;
                Make(i);
            }
        }
    }

    int Armed() const {
        int n = 0;
        for (const Slot& slot : slots)
            n += slot.armed;
        return n;
    }
};

struct Message : OSLinkListObj {
    int producer = 0;
    int seq = 0;
};

// A consumer's queue, its trigger and what came through it.
struct Inbox {
    OSProtectedQueue queue;
    OSQTrigger* trigger = nullptr;
    std::vector<int> next = std::vector<int>(kProducers, -1);  // last seq seen per producer
    std::vector<std::vector<char>>* seen = nullptr;
    std::atomic<long>* received = nullptr;
    std::atomic<long>* wrong = nullptr;

    static void Drain(OSObj* obj, void*, unsigned long) {
        auto* box = reinterpret_cast<Inbox*>(obj);
        while (auto* m = static_cast<Message*>(box->queue.FirstObject())) {
            box->queue.Remove(m);
            char& mark = (*box->seen)[m->producer][m->seq];
            if (mark != 0 || m->seq <= box->next[m->producer])
                ++*box->wrong;  // twice, or out of order
            mark = 1;
            box->next[m->producer] = m->seq;
            ++*box->received;
        }
        box->trigger->Clear();
    }
};

}  // namespace

TEST(OSTriggerStressTest, TenThousandTimersChurnWhileEightThreadsFeedQueueTriggers) {
    auto started = Clock::now();
    TriggerThread timerOwner;
    Timers timers;
    timerOwner.Run([&] {
        for (int i = 0; i < kTimers; ++i)
            timers.Make(i);
    });

    TriggerThread consumers[2];
    std::vector<std::vector<char>> seen(kProducers, std::vector<char>(kMessagesEach, 0));
    std::atomic<long> received{0}, misdelivered{0};
    // Declared before the queues, so that it outlives them.
    std::vector<std::unique_ptr<Message[]>> messages;
    for (int p = 0; p < kProducers; ++p)
        messages.emplace_back(new Message[kMessagesEach]);
    std::vector<std::unique_ptr<Inbox>> boxes;
    for (int q = 0; q < kQueues; ++q) {
        boxes.push_back(std::make_unique<Inbox>());
        Inbox* box = boxes.back().get();
        box->seen = &seen;
        box->received = &received;
        box->wrong = &misdelivered;
        consumers[q % 2].Run([box] {
            box->trigger = new OSQTrigger(&box->queue, 1, 0, 0);
            box->trigger->SetCallback(Inbox::Drain, reinterpret_cast<OSObj*>(box), nullptr, 0);
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kMessagesEach; ++i) {
                Message& m = messages[p][i];
                m.producer = p;
                m.seq = i;
                // Each producer keeps to one queue per message number, so
                // that the order per producer and queue can be checked.
                boxes[(p + i) % kQueues]->queue.Append(&m);
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });
    }

    // Batches of changes, each one between two dispatch rounds of the owner.
    for (int round = 0; (round < kChurnRounds || timers.fired == 0) && Clock::now() - started < kGuard; ++round)
        timerOwner.Run([&] { timers.Churn(400); });
    // How many fire while the churn goes on depends on how fast it goes;
    // that some do is what matters.
    const long firedInChurn = timers.fired;
    for (auto& producer : producers)
        producer.join();

    // Everything still armed must come in, and every message too.
    bool timersDone = false, messagesDone = false;
    WaitFor([&] {
        timerOwner.Run([&] { timersDone = timers.Armed() == 0; });
        messagesDone = received == long{kProducers} * kMessagesEach;
        return timersDone && messagesDone;
    });
    EXPECT_TRUE(timersDone) << "timers lost";
    EXPECT_TRUE(messagesDone) << "received " << received << " messages";
    EXPECT_EQ(timers.wrong, 0) << "callbacks after a cancel, or run twice";
    EXPECT_EQ(timers.early, 0);
    EXPECT_EQ(misdelivered, 0);
    EXPECT_GT(firedInChurn, 0) << "no timer fired between the changes of the churn";
    RecordProperty("arms", std::to_string(timers.arms.load()));
    RecordProperty("cancels", std::to_string(timers.cancels.load()));
    RecordProperty("deletes", std::to_string(timers.deletes.load()));
    RecordProperty("fired", std::to_string(timers.fired.load()));
    RecordProperty("latest_ms", std::to_string(timers.latest.load()));
    std::printf("timers: %ld armed, %ld cancelled, %ld deleted, %ld fired, latest %u ms late\n", timers.arms.load(),
                timers.cancels.load(), timers.deletes.load(), timers.fired.load(), timers.latest.load());

    timerOwner.Run([&] {
        for (auto& slot : timers.slots)
            delete slot.timer;
    });
    for (int q = 0; q < kQueues; ++q) {
        Inbox* box = boxes[q].get();
        consumers[q % 2].Run([box] { delete box->trigger; });
    }
}
