#pragma once
// A headless controller on an interface thread of its own, beside a running
// call-control thread and the recording phone application. The thread makes
// the controller, runs Init, and then waits on the controller's kernel
// event, running the work a test hands it and the controller's Poll; it
// deletes the controller at the end. The kernel clock stands still but for
// the seam, so a timer runs only when the test moves the clock.

#include "kernel/OSQueue.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/app/call/HeadlessController.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

class ControllerFixture : public CallThreadFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs work on the interface thread and waits for it.
    void OnUiThread(std::function<void()> work);
    // Moves the clock by ms and waits until the interface thread has run
    // what became due: at least until line has been logged count times.
    void AdvanceUntil(unsigned long ms, const std::string& line, int count = 1);
    // The period the timer is armed with, 0 when it is not armed; read on
    // the interface thread.
    unsigned long Armed(OSTimerTrigger* Controller::*timer);

    HeadlessController* controller = nullptr;
    OSQueue messages{1};

private:
    void Loop(std::promise<void>& started);

    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    bool stop_ = false;
    std::thread thread_;
};
