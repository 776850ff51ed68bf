#pragma once
// Moves the kernel's clock for tests whose timers run on a TriggerThread,
// and returns once everything that came due has run there. The clock is
// frozen for the life of the object, so that only Elapse moves it and a
// timer that must not fire yet cannot fire behind the test's back.

#include <cstdint>

class TriggerThread;

class SeamClock {
public:
    explicit SeamClock(TriggerThread& owner);
    SeamClock(const SeamClock&) = delete;
    SeamClock& operator=(const SeamClock&) = delete;

    // Advances the clock by ms (more than 0) and waits until every timer of
    // the owner thread that is due by then, and what its callbacks set off
    // on that thread, has run.
    void Elapse(uint32_t ms);
    // Waits until what is ready on the owner thread has run.
    void Settle();

private:
    TriggerThread& owner_;
};
