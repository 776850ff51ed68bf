/*
 * Runs a loop on its own thread that sleeps on the thread's kernel event, then runs the
 * handed-over work and polls the triggers. The queue, the stop flag and the thrown text are shared
 * under mutex_; whoever changes the queue or the flag signals the event afterwards to wake the
 * loop.
 */
#include "tests/support/TriggerThread.h"

#include "kernel/KernelEvent.h"
#include "kernel/OSTrigger.h"

#include <future>

TriggerThread::TriggerThread() {
    std::promise<void> started;
    thread_ = std::thread([this, &started] {
        OSTrigger::TLSInitialise();
        event_ = OSTrigger::TLSGetEvent();
        handle_ = pthread_self();
        started.set_value();
        Loop();
        OSTrigger::TLSUninitialise();
    });
    // Until this returns, event_ and handle_ may not be set, and the lambda still refers to the
    // local promise.
    started.get_future().wait();
}

TriggerThread::~TriggerThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    SetEvent(event_);
    thread_.join();
}

void TriggerThread::Run(std::function<void()> work) {
    std::promise<void> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // References to the locals suffice because Run waits for done. Called from this same
        // thread, it would wait for itself forever.
        work_.push_back([&work, &done] {
            work();
            done.set_value();
        });
    }
    SetEvent(event_);
    done.get_future().wait();
}

void TriggerThread::Post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.push_back(std::move(work));
    }
    SetEvent(event_);
}

std::string TriggerThread::Thrown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thrown_;
}

void TriggerThread::Loop() {
    for (;;) {
        WaitForSingleObject(event_, INFINITE);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Stopping comes first: work still queued at that point is dropped.
            if (stop_)
                return;
            work.swap(work_);
        }
        // Runs without the lock, so an item may itself call Post.
        for (auto& item : work)
            item();
        try {
            OSTrigger::TLSPoll();
        } catch (const char* text) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                thrown_ = text;
            }
            // Whatever was still ready waits for the next round.
            SetEvent(event_);
        }
    }
}
