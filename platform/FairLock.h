#pragma once
// A non-recursive lock that hands itself to its waiters in the order they
// arrived. It stands behind the kernel's CRITICAL_SECTION, whose waits are
// first come, first served. Any thread may use it; it owns nothing but its
// own mutex and the waiters' queue, whose nodes live on the waiters' stacks.
//
// Taking a free lock and leaving one nobody waits for is a single atomic
// operation; a thread that finds the lock held spins briefly before it
// queues, and the mutex is used only when threads have to queue. Nobody
// overtakes a thread that has queued: the lock is handed to it directly.

#include <pthread.h>

#include <atomic>

namespace platform {

class FairLock {
public:
    FairLock();
    ~FairLock();
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    void Lock() {
        int expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            LockSlow();
    }
    bool TryLock() {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void Unlock() {
        int expected = kHeld;
        if (!state_.compare_exchange_strong(expected, kFree, std::memory_order_release, std::memory_order_relaxed))
            UnlockSlow();
    }

    // The threads queued for the lock now. For tests, which must know that
    // a thread waits before they go on.
    int Waiters();

private:
    enum State : int { kFree = 0, kHeld = 1, kHeldWithWaiters = 2 };

    struct Waiter {
        pthread_cond_t cond;
        bool granted = false;
        Waiter* next = nullptr;
    };

    void LockSlow();
    void UnlockSlow();

    // kHeldWithWaiters whenever the queue may be non-empty; it never drops
    // to kFree while anyone queues, so a newcomer cannot overtake the queue.
    std::atomic<int> state_{kFree};
    pthread_mutex_t mutex_;
    Waiter* head_ = nullptr;   // under mutex_
    Waiter* tail_ = nullptr;   // under mutex_
};

}  // namespace platform
