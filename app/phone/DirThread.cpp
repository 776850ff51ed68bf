/*
 * Runs directory searches on a task of their own: Ask stores the request under lock_, notes the
 * time and rearms the timer, whose firing makes _Trigger call the application's DirFetch; Current
 * hands out a copy of the request.
 */
#include "app/phone/DirThread.h"

#include "app/phone/CPhoneApp.h"
#include "kernel/OSClock.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"

DirThread::DirThread(CPhoneApp& app) : PhoneTask("DirThread"), app_(app) { Start(); }

DirThread::~DirThread() {
    os_print("DirThread stopping...");
    PhoneTask::Stop();
}

void DirThread::ThreadStarted() {
    auto* timer = new OSTimerTrigger(0, 1);
    timer->SetCallback(_Trigger, reinterpret_cast<OSObj*>(this), nullptr, 0);
    // The timer is stored before asked_ is read, while Ask sets asked_ before reading timer_, so
    // at least one side sees a request made during start-up. Asked 30 ms ago, it runs in 70.
    timer_.store(timer);
    // No search runs before the first request; one made meanwhile runs
    // kDelayMs after it was made.
    if (asked_.load()) {
        const uint32_t waited = os_clock() - askedAt_.load();
        if (waited >= kDelayMs)
            timer->Fire();
        else
            timer->SetTimer(kDelayMs - waited);
    }
}

void DirThread::ThreadEnding() { delete timer_.exchange(nullptr); }

void DirThread::Ask(const Request& request) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        request_ = request;
    }
    askedAt_.store(os_clock());
    asked_.store(true);
    if (OSTimerTrigger* timer = timer_.load())
        timer->SetTimer(kDelayMs);
}

DirThread::Request DirThread::Current() {
    std::lock_guard<std::mutex> lock(lock_);
    return request_;
}

void DirThread::_Trigger(OSObj* object, void*, unsigned long) {
    reinterpret_cast<DirThread*>(object)->app_.DirFetch();
}
