#include "platform/Event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace platform {

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is a plain int");

int* Word(std::atomic<int>* word) { return reinterpret_cast<int*>(word); }

// Sleeps while the word holds expected, until the absolute monotonic
// deadline (null: without limit). Returns early on a wake, a change of the
// word or an interruption; the caller looks again.
void SleepWhile(std::atomic<int>* word, int expected, const timespec* deadline) {
    syscall(SYS_futex, Word(word), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WakeOne(std::atomic<int>* word) { syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

timespec DeadlineIn(uint32_t ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

bool Passed(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

void Event::Signal() {
    // The signal is stored before the sleepers are counted, and a waiter
    // counts itself before it looks for the signal (both sequentially
    // consistent): either this sees the waiter and wakes it, or the waiter
    // sees the signal. A waiter about to sleep finds the word changed and
    // does not. A signal already pending has had its wake.
    // Whoever signals keeps the event alive across the call.
    if (signalled_.exchange(1) == 0 && sleepers_.load() > 0)
        WakeOne(&signalled_);
}

bool Event::Take() { return signalled_.exchange(0) == 1; }

Event::WaitResult Event::Wait(uint32_t timeoutMs) {
    if (Take())
        return WaitResult::Signalled;
    if (timeoutMs == 0)
        return WaitResult::TimedOut;
    // Measured on the monotonic clock, so that a step of the wall clock
    // neither cuts a wait short nor stretches it.
    timespec deadline{};
    const bool limited = timeoutMs != kForever;
    if (limited)
        deadline = DeadlineIn(timeoutMs);
    sleepers_.fetch_add(1);
    bool got = false;
    while (!(got = Take())) {
        if (limited && Passed(deadline))
            break;
        SleepWhile(&signalled_, 0, limited ? &deadline : nullptr);
    }
    sleepers_.fetch_sub(1);
    return got ? WaitResult::Signalled : WaitResult::TimedOut;
}

}  // namespace platform
