#pragma once
// An auto-resetting event that remembers one signal, behind the kernel's
// integer event handles. Signalled from any thread; waited on by its owner.
//
// Built on one futex word: a signal is a single atomic exchange, and it
// enters the system only when a thread sleeps on the event; a wait sleeps
// only while no signal is pending.

#include <atomic>
#include <cstdint>

namespace platform {

class Event {
public:
    enum class WaitResult { Signalled, TimedOut };

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Signal();
    // Waits at most timeoutMs milliseconds; kForever waits without limit.
    // A completed wait consumes the signal.
    WaitResult Wait(uint32_t timeoutMs);

    static constexpr uint32_t kForever = 0xFFFFFFFFu;

    // The threads inside Wait now, past finding no signal pending. For
    // tests, which must know that a thread waits before they signal it.
    int Waiters() const { return sleepers_.load(); }

private:
    // Takes the pending signal, if there is one.
    bool Take();

    std::atomic<int> signalled_{0};  // the futex word: 1 while a signal is pending
    std::atomic<int> sleepers_{0};   // threads inside Wait that may sleep
};

}  // namespace platform
