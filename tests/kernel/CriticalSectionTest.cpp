/*
 * Exercises the critical section from its owner and from competing threads: recursive entry,
 * trying without blocking, arrival order, mutual exclusion and fatal misuse. A small wrapper pairs
 * initialisation with deletion and exposes the length of the wait queue. The tests poll that queue
 * to learn that a thread really is blocked before they go on, so their order does not depend on
 * sleeps.
 */
#include "kernel/CriticalSection.h"

#include "platform/FairLock.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Lock {
    Lock() { InitializeCriticalSection(&cs); }
    ~Lock() { DeleteCriticalSection(&cs); }
    // Threads queued behind the holder.
    int Waiters() { return cs.semaphore.load()->Waiters(); }
    // Waits until n threads are queued behind the holder.
    bool Queued(int n) {
        // Polling is needed because starting a thread does not mean it has reached the lock yet.
        // The result must be checked, since the wait can end without the count being met.
        return WaitFor([&] { return Waiters() == n; });
    }
    CRITICAL_SECTION cs;
};

}  // namespace

TEST(CriticalSectionTest, OwnerMustLeaveAsOftenAsItEntered) {
    Lock lock;
    EnterCriticalSection(&lock.cs);
    EnterCriticalSection(&lock.cs);
    EnterCriticalSection(&lock.cs);
    EXPECT_EQ(lock.cs.count, 3u);
    EXPECT_EQ(lock.cs.owner.load(), os_thread_id());

    std::atomic<bool> got{false};
    std::thread other([&] {
        EnterCriticalSection(&lock.cs);
        got = true;
        LeaveCriticalSection(&lock.cs);
    });
    ASSERT_TRUE(lock.Queued(1));
    // A leave that let go too early would have handed the lock over before
    // it returned: the waiter would no longer be queued.
    for (int left = 1; left < 3; ++left) {
        LeaveCriticalSection(&lock.cs);
        EXPECT_EQ(lock.Waiters(), 1) << "handed over after " << left << " of 3 leaves";
        EXPECT_EQ(lock.cs.owner.load(), os_thread_id());
    }
    EXPECT_FALSE(got);
    LeaveCriticalSection(&lock.cs);
    other.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(lock.cs.owner.load(), 0u);
}

TEST(CriticalSectionTest, TryEnterIsARealTryLock) {
    Lock lock;
    EXPECT_TRUE(TryEnterCriticalSection(&lock.cs));
    EXPECT_TRUE(TryEnterCriticalSection(&lock.cs)) << "the owner may enter again";
    bool other_got = true;
    // The attempt comes from another thread because the owner's own attempt would succeed as a
    // recursive entry.
    std::thread([&] { other_got = TryEnterCriticalSection(&lock.cs); }).join();
    EXPECT_FALSE(other_got);
    LeaveCriticalSection(&lock.cs);
    LeaveCriticalSection(&lock.cs);
    // Two entries were undone by two leaves, so the lock is free. The thread that gets it must
    // also leave it, as ownership belongs to the thread.
    std::thread([&] {
        other_got = TryEnterCriticalSection(&lock.cs);
        if (other_got)
            LeaveCriticalSection(&lock.cs);
    }).join();
    EXPECT_TRUE(other_got);
}

TEST(CriticalSectionTest, WaitersAreServedInArrivalOrder) {
    Lock lock;
    EnterCriticalSection(&lock.cs);
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            EnterCriticalSection(&lock.cs);
            order.push_back(i);
            LeaveCriticalSection(&lock.cs);
        });
        ASSERT_TRUE(lock.Queued(i + 1));  // waiter i queues before the next one starts
    }
    LeaveCriticalSection(&lock.cs);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(CriticalSectionTest, ExcludesUnderContention) {
    Lock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CriticalSectionLock hold(lock.cs);
                // The second guard makes each round recursive, so the inner release must not let
                // another thread in while the outer guard still holds. The counter is a plain
                // long: an exclusion failure can lose increments and miss 160000.
                CriticalSectionLock again(lock.cs);
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8 * 20000);
}

// Death statements run in a child process, so an entry made inside one leaves the parent's lock
// untouched.
TEST(CriticalSectionTest, MisuseIsFatal) {
    Lock lock;
    EXPECT_DEATH(LeaveCriticalSection(&lock.cs), "LeaveCriticalSection on one we dont own");
    EXPECT_DEATH(
        {
            EnterCriticalSection(&lock.cs);
            std::thread([&] { LeaveCriticalSection(&lock.cs); }).join();
        },
        "LeaveCriticalSection on one we dont own");
    CRITICAL_SECTION never;
    EXPECT_DEATH(EnterCriticalSection(&never), "EnterCriticalSection Not Initialized");
    LeaveCriticalSection(&never);  // an uninitialised lock ignores a leave
}
