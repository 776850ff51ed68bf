#include "tests/support/SeamClock.h"

#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

void MarkFired(OSObj* obj, void*, unsigned long) { reinterpret_cast<std::atomic<bool>*>(obj)->store(true); }

}  // namespace

SeamClock::SeamClock(TriggerThread& owner) : owner_(owner) { OSClockSeam::Freeze(); }

void SeamClock::Settle() {
    // A round of the owner's loop runs its work, then every ready trigger
    // and whatever those make ready; the second round starts after that.
    owner_.Run([] {});
    owner_.Run([] {});
}

void SeamClock::Elapse(uint32_t ms) {
    // The marker is armed last and is due last: the trigger task readies
    // every timer due by then ahead of it, in order, and the owner runs them
    // in that order.
    std::atomic<bool> fired{false};
    OSTimerTrigger* marker = nullptr;
    owner_.Run([&] {
        marker = new OSTimerTrigger(ms, 1);
        marker->SetCallback(MarkFired, reinterpret_cast<OSObj*>(&fired), nullptr, 0);
        marker->SetTimer(ms);
    });
    OSClockSeam::Advance(ms);
    EXPECT_TRUE(WaitFor([&] { return fired.load(); }, 60000)) << "the timers due after " << ms << " ms did not run";
    Settle();
    owner_.Run([&] { delete marker; });
}
