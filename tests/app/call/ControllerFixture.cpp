/*
 * Gives a headless controller its own interface thread, on which it is made, polled and deleted.
 * Tests queue work under mutex_ and signal the controller's event; Loop wakes, runs the queued
 * work in order and then calls Poll. SetUp waits until Loop has published controller, and TearDown
 * joins the thread before the base fixture stops call control.
 */
#include "tests/app/call/ControllerFixture.h"

#include "kernel/KernelEvent.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <future>

void ControllerFixture::SetUp() {
    CallThreadFixture::SetUp();
    OSClockSeam::Freeze();
    app.pamsg_queue = &messages;
    Controller::loginPending = false;
    std::promise<void> started;
    thread_ = std::thread([this, &started] { Loop(started); });
    started.get_future().wait();
    Events().Clear();
    TestConsole().Clear();
}

void ControllerFixture::TearDown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    SetEvent(controller->event);
    thread_.join();
    messages.Flush();
    app.pamsg_queue = nullptr;
    Controller::loginPending = false;
    CallThreadFixture::TearDown();
}

void ControllerFixture::Loop(std::promise<void>& started) {
    auto* c = new HeadlessController();
    c->Init();
    controller = c;
    started.set_value();
    for (;;) {
        WaitForSingleObject(c->event, INFINITE);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                break;
            // The queue is swapped out so that the work runs without the lock held.
            work.swap(work_);
        }
        for (auto& item : work)
            item();
        c->Poll();
    }
    delete c;
}

void ControllerFixture::OnUiThread(std::function<void()> work) {
    std::promise<void> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Capturing by reference is sound because the caller blocks until done is set. Calling
        // this from the interface thread itself would deadlock.
        work_.push_back([&work, &done] {
            work();
            done.set_value();
        });
    }
    SetEvent(controller->event);
    done.get_future().wait();
}

void ControllerFixture::AdvanceUntil(unsigned long ms, const std::string& line, int count) {
    OSClockSeam::Advance(static_cast<uint32_t>(ms));
    ASSERT_TRUE(Events().WaitFor(line, count)) << line;
    // The line may be logged midway through a Poll; this empty work runs on a later pass, so that
    // Poll has finished.
    OnUiThread([] {});
}

unsigned long ControllerFixture::Armed(OSTimerTrigger* Controller::*timer) {
    unsigned long period = 0;
    OnUiThread([&] {
        OSTimerTrigger* t = controller->*timer;
        if (t->State() == OSTrigger::kWait || t->State() == OSTrigger::kReady)
            period = t->Period();
    });
    return period;
}
