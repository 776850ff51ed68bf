#include "kernel/KernelEvent.h"

#include "kernel/OSClock.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <thread>

TEST(KernelEventTest, OneSignalIsRememberedAndConsumed) {
    int event = CreateEvent(nullptr, false, false, nullptr);
    ASSERT_GT(event, 0);
    EXPECT_EQ(SetEvent(event), 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), 60);
    // Two signals before a wait wake it once.
    SetEvent(event);
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), 0);
    uint32_t before = os_clock();
    EXPECT_EQ(WaitForSingleObject(event, 50), 60);
    EXPECT_GE(os_clock() - before, 50u);
    EXPECT_EQ(CloseHandle(event), 1);
}

TEST(KernelEventTest, ResultsForHandlesOfNoEvent) {
    int event = CreateEvent(nullptr, true, true, "unused");
    int later = CreateEvent(nullptr, false, false, nullptr);
    EXPECT_GT(later, event) << "handles count up";
    EXPECT_EQ(CloseHandle(event), 1);
    EXPECT_EQ(CloseHandle(event), 0);
    EXPECT_EQ(SetEvent(event), 0);
    EXPECT_EQ(WaitForSingleObject(event, 10), 128);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), 128);
    EXPECT_DEATH(WaitForSingleObject(0, 10), "WaitForSingleObject Bad Handle");
    CloseHandle(later);
}

TEST(KernelEventTest, WaitWithoutLimitWakesOnASignalFromAnotherThread) {
    int event = CreateEvent(nullptr, false, false, nullptr);
    int result = -1;
    std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
    // Signalled only once the waiter waits: a signal before the wait would be
    // remembered and prove nothing about waking.
    ASSERT_TRUE(WaitFor([&] { return KernelEvent::Waiters(event) == 1; }));
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(result, 0);
    CloseHandle(event);
}

TEST(KernelEventTest, CloseDuringAWaitIsSafe) {
    int event = CreateEvent(nullptr, false, false, nullptr);
    int result = -1;
    std::thread waiter([&] { result = WaitForSingleObject(event, 200); });
    ASSERT_TRUE(WaitFor([&] { return KernelEvent::Waiters(event) == 1; }));
    EXPECT_EQ(CloseHandle(event), 1);
    waiter.join();
    EXPECT_EQ(result, 60) << "a wait begun before the close runs out as usual";
    // A wait that comes after the close finds no event.
    EXPECT_EQ(WaitForSingleObject(event, 200), 128);
    EXPECT_EQ(KernelEvent::Waiters(event), 0);
}

// A thread that waits on an event again and again keeps finding it; once
// another thread closes it, the same thread's next wait reports it gone.
TEST(KernelEventTest, AnEventClosedElsewhereIsGoneForItsWaiter) {
    int event = CreateEvent(nullptr, false, false, nullptr);
    for (int round = 0; round < 3; ++round) {
        SetEvent(event);
        EXPECT_EQ(WaitForSingleObject(event, 0), 0) << round;
        EXPECT_EQ(WaitForSingleObject(event, 0), 60) << round;
    }
    int other = CreateEvent(nullptr, false, false, nullptr);
    EXPECT_EQ(WaitForSingleObject(other, 0), 60);
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), 0) << "back to the first after another";
    std::thread([&] { EXPECT_EQ(CloseHandle(event), 1); }).join();
    EXPECT_EQ(WaitForSingleObject(event, 0), 128);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), 128);
    EXPECT_EQ(SetEvent(event), 0);
    CloseHandle(other);
}
