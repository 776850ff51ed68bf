#pragma once
// An auto-resetting event that remembers one signal, behind the kernel's
// integer event handles. Signalled from any thread; waited on by its owner.

#include <pthread.h>

#include <cstdint>

namespace platform {

class Event {
public:
    enum class WaitResult { Signalled, TimedOut };

    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Signal();
    // Waits at most timeoutMs milliseconds; kForever waits without limit.
    // A completed wait consumes the signal.
    WaitResult Wait(uint32_t timeoutMs);

    static constexpr uint32_t kForever = 0xFFFFFFFFu;

    // The threads inside Wait now. For tests, which must know that a thread
    // waits before they signal it.
    int Waiters();

private:
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    bool signalled_ = false;
    int waiters_ = 0;  // under mutex_
};

}  // namespace platform
