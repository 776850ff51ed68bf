#pragma once
// A non-recursive lock that hands itself to its waiters in the order they
// arrived. It stands behind the kernel's CRITICAL_SECTION, whose waits are
// first come, first served. Any thread may use it; it owns nothing but its
// own mutex and the waiters' queue, whose nodes live on the waiters' stacks.

#include <pthread.h>

namespace platform {

class FairLock {
public:
    FairLock();
    ~FairLock();
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    void Lock();
    bool TryLock();
    void Unlock();

private:
    struct Waiter {
        pthread_cond_t cond;
        bool granted = false;
        Waiter* next = nullptr;
    };

    pthread_mutex_t mutex_;
    bool locked_ = false;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

}  // namespace platform
