/*
 * Lets the calling thread learn, through an atomic flag set by a marker timer's callback, that the
 * owner thread has worked through its due timers.
 */
#include "tests/support/TimerPass.h"

#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "tests/support/WaitFor.h"

#include <atomic>

namespace {

void Mark(OSObj* flag, void*, unsigned long) { reinterpret_cast<std::atomic<bool>*>(flag)->store(true); }

}  // namespace

bool PassTimers(const std::function<void(const std::function<void()>&)>& run, uint32_t ms) {
    if (ms != 0)
        OSClockSeam::Advance(ms);
    std::atomic<bool> marked{false};
    OSTimerTrigger* marker = nullptr;
    run([&] {
        marker = new OSTimerTrigger(1, 1);
        marker->SetCallback(Mark, reinterpret_cast<OSObj*>(&marked), nullptr, 0);
        marker->SetTimer(1);
    });
    OSClockSeam::Advance(1);
    const bool passed = WaitFor([&] { return marked.load(); });
    // Deleted on its owner thread even after a failed wait, and before marked goes out of scope.
    run([&] { delete marker; });
    return passed;
}
