/*
 * Holds one pending signal as a flag guarded by a mutex, with a condition variable to wake
 * sleepers. Signal sets the flag, and Wait sleeps until it is set or the deadline passes, then
 * clears it before releasing the mutex, so one signal satisfies one wait.
 */
#include "platform/Event.h"

#include <ctime>

namespace platform {

Event::Event() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Waits are measured on the monotonic clock, so a step of the wall clock
    // neither cuts a wait short nor stretches it.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
}

Event::~Event() {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

void Event::Signal() {
    pthread_mutex_lock(&mutex_);
    signalled_ = true;
    pthread_cond_signal(&cond_);
    pthread_mutex_unlock(&mutex_);
}

Event::WaitResult Event::Wait(uint32_t timeoutMs) {
    pthread_mutex_lock(&mutex_);
    // The mutex is released only inside the condition wait or after the count drops again, so
    // Waiters sees a thread only once it has begun to sleep.
    ++waiters_;
    if (timeoutMs == kForever) {
        while (!signalled_)
            pthread_cond_wait(&cond_, &mutex_);
    } else if (!signalled_ && timeoutMs > 0) {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        // Carries into seconds: 2500 ms from 10 s 700000000 ns gives 12 s 1200000000 ns, then 13 s
        // 200000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        while (!signalled_) {
            // A signal that arrives just as the time runs out still counts.
            if (pthread_cond_timedwait(&cond_, &mutex_, &deadline) != 0 && !signalled_)
                break;
        }
    }
    WaitResult result = signalled_ ? WaitResult::Signalled : WaitResult::TimedOut;
    signalled_ = false;
    --waiters_;
    pthread_mutex_unlock(&mutex_);
    return result;
}

int Event::Waiters() {
    pthread_mutex_lock(&mutex_);
    const int n = waiters_;
    pthread_mutex_unlock(&mutex_);
    return n;
}

}  // namespace platform
